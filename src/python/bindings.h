// The registration steps of the extension module, in the order the module runs them: the
// configuration classes first (the `Client` constructor's default argument is a `GPUConfig`),
// then `Client`, then `EncryptedIndex`.
//
// Thread-safety: run once, by the module's execution, with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include "python/index_handle.h"

namespace ombrix::python {

// `DBConfig`, `Logger`, `IndexConfig`, `IndexIVFPQ`, `IndexIVF`, `IndexIVFFlat`, `GPUConfig`.
void RegisterConfigClasses(pybind11::module_& module);
// `Client`: construction, index creation, loading and listing, settings.
void RegisterClient(pybind11::module_& module);
// The class `EncryptedIndex`, made before `Client` so that the signatures of `create_index` and
// `load_index` name it, and put in the module after `Client` by `RegisterEncryptedIndex`.
pybind11::class_<IndexHandle> DeclareEncryptedIndex(pybind11::module_& module);
// `EncryptedIndex`: state, configuration and whole-index operations of an index object.
void RegisterEncryptedIndex(pybind11::module_& module, pybind11::class_<IndexHandle>& encrypted_index);

}  // namespace ombrix::python
