// A test-only extension module that throws each kind of native exception on request, so that the
// Python tests can check, next to ombrixdb_core, how exceptions leaving a bound function reach
// Python. It shares the binding runtime with ombrixdb_core, so a translator that ombrixdb_core
// registered for every module would show here too.
#include <new>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

void Throw(const std::string& kind, const py::object& python_callable) {
  const std::string text = "probe " + kind;
  if (kind == "python") python_callable();
  if (kind == "value_error") throw py::value_error(text);
  if (kind == "type_error") throw py::type_error(text);
  if (kind == "index_error") throw py::index_error(text);
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "domain_error") throw std::domain_error(text);
  if (kind == "invalid_argument") throw std::invalid_argument(text);
  if (kind == "length_error") throw std::length_error(text);
  if (kind == "range_error") throw std::range_error(text);
  if (kind == "out_of_range") throw std::out_of_range(text);
  if (kind == "overflow_error") throw std::overflow_error(text);
  if (kind == "runtime_error") throw std::runtime_error(text);
  if (kind == "logic_error") throw std::logic_error(text);
  throw 42;
}

}  // namespace

PYBIND11_MODULE(translation_probe, module) {
  module.def("throw_native", &Throw, py::arg("kind"), py::arg("python_callable") = py::none());
}
