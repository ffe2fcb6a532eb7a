// A test-only extension module for what the Python tests cannot reach through ombrixdb_core's
// public surface:
//   - `throw_native` throws each kind of native exception on request, so the tests can check how
//     exceptions leaving a bound function reach Python. The module shares the binding runtime with
//     ombrixdb_core, so a translator that ombrixdb_core registered for every module shows here too.
//   - `Locked` is the per-object lock of ombrixdb_core's index objects around a plain value, with
//     one call that keeps the object while it sleeps without the interpreter (as a query does) and
//     one that reads it with the interpreter held, and one that runs Python code while it holds the
//     object (as no call of ombrixdb_core does), so that a nested call on the same thread shows.
//   - `plain_json_text` is the binding's own JSON writer of filters (None where it leaves a value
//     to json.dumps), and `plain_json_value` the direct reader of the metadata texts of results, None where it
//     leaves a text to the json module (wrapped in a list otherwise, as a text may read as None).
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <pybind11/pybind11.h>

#include "python/locked_object.h"
#include "python/plain_json.h"
#include "python/plain_json_values.h"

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

using LockedCounter = ombrix::python::LockedObject<int>;

}  // namespace

PYBIND11_MODULE(binding_probe, module) {
  module.def("throw_native", &Throw, py::arg("kind"), py::arg("python_callable") = py::none());
  module.def("plain_json_text", [](const py::object& value) -> py::object {
    const std::optional<std::string> text = ombrix::python::PlainJsonText(value);
    if (!text) return py::none();
    return py::str(*text);
  });
  module.def("plain_json_value", [](const std::string& text) -> py::object {
    py::object value = ombrix::python::PlainJsonValue(text);
    if (!value) return py::none();
    py::list read;
    read.append(value);
    return read;
  });
  py::class_<LockedCounter>(module, "Locked")
      .def(py::init([] { return std::make_unique<LockedCounter>(std::make_unique<int>(0)); }))
      .def("hold", [](LockedCounter& self, double seconds) {
        return self.LockedWithoutInterpreter([seconds](int& value) {
          std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
          return ++value;
        });
      })
      .def("read", [](LockedCounter& self) { return self.Locked([](int& value) { return value; }); })
      .def("call_while_locked", [](LockedCounter& self, const py::object& callable) {
        return self.Locked([&callable](int&) { return callable(); });
      });
}
