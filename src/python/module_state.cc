#include "python/module_state.h"

#include <stdexcept>

#include "python/embedding_bridge.h"

namespace py = pybind11;

namespace ombrix::python {

namespace {

// Each holder owns one reference. They are never destroyed by static destruction, which runs
// after the interpreter is gone; the exit hook drops them while it still runs.
py::object* json_module = nullptr;
py::object* json_dumps = nullptr;
py::object* json_loads = nullptr;

void Release(py::object*& holder) {
  delete holder;
  holder = nullptr;
}

void ReleaseJsonObjects() {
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
    py::module_::import("atexit").attr("register")(
        py::cpp_function(&ReleaseJsonObjects, py::name("release_json_objects")));
    json_module = new py::object(std::move(json));
    json_dumps = new py::object(std::move(dumps));
    json_loads = new py::object(std::move(loads));
  } catch (py::error_already_set& e) {
    throw std::runtime_error(std::string("Failed to import json module: ") + e.what());
  }
}

py::object JsonDumps() { return Get(json_dumps, "dumps"); }
py::object JsonLoads() { return Get(json_loads, "loads"); }

}  // namespace ombrix::python
