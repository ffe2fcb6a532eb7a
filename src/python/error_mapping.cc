/*
 * Installs Python exception classes for the backend timeout and inherited-connection errors, each
 * with its help text from the client docstrings.
 */
#include "python/error_mapping.h"

#include "python/docstrings_client.h"

namespace ombrix::python {

void RegisterBackendErrors(pybind11::module_& module) {
  // Both bases let callers catching either ValueError or RuntimeError also catch these errors.
  const pybind11::tuple bases =
      pybind11::make_tuple(pybind11::handle(PyExc_ValueError), pybind11::handle(PyExc_RuntimeError));
  pybind11::register_exception<ombrix_encrypted_index::BackendTimeoutError>(module, "BackendTimeoutError", bases)
      .attr("__doc__") = docs::kBackendTimeoutError;
  pybind11::register_exception<ombrix_encrypted_index::InheritedConnectionError>(module, "InheritedConnectionError",
                                                                                 bases)
      .attr("__doc__") = docs::kInheritedConnectionError;
}

}  // namespace ombrix::python
