// The Python class `EncryptedIndex`: the index's name, state and configuration, its deletion, its
// data methods (bodies in index_data_methods.h) and its whole-index operations. Every call goes through the object's
// `IndexHandle` lock; once the index is deleted, the accessors of its configuration raise the
// not-connected error.
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "python/argument_echo.h"
#include "python/bindings.h"
#include "python/docstrings_client.h"
#include "python/docstrings_index_data.h"
#include "python/error_mapping.h"
#include "python/index_data_methods.h"
#include "python/index_handle.h"

namespace py = pybind11;

namespace ombrix::python {

namespace {

// `read(index)` under the object's lock.
template <typename Read>
auto Bind(Read read) {
  return [read](IndexHandle& handle) { return handle.Locked(read); };
}

// The same for a call that waits on the backend: the interpreter lock is released meanwhile.
template <typename Call>
auto BindWaiting(Call call) {
  return [call](IndexHandle& handle) { return handle.LockedWithoutInterpreter(call); };
}

// The configuration's values, read under the object's lock; the dict is built after it.
struct ConfigValues {
  uint64_t dimension;
  std::string metric;
  std::string index_type;
  uint64_t n_lists;
  uint64_t pq_dim;
  uint64_t pq_bits;
};

ConfigValues ValuesOf(const IndexConfig& config) {
  return {config.dimension(), DistanceMetricToString(config.metric), IndexTypeToString(config.index_type),
          config.n_lists(), config.pq_dim(), config.pq_bits()};
}

// The configuration as a dict: dimension, metric, index_type, n_lists, pq_dim, pq_bits, in order.
py::dict IndexConfigToDict(IndexHandle& handle) {
  const ConfigValues values = handle.Locked([](EncryptedIndex& index) { return ValuesOf(index.Config()); });
  py::dict result;
  result["dimension"] = values.dimension;
  result["metric"] = values.metric;
  result["index_type"] = values.index_type;
  result["n_lists"] = values.n_lists;
  result["pq_dim"] = values.pq_dim;
  result["pq_bits"] = values.pq_bits;
  return result;
}

}  // namespace

py::class_<IndexHandle> DeclareEncryptedIndex(py::module_& module) {
  py::class_<IndexHandle> encrypted_index(module, "EncryptedIndex");
  py::delattr(module, "EncryptedIndex");
  return encrypted_index;
}

void RegisterEncryptedIndex(py::module_& module, py::class_<IndexHandle>& encrypted_index) {
  module.attr("EncryptedIndex") = encrypted_index;
  encrypted_index
      .def("is_trained", BindWaiting([](EncryptedIndex& index) { return index.IsTrained(); }), docs::kIndexIsTrained)
      .def("index_name", Bind([](EncryptedIndex& index) { return index.index_name; }), docs::kIndexIndexName)
      .def("index_type", Bind([](EncryptedIndex& index) { return IndexTypeToString(index.Config().index_type); }),
           docs::kIndexIndexType)
      .def("index_config", &IndexConfigToDict,
           docs::kIndexIndexConfig)
      .def_property_readonly("n_lists", Bind([](EncryptedIndex& index) { return index.Config().n_lists(); }),
                             docs::kIndexNLists)
      .def_property_readonly("dimension", Bind([](EncryptedIndex& index) { return index.Config().dimension(); }),
                             docs::kIndexDimension)
      .def_property_readonly(
          "metric", Bind([](EncryptedIndex& index) { return DistanceMetricToString(index.Config().metric); }),
          docs::kIndexMetric)
      .def("delete_index",
           [](IndexHandle& handle) {
             handle.LockedWithoutInterpreter(
                 [](EncryptedIndex& index) { RuntimeErrorsAsRuntimeError([&index] { index.DeleteIndex(); }); });
           },
           docs::kIndexDeleteIndex)
      .def("get", &GetItems, py::arg("ids"),
           py::arg("include") = std::vector<std::string>{"vector", "contents", "metadata"}, docs::kIndexGet)
      .def("train", &Train, py::arg("n_lists") = py::none(), py::arg("batch_size") = py::none(),
           py::arg("max_iters") = py::none(), py::arg("tolerance") = py::none(), py::arg("max_memory") = py::none(),
           docs::kIndexTrain)
      .def("upsert", &UpsertItems, py::arg("arg1"), py::arg("arg2") = py::none(), docs::kIndexUpsert)
      .def(
          "delete",
          [](IndexHandle& handle, const std::vector<std::string>& ids) {
            handle.LockedWithoutInterpreter([&ids](EncryptedIndex& index) {
              RuntimeErrorsAsRuntimeError([&index, &ids] { index.Delete(ids); });
            });
          },
          py::arg("ids"), docs::kIndexDelete)
      .def("query_numpy", &QueryNumpy, py::arg("query_vectors").noconvert(), py::arg("top_k") = 100,
           py::arg("n_probes") = 0, py::arg("greedy") = false, py::arg("batch") = false, docs::kIndexQueryNumpy)
      .def("query", &QueryItems, py::arg("query_vectors") = py::none(), py::arg("query_contents") = py::none(),
           py::arg("top_k") = py::none(), py::arg("n_probes") = py::none(), py::arg("filters") = py::dict(),
           py::arg("include") = std::vector<std::string>{"distance", "metadata"}, py::arg("greedy") = false,
           docs::kIndexQuery)
      .def("get_num_vectors", BindWaiting([](EncryptedIndex& index) { return index.NumVectors(); }),
           docs::kIndexGetNumVectors)
      .def("list_ids",
           BindWaiting([](EncryptedIndex& index) { return RuntimeErrorsAsValueError([&index] { return index.ListIDs(); }); }),
           docs::kIndexListIds);
  // Their arguments hold item contents, metadata, ids and filters.
  for (const char* takes_user_data : {"get", "train", "upsert", "delete", "query_numpy", "query"}) {
    HideArgumentValues(encrypted_index, takes_user_data);
  }
}

}  // namespace ombrix::python
