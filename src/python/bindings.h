// The registration steps of the extension module, in the order the module runs them: the
// configuration classes first (the `Client` constructor's default argument is a `GPUConfig`),
// then `Client`, then `EncryptedIndex`.
//
// Thread-safety: run once, by the module's execution, with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

namespace ombrix::python {

// `DBConfig`, `Logger`, `IndexConfig`, `IndexIVFPQ`, `IndexIVF`, `IndexIVFFlat`, `GPUConfig`.
void RegisterConfigClasses(pybind11::module_& module);
// `Client`: construction, index creation, loading and listing, settings.
void RegisterClient(pybind11::module_& module);
// `EncryptedIndex`: state, configuration and whole-index operations of an index object.
void RegisterEncryptedIndex(pybind11::module_& module);

}  // namespace ombrix::python
