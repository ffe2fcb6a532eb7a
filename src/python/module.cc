// The extension module ombrixdb_core: its docstring, the one-time import of `json`, the wait at
// exit for native work still running, `set_working_dir`, the exception `BackendTimeoutError`, the
// classes and the signatures of their methods. It refuses to load into an interpreter of another
// minor version than the one it was built for, and declares no support for sub-interpreters.
#include <string>

#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "python/docstrings_config.h"
#include "python/error_mapping.h"
#include "python/module_state.h"
#include "python/signatures.h"
#include "python/without_interpreter.h"

namespace py = pybind11;

PYBIND11_MODULE(ombrixdb_core, module, py::multiple_interpreters::not_supported()) {
  using namespace ombrix::python;
  module.doc() = docs::kModule;
  ImportJsonOnce();
  WaitForNativeWorkAtExit();
  module.def(
      "set_working_dir", [](const std::string& path) { WorkingDir() = path; }, docs::kSetWorkingDir);
  RegisterBackendErrors(module);
  RegisterConfigClasses(module);
  py::class_<IndexHandle> encrypted_index = DeclareEncryptedIndex(module);
  RegisterClient(module);
  RegisterEncryptedIndex(module, encrypted_index);
  GiveSignatures(module);
}
