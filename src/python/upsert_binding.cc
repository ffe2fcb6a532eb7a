// `EncryptedIndex.upsert`: converts a list of item dicts, or ids with a float32 array, into one
// native batch, embedding the contents of items given without a vector in one call of the index's
// model. The whole batch is converted, embedded and validated before the index is locked (so no
// Python code runs while it is) and before the native call, so a refused batch stores nothing.
// Ctrl-C stops a large batch between its slices, keeping the slices stored (python/interruptible_call.h).
#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/stl.h>

#include "core/edit_distance.h"
#include "python/array_conversion.h"
#include "python/embedding_bridge.h"
#include "python/error_mapping.h"
#include "python/index_data_methods.h"
#include "python/module_state.h"
#include "python/python_input.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace ombrix::python {

namespace {

constexpr const char* kNoEmbeddingModel =
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new index "
    "with an embedding model.";

struct Batch {
  std::vector<std::string> ids;
  Array2D<float> vectors;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
};

// An item, or an item's metadata, as a dict: a dict itself, anything else through `dict()`.
py::dict AsDict(const py::handle& element) {
  if (py::isinstance<py::dict>(element)) return py::reinterpret_borrow<py::dict>(element);
  return py::dict(py::reinterpret_borrow<py::object>(element));
}

// The value of `key`, or a null object when the dict has no such key.
py::object Field(const py::dict& item, const char* key) {
  PyObject* value = PyDict_GetItemWithError(item.ptr(), py::str(key).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(value);
}

std::string ItemAt(size_t i) { return "the item at index " + std::to_string(i); }

constexpr std::string_view kItemKeys[] = {"id", "vector", "contents", "metadata"};

// The item key that `key` most resembles, when it is within two edits of it or one of the two
// begins with the other (letters in any case): "meta" and "metadata", "content" and "contents".
std::optional<std::string_view> ResembledItemKey(std::string key) {
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<std::string_view> closest;
  size_t closest_distance = 0;
  for (const std::string_view known : kItemKeys) {
    const size_t distance = EditDistance(key, known);
    const bool prefix = key.size() > 1 && (known.starts_with(key) || key.starts_with(known));
    if ((distance <= 2 || prefix) && (!closest || distance < closest_distance)) {
      closest = known;
      closest_distance = distance;
    }
  }
  return closest;
}

// Refuses an item with a key that is not an item key, since nothing would store what it holds: the
// message names the key (or its type, when it is no str) and the item key it resembles.
void RequireItemKeys(const py::dict& item, size_t i) {
  for (const auto& [key, value] : item) {
    std::string message = "The item at index " + std::to_string(i) + " has ";
    if (py::isinstance<py::str>(key)) {
      const std::string name = Utf8Text(key, "A key of " + ItemAt(i), true);
      if (std::find(std::begin(kItemKeys), std::end(kItemKeys), name) != std::end(kItemKeys)) continue;
      message += "the key '" + name + "'";
      if (const auto known = ResembledItemKey(name)) message += " (did you mean '" + std::string(*known) + "'?)";
    } else {
      message += std::string("a key of type ") + Py_TYPE(key.ptr())->tp_name;
    }
    throw std::runtime_error(message + "; an item's keys are 'id', 'vector', 'contents' and 'metadata'.");
  }
}

// The base-10 text of an integer id (an int, a NumPy integer, any other object with __index__
// except bool and arrays), or nothing for an id of another kind.
std::optional<std::string> IntegerIdText(const py::handle& id) {
  if (PyBool_Check(id.ptr()) || py::isinstance<py::array>(id)) return std::nullopt;
  const py::object number = IndexInteger(id);  // null for a NumPy bool, among others
  if (!number) return std::nullopt;
  return py::str(number).cast<std::string>();
}

// The id of the item at position i: text that the stored index can give back (not empty, UTF-8),
// or an integer, stored as its base-10 text (the form query_numpy reads back).
std::string IdText(const py::handle& id, size_t i) {
  if (auto integer = IntegerIdText(id)) return std::move(*integer);
  if (!PyUnicode_Check(id.ptr()) && !PyBytes_Check(id.ptr()) && !PyByteArray_Check(id.ptr())) {
    throw py::type_error("The id of " + ItemAt(i) + " must be a str, bytes or an integer, not " +
                         Py_TYPE(id.ptr())->tp_name + ".");
  }
  std::string text = Utf8Text(id, "The id of " + ItemAt(i), true);
  if (text.empty()) throw std::runtime_error("The id of " + ItemAt(i) + " is empty.");
  return text;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The metadata of the item at position i as JSON text.
std::string MetadataText(const py::handle& metadata, size_t i) {
  py::dict document;
  try {
    document = AsDict(metadata);
  } catch (py::error_already_set& e) {
    if (IsInterruption(e)) throw;
    throw std::runtime_error("The 'metadata' of " + ItemAt(i) + " must be a dict, not " +
                             Py_TYPE(metadata.ptr())->tp_name + ".");
  }
  try {
    return py::cast<std::string>(JsonDumps()(document));
  } catch (py::error_already_set& e) {
    if (IsInterruption(e)) throw;
    throw std::runtime_error("The 'metadata' of " + ItemAt(i) + " cannot be stored as JSON (" + PythonErrorText(e) +
                             "); use dicts, lists, str, int, float, bool and None.");
  }
}

// Texts waiting for the model, with the positions of their items.
struct EmbeddingWork {
  std::vector<std::string> texts;
  std::vector<size_t> positions;
};

// Fills the vectors of the work list's items with one `encode` call of the index's model.
void Embed(const std::string& model_name, const EmbeddingWork& work, std::vector<std::vector<float>>& vectors) {
  if (model_name.empty()) throw std::runtime_error(kNoEmbeddingModel);
  py::gil_scoped_acquire gil;
  py::object model = LoadEmbeddingModel(model_name);
  try {
    if (work.texts.size() == 1) {
      const size_t position = work.positions[0];
      vectors[position] = FloatRow(model.attr("encode")(work.texts[0], "convert_to_numpy"_a = true),
                                   "The embedding of " + ItemAt(position));
      return;
    }
    py::list texts;
    for (const std::string& text : work.texts) texts.append(py::str(text));
    // Any numeric result is read as C-ordered float32, copied only when it is not that already.
    auto embeddings = py::cast<py::array_t<float, py::array::c_style | py::array::forcecast>>(
        model.attr("encode")(texts, "convert_to_numpy"_a = true));
    if (embeddings.ndim() != 2) {
      throw std::runtime_error("Expected 2D array from batch encoding, got " + std::to_string(embeddings.ndim()) +
                               "D");
    }
    if (static_cast<size_t>(embeddings.shape(0)) != work.texts.size()) {
      throw std::runtime_error("Mismatch between number of embeddings returned and texts provided.");
    }
    const auto width = static_cast<size_t>(embeddings.shape(1));
    for (size_t j = 0; j < work.texts.size(); ++j) {
      const float* row = embeddings.data(j, 0);
      vectors[work.positions[j]].assign(row, row + width);
    }
  } catch (py::error_already_set& e) {
    if (IsInterruption(e)) throw;
    throw std::runtime_error(std::string("Failed to process batch embeddings: ") + e.what());
  }
}

// Reads the items from a tuple copy, each item's fields once: nothing that Python code run during
// the conversion does to the list or to the dicts can make the reading go past what it sized.
Batch FromDicts(IndexHandle& handle, const py::tuple& items) {
  Batch batch;
  EmbeddingWork work;
  bool any_metadata = false;
  std::vector<py::object> given_vectors(items.size());
  std::vector<bool> has_contents(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const py::dict item = AsDict(items[i]);
    RequireItemKeys(item, i);
    const py::object id = Field(item, "id");
    if (!id) throw std::runtime_error("Each dictionary must contain an 'id' key.");
    batch.ids.push_back(IdText(id, i));
    given_vectors[i] = Field(item, "vector");
    const py::object contents = Field(item, "contents");
    has_contents[i] = static_cast<bool>(contents);
    if (!given_vectors[i] && contents) {
      if (!py::isinstance<py::str>(contents)) {
        throw std::runtime_error("'contents' must be of `str` type for auto-embedding.");
      }
      work.texts.push_back(Utf8Text(contents, "The 'contents' of " + ItemAt(i), true));
      work.positions.push_back(i);
    }
    if (contents) {
      if (!py::isinstance<py::bytes>(contents) && !py::isinstance<py::str>(contents)) {
        throw std::runtime_error("'contents' must be of type `bytes` or `str`.");
      }
      batch.contents.push_back(Bytes(Utf8Text(contents, "The 'contents' of " + ItemAt(i), false)));
    } else {
      batch.contents.emplace_back();
    }
    const py::object metadata = Field(item, "metadata");
    if (metadata && !metadata.is_none()) {
      batch.metadata.push_back(MetadataText(metadata, i));
      any_metadata = true;
    } else {
      batch.metadata.emplace_back();
    }
  }
  std::vector<std::vector<float>> vectors(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (given_vectors[i]) {
      vectors[i] = FloatRow(given_vectors[i], "The 'vector' of " + ItemAt(i));
    } else if (!has_contents[i]) {
      throw std::runtime_error("Item at index " + std::to_string(i) + " is missing both 'vector' and 'contents' fields.");
    }
  }
  if (!work.texts.empty()) Embed(EmbeddingModelName(handle), work, vectors);
  if (!any_metadata) batch.metadata.clear();
  batch.vectors = NestedListToArray2D(vectors);
  return batch;
}

std::vector<std::string> IdsFromArray(const py::object& ids) {
  const py::array array = py::array::ensure(ids);
  if (!array) throw std::runtime_error("ids must be a NumPy array if not a list.");
  if (array.ndim() != 1) throw std::runtime_error("ids array must be 1D.");
  array.request();
  const py::tuple values = SequenceSnapshot(array.attr("tolist")(), "ids");
  std::vector<std::string> texts;
  for (size_t i = 0; i < values.size(); ++i) texts.push_back(IdText(values[i], i));
  return texts;
}

Batch FromArrays(const py::object& arg1, const py::object& arg2) {
  if (!py::isinstance<py::array>(arg2)) throw std::runtime_error("Second argument must be a numpy array for vectors.");
  const py::array vectors = py::array::ensure(arg2);
  if (!vectors) throw std::runtime_error("vectors must be a NumPy array.");
  if (py::str(vectors.dtype()).cast<std::string>() != "float32") throw std::runtime_error("vectors must be float32.");
  Batch batch;
  if (py::isinstance<py::list>(arg1)) {
    const py::tuple ids = SequenceSnapshot(arg1, "ids");
    for (size_t i = 0; i < ids.size(); ++i) batch.ids.push_back(IdText(ids[i], i));
  } else if (py::isinstance<py::array>(arg1)) {
    batch.ids = IdsFromArray(arg1);
  } else {
    throw std::runtime_error(
        "Invalid argument types. Expected a list of dicts for single arg mode, (list[str], float32 np.ndarray) or "
        "(int32/int64 np.ndarray, float32 np.ndarray) for two-arg mode.");
  }
  batch.vectors = NumpyToArray2D(vectors, false);
  return batch;
}

bool IsListOfDicts(const py::object& arg) {
  if (!py::isinstance<py::list>(arg)) return false;
  const auto list = py::reinterpret_borrow<py::list>(arg);
  return !list.empty() && py::isinstance<py::dict>(list[0]);
}

}  // namespace

void UpsertItems(IndexHandle& handle, const py::object& arg1, const py::object& arg2) {
  EveryFailureAsValueError([&] {
    // Everything that may run Python code happens before the index is locked.
    Batch batch;
    if (!arg2.is_none()) {
      batch = FromArrays(arg1, arg2);
    } else if (py::isinstance<py::list>(arg1) && py::len(arg1) == 0) {
      throw std::runtime_error("upsert() was given an empty list: pass at least one item.");
    } else if (IsListOfDicts(arg1)) {
      batch = FromDicts(handle, SequenceSnapshot(arg1, "The list of items"));
    } else {
      throw std::runtime_error("Invalid arguments. Expected a list of dicts when passing a single argument.");
    }
    RequireFiniteValues(batch.vectors);
    handle.LockedWithoutInterpreter([&batch](EncryptedIndex& index) {
      index.Upsert(batch.ids, batch.vectors, batch.contents, batch.metadata);
    });
  });
}

}  // namespace ombrix::python
