/*
 * Creates, opens and deletes encrypted indexes against the locations, API key, thread count and
 * GPU flags fixed when a Client is made, and lists stored index names. CreateIndex, LoadIndex and
 * DeleteIndex each run under a thread-count scope and RunGuarded. Each points the global logger at
 * the caller's logger or the process logger, checks the telemetry backend and its arguments, then
 * fills a config with the client's locations through FillLocations. Only after that does it build
 * an EncryptedIndex or delete the stored one. Index names in a memory config location are claimed
 * in the client's own registry, while stored-index operations refuse memory locations.
 */
#include "index/client.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "backing_store/factory.h"
#include "backing_store/index_name.h"
#include "backing_store/postgres_schema.h"
#include "backing_store/redis_index_listing.h"
#include "index/admissible_input.h"
#include "index/error_reporter.h"
#include "core/thread_count.h"
#include "index/guarded_operation.h"
#include "index/telemetry.h"

namespace ombrix {

namespace {

[[noreturn]] void Refuse(const char* message) { throw std::invalid_argument(message); }

// The largest cache size in MiB whose size in bytes a 64-bit count holds.
constexpr uint64_t kLargestCacheMiB = std::numeric_limits<uint64_t>::max() >> 20;

// Refuses a cache size whose size in bytes would not fit in 64 bits (it would wrap to a small one).
void ValidateCacheSize(const std::optional<uint64_t>& max_cache_size) {
  if (max_cache_size && *max_cache_size > kLargestCacheMiB) {
    Refuse("max_cache_size must be 0 (no cache) or a size in MiB of at most 17592186044415 (2^44 - 1).");
  }
}

void ValidateNewIndex(const std::string& index_name, Location config_location, const Client::Key& index_key,
                      const IndexConfig& index_config, const std::optional<DistanceMetric>& metric) {
  // The limit counts bytes of the string, not characters.
  if (index_name.size() > 255) Refuse("Index name cannot be longer than 255 bytes (as UTF-8).");
  if (index_name.empty()) Refuse("Index name cannot be an empty string.");
  ombrix_encrypted_index::internal::backing_store::CheckIndexName(index_name, config_location);
  if (std::all_of(index_key.begin(), index_key.end(), [](uint8_t b) { return b == 0; })) {
    Refuse("Index key cannot be all zero bytes: use 32 random bytes, such as os.urandom(32).");
  }
  if (index_config.n_lists() == 0) Refuse("n_lists cannot be 0.");
  // Only the numbers 0 to 2 pass, so an out-of-range type cast from an integer never reaches
  // WithMetric's default branch.
  if (static_cast<uint32_t>(index_config.index_type) > 2) Refuse("Index type must be IVF, IVFFLAT, or IVFPQ.");
  // What training would refuse of the configuration alone; a dimension learnt later is judged then.
  if (const auto problem = internal::ProductQuantizationProblem(index_config, index_config.dimension())) {
    Refuse(problem->c_str());
  }
  // The metric judged is the override when one is given, else the configuration's own metric.
  if (static_cast<uint32_t>(metric.value_or(index_config.metric)) > 2) {
    Refuse("Metric must be Cosine, Euclidean or SquaredEuclidean.");
  }
}

// The caller's logger, else the process logger.
Logger& LoggerInUse(Logger* logger) { return logger != nullptr ? *logger : Logger::instance(); }

// A configuration of the same kind, dimension, model and PQ shape with `metric` and n_lists 1.
std::unique_ptr<IndexConfig> WithMetric(const IndexConfig& index_config, DistanceMetric metric) {
  std::unique_ptr<IndexConfig> result;
  // Every type other than IVFFLAT and IVF takes the IVF-PQ branch; ValidateNewIndex has already
  // refused numbers above 2.
  switch (index_config.index_type) {
    case IndexType::IVFFLAT:
      result = std::make_unique<IndexIVFFlat>(index_config.dimension());
      break;
    case IndexType::IVF:
      result = std::make_unique<IndexIVF>(index_config.dimension());
      break;
    default:
      result = std::make_unique<IndexIVFPQ>(index_config.dimension(), index_config.pq_dim(),
                                            index_config.pq_bits());
  }
  result->embedding_model = index_config.embedding_model;
  result->metric = metric;
  result->n_lists(1);
  return result;
}

}  // namespace

// Delegates with no working directory.
Client::Client(const std::string& api_key, const DBConfig& index_location, const DBConfig& config_location,
               const DBConfig& items_location, int cpu_threads, GPUConfig gpu_config)
    : Client(api_key, index_location, config_location, items_location, cpu_threads, gpu_config,
             std::optional<std::string>()) {}

// Copies working_dir into the optional; the reference itself is not kept.
Client::Client(const std::string& api_key, const DBConfig& index_location, const DBConfig& config_location,
               const DBConfig& items_location, int cpu_threads, GPUConfig gpu_config,
               std::string& working_dir)
    : Client(api_key, index_location, config_location, items_location, cpu_threads, gpu_config,
             std::optional<std::string>(working_dir)) {}

// The main constructor: data_location_ starts as the index location, and the telemetry backend is
// checked before construction finishes, so a failed check leaves no client behind.
Client::Client(const std::string& api_key, const DBConfig& index_location, const DBConfig& config_location,
               const DBConfig& items_location, int cpu_threads, GPUConfig gpu_config,
               std::optional<std::string> working_dir)
    : index_location_(index_location),
      config_location_(config_location),
      items_location_(items_location),
      data_location_(index_location),
      api_key_(api_key),
      cpu_threads_(cpu_threads),
      gpu_config_(gpu_config),
      working_dir_(std::move(working_dir)) {
  // The key is sent as an HTTP header, which a line break would end early and a NUL would cut.
  if (api_key_.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    Refuse("API key cannot contain a CR, LF or NUL character.");
  }
  // Built from the API key, so only after the key has passed the CR/LF/NUL check above.
  telemetry_ = std::make_shared<internal::TelemetryAggregator>(api_key_);
  internal::ErrorReporterGuard guard;
  try {
    telemetry_->CheckBackend();
  } catch (const std::exception& e) {
    // A failure is reported with its exception when it is a std::exception and with none
    // otherwise, then rethrown unchanged.
    internal::ReportFailure(Logger::instance(), telemetry_.get(), "Client", &e);
    throw;
  } catch (...) {
    internal::ReportFailure(Logger::instance(), telemetry_.get(), "Client", nullptr);
    throw;
  }
}

Client::~Client() = default;

// Sets the process-wide logger pointer, so the logger of the latest call stays in global use after
// that call returns.
Logger& Client::PrepareLogger(Logger* logger) {
  Logger& in_use = LoggerInUse(logger);
  internal::GlobalContext::s_logger = &in_use;
  return in_use;
}

void Client::FillLocations(ombrix_encrypted_index::BaseIndexConfig& config, const std::string& index_name,
                           const Key& index_key, const std::optional<uint64_t>& max_cache_size) const {
  // The cache size is checked before any field is written, so a refusal leaves config untouched.
  ValidateCacheSize(max_cache_size);
  config.index_name = index_name;
  config.index_key = index_key;
  config.index_location = index_location_;
  config.config_location = config_location_;
  config.items_location = items_location_;
  config.data_location = data_location_.location == Location::NONE ? index_location_ : data_location_;
  config.cpu_threads = cpu_threads_;
  // The GPU configuration travels as its raw flag byte.
  config.gpu_operations = static_cast<uint8_t>(gpu_config_);
  config.max_cache_size = max_cache_size;
}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(std::string index_name, const Key& index_key,
                                                    const IndexConfig& index_config,
                                                    const std::optional<uint64_t>& max_cache_size,
                                                    const std::optional<DistanceMetric>& metric,
                                                    Logger* logger) {
  // The thread count holds for the whole call, including the guarded body.
  const internal::ThreadCountScope threads(cpu_threads_);
  return internal::RunGuarded(LoggerInUse(logger), telemetry_.get(), "CreateIndex", [&] {
    // Order: logger, backend check, argument and location checks, then the config fill; nothing is
    // created before every check passes.
    Logger& in_use = PrepareLogger(logger);
    telemetry_->CheckBackend();
    ValidateNewIndex(index_name, config_location_.location, index_key, index_config, metric);
    CheckLocations();
    ombrix_encrypted_index::NewIndexConfig new_index_config;
    FillLocations(new_index_config, index_name, index_key, max_cache_size);
    // Four bytes per float32 value: dimension 128 gives 512, and the default configuration's
    // dimension 0 gives 0.
    new_index_config.payload_size = index_config.dimension() * 4;
    try {
      std::shared_ptr<const void> name_claim;
      // Names in memory are claimed in this client's own registry; a claim of a name already taken
      // comes back empty and is refused as existing. The index keeps the claim handle.
      if (config_location_.location == Location::MEMORY) {
        name_claim = memory_names_.Claim(index_name);
        if (!name_claim) throw std::runtime_error("Index name " + index_name + " already exists");
      }
      // With a metric override the index gets a copy carrying that metric and n_lists 1; without
      // one, it gets the caller's configuration as it is.
      const std::unique_ptr<IndexConfig> overridden = metric ? WithMetric(index_config, *metric) : nullptr;
      auto index = std::make_unique<EncryptedIndex>(index_name, index_key, overridden ? *overridden : index_config,
                                                    new_index_config, working_dir_, in_use, telemetry_);
      index->memory_name_claim = std::move(name_claim);
      return index;
    } catch (const std::exception& e) {
      // A failure of the name claim or of index construction is rethrown through ThrowReworded
      // with a "Failed to create index: " prefix.
      ombrix_encrypted_index::ThrowReworded(e, std::string("Failed to create index: ") + e.what());
    }
  });
}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(std::string index_name, const Key& index_key,
                                                    const std::optional<uint64_t>& max_cache_size,
                                                    const std::optional<DistanceMetric>& metric,
                                                    Logger* logger) {
  // An IVF-Flat configuration of dimension 0, so the dimension is left to be learnt later.
  IndexIVFFlat default_config(0);
  return CreateIndex(std::move(index_name), index_key, default_config, max_cache_size, metric, logger);
}

// Refuses what a stored index cannot be opened with: memory locations (for a deletion, a memory
// config location only), settings that no keystore could open, an empty name, a name the config
// location cannot hold.
void Client::CheckStoredIndexArguments(const std::string& index_name, StoredIndexUse use) const {
  // All four locations are walked; a deletion looks only at the config location.
  const DBConfig* locations[] = {&index_location_, &config_location_, &items_location_, &data_location_};
  for (const DBConfig* location : locations) {
    // A deletion needs the stored parameters alone: the memory stores of another location are
    // new and empty, and what the servers hold is removed.
    if (use == StoredIndexUse::kDelete && location != &config_location_) continue;
    if (location->location == Location::MEMORY) {
      Refuse("Memory location is not supported for loading an existing index.");
    }
  }
  // Settings are checked only after the memory refusal, and the name is then checked against the
  // config location's rules.
  CheckLocations();
  if (index_name.empty()) Refuse("Index name cannot be an empty string.");
  ombrix_encrypted_index::internal::backing_store::CheckIndexName(index_name, config_location_.location);
}

void Client::CheckLocations() const {
  for (const DBConfig* location : {&index_location_, &config_location_, &items_location_, &data_location_}) {
    ombrix_encrypted_index::internal::backing_store::CheckLocationSettings(*location);
  }
}

std::unique_ptr<EncryptedIndex> Client::LoadIndex(std::string index_name, const Key& index_key,
                                                  const std::optional<uint64_t>& max_cache_size,
                                                  Logger* logger) {
  const internal::ThreadCountScope threads(cpu_threads_);
  return internal::RunGuarded(LoggerInUse(logger), telemetry_.get(), "LoadIndex", [&] {
    Logger& in_use = PrepareLogger(logger);
    // Here arguments are checked before the backend check, unlike in CreateIndex, so bad arguments
    // fail before the backend is consulted.
    CheckStoredIndexArguments(index_name, StoredIndexUse::kLoad);
    telemetry_->CheckBackend();
    ombrix_encrypted_index::ExistingIndexConfig existing_index_config;
    FillLocations(existing_index_config, index_name, index_key, max_cache_size);
    return std::make_unique<EncryptedIndex>(index_name, index_key, existing_index_config, working_dir_,
                                            in_use, telemetry_);
  });
}

void Client::DeleteIndex(std::string index_name, const Key& index_key, Logger* logger) {
  const internal::ThreadCountScope threads(cpu_threads_);
  return internal::RunGuarded(LoggerInUse(logger), telemetry_.get(), "DeleteIndex", [&] {
    Logger& in_use = PrepareLogger(logger);
    CheckStoredIndexArguments(index_name, StoredIndexUse::kDelete);
    telemetry_->CheckBackend();
    ombrix_encrypted_index::ExistingIndexConfig existing_index_config;
    FillLocations(existing_index_config, index_name, index_key, std::nullopt);
    ombrix_encrypted_index::Client::DeleteStoredIndex(existing_index_config, in_use);
  });
}

std::vector<std::string> Client::ListIndexes() {
  // backend stays null when the location is refused, so that refusal is rethrown without an error
  // log.
  const char* backend = nullptr;
  try {
    // Unlike the other operations, listing runs outside RunGuarded and without a thread-count
    // scope.
    switch (config_location_.location) {
      case Location::POSTGRES:
        backend = "Postgres";
        CheckLocations();
        return ombrix_encrypted_index::ListPostgresIndexes(config_location_);
      case Location::REDIS:
        backend = "Redis";
        CheckLocations();
        return ombrix_encrypted_index::ListRedisIndexes(config_location_);
      default:
        Refuse("Listing indexes is only supported for Postgres and Redis locations.");
    }
  } catch (const std::exception& e) {
    if (backend != nullptr) {
      // Backend failures are logged to the process logger, never a caller's, and then rethrown
      // unchanged.
      Logger::instance().error(std::string("Error in ListIndexes for ") + backend + ": " + e.what());
    }
    throw;
  }
}

}  // namespace ombrix
