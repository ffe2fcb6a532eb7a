// Python classes over the configuration types of the core: backend locations, the logger, the
// index configurations and the GPU flags.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "core/index_config.h"
#include "core/logger.h"
#include "core/types.h"
#include "index/admissible_input.h"
#include "python/argument_echo.h"
#include "python/bindings.h"
#include "python/count_argument.h"
#include "python/docstrings_config.h"
#include "python/gpu_flags.h"

namespace py = pybind11;

namespace ombrix::python {

namespace {

// Binds DBConfig with one required location; table_name and connection_string default to None,
// which reach the C++ constructor as empty std::optional values.
void RegisterDBConfig(py::module_& module) {
  py::class_<DBConfig> db_config(module, "DBConfig");
  db_config.def(py::init<const std::string&, std::optional<std::string>, std::optional<std::string>>(),
                py::arg("location"), py::arg("table_name") = py::none(), py::arg("connection_string") = py::none());
  // This runs after the constructor is bound, because it is given the name "__init__" of a method
  // the class must already have.
  HideArgumentValues(db_config, "__init__");  // connection strings may hold passwords
}

// No constructor is bound, so Python cannot create a Logger. instance() hands out the core's
// object under the reference policy, so Python never owns or deletes it.
void RegisterLogger(py::module_& module) {
  py::class_<Logger>(module, "Logger")
      .def_static("instance", &Logger::instance, py::return_value_policy::reference)
      .def(
          "configure",
          [](Logger& self, const std::string& level, bool to_file, const std::optional<std::string>& file_path) {
            self.configure(level, to_file, file_path);
          },
          py::arg("level"), py::arg("to_file") = false, py::arg("file_path") = py::none(), docs::kLoggerConfigure)
      .def("info", &Logger::info)
      .def("debug", &Logger::debug)
      .def("warning", &Logger::warning)
      .def("error", &Logger::error)
      .def("critical", &Logger::critical);
}

// The getter takes the base class, so the base binding and all three subclass bindings below share
// it for their n_lists property.
uint64_t NLists(const IndexConfig& config) { return config.n_lists(); }

// A dimension left as None becomes 0; a given one goes through CountValue. For example, None gives
// 0, 128 gives 128, and -1 raises "dimension must be 0 or more (0 or None takes it from the first
// upsert); got a negative number."
uint64_t Dimension(const std::optional<Count>& given) {
  return CountOr(given, 0, "dimension", "0 or more (0 or None takes it from the first upsert)");
}

// The base class is bound before its subclasses, and every class uses a std::shared_ptr holder.
// pybind11 needs both so that each subclass can name IndexConfig as its base and inherit its
// properties and methods.
void RegisterIndexConfigs(py::module_& module) {
  py::class_<IndexConfig, std::shared_ptr<IndexConfig>>(module, "IndexConfig", docs::kIndexConfig)
      .def_property_readonly("dimension", &IndexConfig::dimension, docs::kIndexConfigDimension)
      .def_property_readonly(
          "metric", [](const IndexConfig& config) { return DistanceMetricToString(config.metric); },
          docs::kIndexConfigMetric)
      .def_property_readonly(
          "index_type", [](const IndexConfig& config) { return IndexTypeToString(config.index_type); },
          docs::kIndexConfigIndexType)
      .def_property_readonly("n_lists", &NLists, docs::kIndexConfigNLists)
      .def("pq_dim", &IndexConfig::pq_dim, docs::kIndexConfigPqDim)
      .def("pq_bits", &IndexConfig::pq_bits, docs::kIndexConfigPqBits)
      .def(
          "clone", [](const IndexConfig& config) { return std::shared_ptr<IndexConfig>(config.clone()); },
          docs::kIndexConfigClone);

  // n_lists, pq_dim and pq_bits are bound again here only to carry the IndexIVFPQ docstrings; they
  // shadow the inherited ones.
  py::class_<IndexIVFPQ, IndexConfig, std::shared_ptr<IndexIVFPQ>>(module, "IndexIVFPQ", docs::kIndexIVFPQ)
      .def(py::init([](std::optional<Count> dimension, Count pq_dim, Count pq_bits) {
             // CountValue refuses only negative values and values above 2^64-1, and the allowed
             // text goes into that message. Any other limit is not checked here. C++ leaves the
             // order of argument evaluation unspecified, so when both pq_dim and pq_bits are bad,
             // either error may be the one raised.
             return std::make_shared<IndexIVFPQ>(Dimension(dimension), CountValue(pq_dim, "pq_dim", "at least 1"),
                                                 CountValue(pq_bits, "pq_bits", "from 1 to " + std::to_string(ombrix::internal::kMaxPqBits)));
           }),
           py::arg("dimension") = py::none(), py::arg("pq_dim"), py::arg("pq_bits"), docs::kIndexIVFPQInit)
      .def_property_readonly("n_lists", &NLists, docs::kIndexIVFPQNLists)
      .def("pq_dim", &IndexIVFPQ::pq_dim, docs::kIndexIVFPQPqDim)
      .def("pq_bits", &IndexIVFPQ::pq_bits, docs::kIndexIVFPQPqBits);

  // IndexIVF takes only an optional dimension, which becomes 0 when None.
  py::class_<IndexIVF, IndexConfig, std::shared_ptr<IndexIVF>>(module, "IndexIVF", docs::kIndexIVF)
      .def(py::init([](std::optional<Count> dimension) { return std::make_shared<IndexIVF>(Dimension(dimension)); }),
           py::arg("dimension") = py::none(), docs::kIndexIVFInit)
      .def_property_readonly("n_lists", &NLists, docs::kIndexIVFNLists);

  // IndexIVFFlat is built the same way as IndexIVF, from an optional dimension alone.
  py::class_<IndexIVFFlat, IndexConfig, std::shared_ptr<IndexIVFFlat>>(module, "IndexIVFFlat", docs::kIndexIVFFlat)
      .def(py::init([](std::optional<Count> dimension) {
             return std::make_shared<IndexIVFFlat>(Dimension(dimension));
           }),
           py::arg("dimension") = py::none(), docs::kIndexIVFFlatInit)
      .def_property_readonly("n_lists", &NLists, docs::kIndexIVFFlatNLists);
}

// Tests one flag bit of the wrapped value.
bool Has(const GPUFlags& flags, GPUConfig bit) { return HasGPUBit(flags.value, bit); }

// The constructor takes only upsert and train. query, all and none read the stored value, and all
// and none compare the whole value for equality rather than testing single bits.
void RegisterGPUConfig(py::module_& module) {
  py::class_<GPUFlags>(module, "GPUConfig", docs::kGPUConfig)
      .def(py::init([](bool upsert, bool train) { return GPUFlags{MakeGPUConfig(upsert, train)}; }),
           py::arg("upsert") = false, py::arg("train") = false, docs::kGPUConfigInit)
      .def_property_readonly("upsert", [](const GPUFlags& flags) { return Has(flags, GPUConfig::UPSERT); })
      .def_property_readonly("train", [](const GPUFlags& flags) { return Has(flags, GPUConfig::TRAIN); })
      .def_property_readonly("query", [](const GPUFlags& flags) { return Has(flags, GPUConfig::QUERY); })
      .def_property_readonly("all", [](const GPUFlags& flags) { return flags.value == GPUConfig::ALL; })
      .def_property_readonly("none", [](const GPUFlags& flags) { return flags.value == GPUConfig::NONE; })
      .def("__repr__", [](const GPUFlags& flags) { return GPUConfigToString(flags.value); })
      .def("__eq__", [](const GPUFlags& self, const GPUFlags& other) { return self.value == other.value; });
}

}  // namespace

// Entry point that registers the DBConfig, Logger, index configuration and GPUConfig classes on
// the given module.
void RegisterConfigClasses(py::module_& module) {
  RegisterDBConfig(module);
  RegisterLogger(module);
  RegisterIndexConfigs(module);
  RegisterGPUConfig(module);
}

}  // namespace ombrix::python
