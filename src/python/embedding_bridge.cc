#include "python/embedding_bridge.h"

#include <stdexcept>

#include "python/error_mapping.h"

namespace py = pybind11;

namespace ombrix::python {

namespace {

// Models by name. Heap-held and released by the exit hook: static destruction runs after the
// interpreter is gone and must not drop Python references.
py::dict* loaded_models = nullptr;

py::object BuildModel(const py::str& name) {
  py::object sentence_transformers;
  try {
    sentence_transformers = py::module_::import("sentence_transformers");
  } catch (py::error_already_set& e) {
    if (IsInterruption(e)) throw;
    throw std::runtime_error(
        "To use automatic embedding functionality, please install the required dependency: pip "
        "install ombrixdb-core[embeddings]");
  }
  try {
    return sentence_transformers.attr("SentenceTransformer")(name);
  } catch (py::error_already_set& e) {
    if (IsInterruption(e)) throw;
    throw std::runtime_error(std::string("Failed to load embedding model: ") + PythonErrorText(e));
  }
}

// PyTorch's CPU thread pool (GCC's OpenMP runtime, which it brings along) does not survive fork():
// a forked child that runs a model on it waits for ever. Once a model is kept, forked children
// run PyTorch on their one thread.
void RunTorchOnOneThreadInForkedChildren() {
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function([] {
    py::module_::import("torch").attr("set_num_threads")(1);
  }));
}

}  // namespace

py::object LoadEmbeddingModel(const std::string& name) {
  py::gil_scoped_acquire gil;
  PyObject* decoded = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
  if (!decoded) {
    py::error_already_set error;
    if (IsInterruption(error)) throw error;
    throw std::runtime_error("Failed to load embedding model: the model name is not valid UTF-8.");
  }
  const auto key = py::reinterpret_steal<py::str>(decoded);
  if (loaded_models && loaded_models->contains(key)) return (*loaded_models)[key];
  py::object model = BuildModel(key);
  // Loading may release the interpreter lock: another thread may have kept the same name meanwhile,
  // and the model kept first is the one every caller shares.
  if (!loaded_models) {
    loaded_models = new py::dict();
    RunTorchOnOneThreadInForkedChildren();
  }
  if (loaded_models->contains(key)) return (*loaded_models)[key];
  (*loaded_models)[key] = model;
  return model;
}

void ReleaseEmbeddingModels() {
  delete loaded_models;
  loaded_models = nullptr;
}

}  // namespace ombrix::python
