// `EncryptedIndex.get` and `EncryptedIndex.train`: reading items back as dicts and training, each
// with the interpreter lock released while it waits on the index; Ctrl-C stops a training while it
// computes its quantizers.
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "python/error_mapping.h"
#include "python/index_data_methods.h"
#include "python/module_state.h"

namespace py = pybind11;

namespace ombrix::python {

namespace {

// Defaults for train arguments passed as None; n_lists and max_memory take 0 at their own calls.
constexpr uint64_t kDefaultBatchSize = 2048;
constexpr uint64_t kDefaultMaxIters = 100;
constexpr double kDefaultTolerance = 1e-6;

// Field names are mapped in the order given; an unknown name raises ValueError before the index is
// asked for anything.
std::vector<ItemFields> ItemFieldsOf(const std::vector<std::string>& include) {
  std::vector<ItemFields> fields;
  for (const std::string& name : include) {
    if (name == "vector") fields.push_back(ItemFields::VECTOR);
    if (name == "metadata") fields.push_back(ItemFields::METADATA);
    if (name == "contents") fields.push_back(ItemFields::CONTENTS);
    if (name != "vector" && name != "metadata" && name != "contents") {
      throw py::value_error("include may hold \"vector\", \"metadata\" and \"contents\"; \"" + name +
                            "\" is not an item field.");
    }
  }
  return fields;
}

py::dict ItemDict(const Item& item, const std::vector<std::string>& include, const py::object& json_loads) {
  py::dict result;
  result["id"] = py::str(item.id);
  // Only the fields named in include are set, in its order, after "id".
  for (const std::string& name : include) {
    if (name == "metadata") {
      // Metadata is stored as JSON text and decoded with the json.loads passed in; an item with
      // empty metadata gets an empty dict.
      result["metadata"] = item.metadata.empty() ? py::object(py::dict()) : json_loads(item.metadata);
    } else if (name == "contents") {
      result["contents"] = py::bytes(reinterpret_cast<const char*>(item.contents.data()), item.contents.size());
    } else if (name == "vector") {
      result["vector"] = py::cast(item.vector);
    }
  }
  return result;
}

}  // namespace

py::list GetItems(IndexHandle& handle, const std::vector<std::string>& ids,
                  const std::optional<std::vector<std::string>>& given_include) {
  const std::vector<std::string> include =
      given_include.value_or(std::vector<std::string>{"vector", "contents", "metadata"});
  const std::vector<ItemFields> fields = ItemFieldsOf(include);
  // The native read runs under the object's lock with the interpreter released; the dicts are
  // built afterwards with it held again.
  const std::vector<Item> items =
      handle.LockedWithoutInterpreter([&](EncryptedIndex& index) { return index.Get(ids, fields); });
  // Looked up once per call and reused for every item.
  const py::object json_loads = JsonLoads();
  py::list result;
  for (const Item& item : items) result.append(ItemDict(item, include, json_loads));
  return result;
}

void Train(IndexHandle& handle, std::optional<Count> n_lists, std::optional<Count> batch_size,
           std::optional<Count> max_iters, std::optional<double> tolerance, std::optional<Count> max_memory) {
  TrainingConfig config;
  // 0 for n_lists means the count is chosen from the number of items, as the error text words it.
  config.n_lists = CountOr(n_lists, 0, "n_lists", "0 (chosen from the number of items) or more");
  config.batch_size = CountOr(batch_size, kDefaultBatchSize, "batch_size", "at least 1");
  config.max_iters = CountOr(max_iters, kDefaultMaxIters, "max_iters", "at least 1");
  // The tolerance is passed on as given, with no range check.
  config.tolerance = tolerance.value_or(kDefaultTolerance);
  config.max_memory = CountOr(max_memory, 0, "max_memory", "0 (no limit) or more");
  // Ctrl-C can stop the training at its safe points, since LockedWithoutInterpreter runs it
  // through Interruptible.
  RuntimeErrorsAsRuntimeError(
      [&] { handle.LockedWithoutInterpreter([&config](EncryptedIndex& index) { index.TrainIndex(config); }); });
}

}  // namespace ombrix::python
