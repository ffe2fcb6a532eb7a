// The Python class `Client`: construction from backend locations, index creation (with the
// dimension of an embedding model when one is named), loading and listing of indexes, and the
// client's settings. Calls that reach a backend convert their Python arguments first and wait on
// it with the interpreter lock released.
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "index/client.h"
#ifdef OMBRIX_CPU_ONLY
#include "cpu_only/cuda_required.h"
#endif
#include "python/argument_echo.h"
#include "python/bindings.h"
#include "python/count_argument.h"
#include "python/docstrings_client.h"
#include "python/embedding_bridge.h"
#include "python/error_mapping.h"
#include "python/gpu_flags.h"
#include "python/index_handle.h"
#include "python/index_key.h"
#include "python/interruptible_call.h"
#include "python/module_state.h"
#include "python/python_input.h"
#include "python/without_interpreter.h"

namespace py = pybind11;

namespace ombrix::python {

namespace {

std::unique_ptr<Client> MakeClient(const std::string& api_key, const DBConfig& index_location,
                                   const DBConfig& config_location, const DBConfig& items_location,
                                   std::optional<int32_t> cpu_threads, std::optional<GPUFlags> gpu_config) {
  GPUConfig flags = gpu_config ? gpu_config->value : GPUConfig::NONE;
  int threads = cpu_threads.value_or(0);
  std::string working_dir = WorkingDir();
  if (working_dir.empty()) {
    return std::make_unique<Client>(api_key, index_location, config_location, items_location, threads, flags);
  }
  return std::make_unique<Client>(api_key, index_location, config_location, items_location, threads, flags,
                                  working_dir);
}

// A std::runtime_error, as the binding library's cast error was, for an object that is no Logger.
Logger* LoggerFromPython(const py::object& logger) {
  if (logger.is_none()) return nullptr;
  if (!py::isinstance<Logger>(logger)) {
    throw std::runtime_error(std::string("logger must be a Logger (Logger.instance()) or None, got ") +
                             Py_TYPE(logger.ptr())->tp_name + ".");
  }
  return py::cast<Logger*>(logger);
}

// An index name (str, or bytes as before): a lone surrogate, which no stored name can hold, is a
// refused name and raises ValueError as the others do; any other type raises TypeError.
std::string IndexNameFromPython(const py::object& name) {
  try {
    return Utf8Text(name, "The index name", false);
  } catch (const py::type_error&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw py::value_error(e.what());
  }
}

DistanceMetric MetricFromText(const std::string& text) {
  if (text == "cosine") return DistanceMetric::Cosine;
  if (text == "euclidean") return DistanceMetric::Euclidean;
  if (text == "squared_euclidean") return DistanceMetric::SquaredEuclidean;
  throw std::invalid_argument("Invalid distance metric: " + text);
}

// The model's embedding width, asked by the name the installed sentence-transformers gives it
// (newer releases renamed get_sentence_embedding_dimension, which then warns).
uint64_t ModelDimension(const py::object& model, const std::string& model_name) {
  const char* query = py::hasattr(model, "get_embedding_dimension") ? "get_embedding_dimension"
                                                                     : "get_sentence_embedding_dimension";
  py::object dimension = model.attr(query)();
  if (dimension.is_none()) {
    throw std::runtime_error("Unable to determine embedding dimension for model: " + model_name);
  }
  return static_cast<uint64_t>(static_cast<int64_t>(py::cast<int32_t>(dimension)));
}

// A configuration of the base's kind (and PQ shape) with the model's dimension and name; every
// other field takes the kind's defaults. A base that names another dimension is refused.
std::unique_ptr<IndexConfig> ConfigForModel(const IndexConfig& base, const std::string& model_name) {
  py::object model = LoadEmbeddingModel(model_name);
  const uint64_t width = ModelDimension(model, model_name);
  if (base.dimension() != 0 && base.dimension() != width) {
    throw std::invalid_argument("The index configuration has dimension " + std::to_string(base.dimension()) +
                                " but the embedding model makes vectors of dimension " + std::to_string(width) +
                                ": give a configuration without a dimension, or of the model's.");
  }
  std::unique_ptr<IndexConfig> config;
  if (dynamic_cast<const IndexIVFFlat*>(&base)) {
    config = std::make_unique<IndexIVFFlat>(width);
  } else if (dynamic_cast<const IndexIVF*>(&base)) {
    config = std::make_unique<IndexIVF>(width);
  } else if (dynamic_cast<const IndexIVFPQ*>(&base)) {
    config = std::make_unique<IndexIVFPQ>(width, base.pq_dim(), base.pq_bits());
  } else {
    throw std::runtime_error("Unknown IndexConfig type: Cannot modify configuration.");
  }
  config->embedding_model = model_name;
  return config;
}

// The cache size in MiB; None means none, as 0 does. One above 2^64-1 is refused as too large,
// in the words that refuse 2^64-1.
std::optional<uint64_t> CacheSize(const std::optional<Count>& given) {
  if (!given) return std::nullopt;
  if (given->beyond_range) return std::numeric_limits<uint64_t>::max();
  return CountValue(*given, "max_cache_size", "0 (no cache) or a size in MiB");
}

// The CPU-only build refuses a client's GPU operations before an index is created or loaded, rather
// than at the index's first upsert, query or training.
void RefuseGpuWithoutCuda([[maybe_unused]] const Client& client) {
#ifdef OMBRIX_CPU_ONLY
  if (client.gpu_config() != GPUConfig::NONE) throw std::invalid_argument(ombrix::internal::cpu_only::kCudaRequiredMessage);
#endif
}

std::unique_ptr<EncryptedIndex> CreateIndex(Client& client, const std::string& index_name, const py::object& index_key,
                                            const std::shared_ptr<IndexConfig>& index_config,
                                            const std::optional<uint64_t>& max_cache_size,
                                            const std::optional<std::string>& embedding_model,
                                            const std::optional<std::string>& metric_text, const py::object& logger_object) {
  const Client::Key key = IndexKeyFromPython(index_key);
  Logger* logger = LoggerFromPython(logger_object);
  RefuseGpuWithoutCuda(client);
  std::optional<DistanceMetric> metric;
  if (metric_text) metric = MetricFromText(*metric_text);
  std::unique_ptr<IndexConfig> model_config;
  if (embedding_model && !embedding_model->empty()) {
    const IndexIVFFlat default_config;
    const IndexConfig& base = index_config ? *index_config : static_cast<const IndexConfig&>(default_config);
    model_config = ConfigForModel(base, *embedding_model);
  }
  const IndexConfig* config = model_config ? model_config.get() : index_config.get();
  return WithoutInterpreter([&] {
    if (config != nullptr) return client.CreateIndex(index_name, key, *config, max_cache_size, metric, logger);
    return client.CreateIndex(index_name, key, max_cache_size, metric, logger);
  });
}

}  // namespace

void RegisterClient(py::module_& module) {
  py::class_<Client> client(module, "Client");
  client
      .def(py::init(&MakeClient), py::arg("api_key"), py::arg("index_location"), py::arg("config_location"),
           py::arg("items_location"), py::arg("cpu_threads") = 0, py::arg("gpu_config") = GPUFlags{},
           docs::kClientInit)
      .def(
          "list_indexes",
          [](Client& client) {
            return FailuresAsValueError([&client] { return WithoutInterpreter([&client] { return client.ListIndexes(); }); });
          },
          docs::kClientListIndexes)
      .def(
          "create_index",
          [](Client& client, const py::object& index_name, const py::object& index_key,
             const std::shared_ptr<IndexConfig>& index_config, const std::optional<Count>& max_cache_size,
             const std::optional<std::string>& embedding_model, const std::optional<std::string>& metric,
             const py::object& logger) {
            const std::string name = IndexNameFromPython(index_name);
            return FailuresAsValueError([&] {
              return std::make_unique<IndexHandle>(CreateIndex(client, name, index_key, index_config,
                                                               CacheSize(max_cache_size), embedding_model, metric,
                                                               logger));
            });
          },
          py::arg("index_name"), py::arg("index_key"),
           py::arg("index_config") = py::none(), py::arg("max_cache_size") = 0, py::arg("embedding_model") = py::none(),
           py::arg("metric") = py::none(), py::arg("logger") = py::none(), docs::kClientCreateIndex)
      .def(
          "load_index",
          [](Client& client, const py::object& index_name, const py::object& index_key,
             const std::optional<Count>& max_cache_size, const py::object& logger) {
            const std::string name = IndexNameFromPython(index_name);
            const std::optional<uint64_t> cache_size = CacheSize(max_cache_size);
            return RuntimeErrorsAsRuntimeError([&] {
              const Client::Key key = IndexKeyFromPython(index_key);
              Logger* const log_to = LoggerFromPython(logger);
              RefuseGpuWithoutCuda(client);
              return std::make_unique<IndexHandle>(WithoutInterpreter(
                  [&] { return client.LoadIndex(name, key, cache_size, log_to); }));
            });
          },
          py::arg("index_name"), py::arg("index_key"),
           py::arg("max_cache_size") = 0, py::arg("logger") = py::none(), docs::kClientLoadIndex)
      .def(
          "delete_index",
          [](Client& client, const py::object& index_name, const py::object& index_key, const py::object& logger) {
            const std::string name = IndexNameFromPython(index_name);
            RuntimeErrorsAsRuntimeError([&] {
              const Client::Key key = IndexKeyFromPython(index_key);
              Logger* const log_to = LoggerFromPython(logger);
              Interruptible([&] { WithoutInterpreter([&] { client.DeleteIndex(name, key, log_to); }); });
            });
          },
          py::arg("index_name"), py::arg("index_key"), py::arg("logger") = py::none(), docs::kClientDeleteIndex)
      .def("get_cpu_threads", &Client::cpu_threads, docs::kClientGetCpuThreads)
      .def("is_gpu_enabled", &Client::gpu_accelerate, docs::kClientIsGpuEnabled)
      .def(
          "get_gpu_config", [](const Client& client) { return GPUFlags{client.gpu_config()}; },
          docs::kClientGetGpuConfig);
  for (const char* takes_a_secret : {"__init__", "create_index", "load_index", "delete_index"}) {
    HideArgumentValues(client, takes_a_secret);
  }
}

}  // namespace ombrix::python
