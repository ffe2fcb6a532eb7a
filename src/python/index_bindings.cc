// The Python class `EncryptedIndex`: the index's name, state and configuration, its deletion, the
// removal of items and its whole-index operations. Every call goes through the object's
// `IndexHandle` lock; once the index is deleted, the accessors of its configuration raise the
// not-connected error.
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/docstrings_client.h"
#include "python/docstrings_index_data.h"
#include "python/error_mapping.h"
#include "python/index_handle.h"

namespace py = pybind11;

namespace ombrix::python {

namespace {

// `read(index)` under the object's lock.
template <typename Read>
auto Bind(Read read) {
  return [read](IndexHandle& handle) { return handle.Locked(read); };
}

// The configuration as a dict: dimension, metric, index_type, n_lists, pq_dim, pq_bits, in order.
py::dict IndexConfigToDict(const IndexConfig& config) {
  py::dict result;
  result["dimension"] = config.dimension();
  result["metric"] = DistanceMetricToString(config.metric);
  result["index_type"] = IndexTypeToString(config.index_type);
  result["n_lists"] = config.n_lists();
  result["pq_dim"] = config.pq_dim();
  result["pq_bits"] = config.pq_bits();
  return result;
}

}  // namespace

void RegisterEncryptedIndex(py::module_& module) {
  py::class_<IndexHandle>(module, "EncryptedIndex")
      .def("is_trained", Bind([](EncryptedIndex& index) { return index.is_trained; }), docs::kIndexIsTrained)
      .def("index_name", Bind([](EncryptedIndex& index) { return index.index_name; }), docs::kIndexIndexName)
      .def("index_type", Bind([](EncryptedIndex& index) { return IndexTypeToString(index.Config().index_type); }),
           docs::kIndexIndexType)
      .def("index_config", Bind([](EncryptedIndex& index) { return IndexConfigToDict(index.Config()); }),
           docs::kIndexIndexConfig)
      .def_property_readonly("n_lists", Bind([](EncryptedIndex& index) { return index.Config().n_lists(); }),
                             docs::kIndexNLists)
      .def_property_readonly("dimension", Bind([](EncryptedIndex& index) { return index.Config().dimension(); }),
                             docs::kIndexDimension)
      .def_property_readonly(
          "metric", Bind([](EncryptedIndex& index) { return DistanceMetricToString(index.Config().metric); }),
          docs::kIndexMetric)
      .def("delete_index",
           Bind([](EncryptedIndex& index) { RuntimeErrorsAsRuntimeError([&index] { index.DeleteIndex(); }); }),
           docs::kIndexDeleteIndex)
      .def(
          "delete",
          [](IndexHandle& handle, const std::vector<std::string>& ids) {
            handle.Locked([&ids](EncryptedIndex& index) {
              RuntimeErrorsAsRuntimeError([&index, &ids] { index.Delete(ids); });
            });
          },
          py::arg("ids"), docs::kIndexDelete)
      .def("get_num_vectors", Bind([](EncryptedIndex& index) { return index.NumVectors(); }),
           docs::kIndexGetNumVectors)
      .def("list_ids",
           Bind([](EncryptedIndex& index) { return RuntimeErrorsAsValueError([&index] { return index.ListIDs(); }); }),
           docs::kIndexListIds);
}

}  // namespace ombrix::python
