#include "python/module_state.h"

#include <stdexcept>

#include "python/embedding_bridge.h"
#include "python/plain_json_values.h"

namespace py = pybind11;

namespace ombrix::python {

namespace {

// Each holder owns one reference. They are never destroyed by static destruction, which runs
// after the interpreter is gone; the exit hook drops them while it still runs.
py::object* json_module = nullptr;
py::object* json_dumps = nullptr;
py::object* json_loads = nullptr;
py::object* json_scan_once = nullptr;

void Release(py::object*& holder) {
  delete holder;
  holder = nullptr;
}

void ReleaseJsonObjects() {
  Release(json_scan_once);
  Release(json_loads);
  Release(json_dumps);
  Release(json_module);
  ReleaseEmbeddingModels();
}

py::object Get(const py::object* holder, const char* name) {
  if (holder) return *holder;
  return py::module_::import("json").attr(name);
}

}  // namespace

std::string& WorkingDir() {
  static std::string working_dir;
  return working_dir;
}

void ImportJsonOnce() {
  if (json_module) return;
  try {
    py::module_ json = py::module_::import("json");
    py::object dumps = json.attr("dumps");
    py::object loads = json.attr("loads");
    // The scanner of a decoder made as json.loads makes its own: it reads one value from a position.
    py::object decoder = json.attr("decoder").attr("JSONDecoder")();
    py::object scan_once = py::none();
    if (py::hasattr(decoder, "scan_once")) scan_once = decoder.attr("scan_once");
    py::module_::import("atexit").attr("register")(
        py::cpp_function(&ReleaseJsonObjects, py::name("release_json_objects")));
    json_module = new py::object(std::move(json));
    json_dumps = new py::object(std::move(dumps));
    json_loads = new py::object(std::move(loads));
    json_scan_once = new py::object(std::move(scan_once));
  } catch (py::error_already_set& e) {
    throw std::runtime_error(std::string("Failed to import json module: ") + e.what());
  }
}

py::object JsonDumps() { return Get(json_dumps, "dumps"); }
py::object JsonLoads() { return Get(json_loads, "loads"); }

py::object LoadJson(const std::string& text, const py::object& loads) {
  if (py::object plain = PlainJsonValue(text)) return plain;
  py::str given(text);
  if (json_scan_once != nullptr && !json_scan_once->is_none()) {
    PyObject* read = PyObject_CallFunction(json_scan_once->ptr(), "On", given.ptr(), Py_ssize_t{0});
    if (read == nullptr) {
      // Not one value from the start (leading space, or an error json.loads words itself).
      if (!PyErr_ExceptionMatches(PyExc_StopIteration) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
        throw py::error_already_set();
      }
      PyErr_Clear();
    } else {
      const py::tuple value_and_end = py::reinterpret_steal<py::tuple>(read);
      if (value_and_end.size() == 2 && value_and_end[1].cast<Py_ssize_t>() == PyUnicode_GET_LENGTH(given.ptr())) {
        return value_and_end[0];
      }
    }
  }
  return loads(given);
}

}  // namespace ombrix::python
