/*
 * Implements how an EncryptedIndex is built, opened, torn down and used for its simple whole-index
 * operations. Each public operation and constructor here first applies cpu_threads to the calling
 * thread through a ThreadCountScope. Several of them also run under an ErrorReporterGuard, where
 * any failure is reported through ReportFailure and rethrown unchanged. A new index stores its
 * serialized configuration in the core, while an existing one reads its training record and then
 * loads and deserializes its stored configuration. Access to the core and the configuration goes
 * through ConnectedClient and Config, which throw NotConnectedError once DeleteIndex has cleared
 * them.
 */
#include "index/encrypted_index.h"

#include <algorithm>
#include <climits>
#include <numeric>
#include <stdexcept>

#include "core/thread_count.h"
#include "index/error_reporter.h"

namespace ombrix {

namespace {

// The core's reading of a configuration's thread count: absent means 1.
int32_t ThreadsOf(const ombrix_encrypted_index::BaseIndexConfig& config) { return config.cpu_threads.value_or(1); }

// Logs the message at ERROR and throws it as std::invalid_argument; being [[noreturn]], it can end
// a bare if without an else.
[[noreturn]] void LogAndThrowInvalid(Logger& logger, const std::string& message) {
  logger.error(message);
  throw std::invalid_argument(message);
}

}  // namespace

// Starts with empty models, untrained, and logs the creation.
EncryptedIndex::EncryptedIndex(const std::string& index_name, const Key& index_key,
                               const IndexConfig& index_config,
                               ombrix_encrypted_index::NewIndexConfig& new_index_config,
                               std::optional<std::string>& /*working_dir*/, Logger& logger,
                               std::shared_ptr<internal::TelemetryAggregator> telemetry)
    : EncryptedIndex(index_name, index_key, index_config, new_index_config, internal::QuantizerModels(), false,
                     true, logger, std::move(telemetry)) {}

// Moves the caller's models into the index, so `quantizer_models` is left moved-from; this path
// does not log the creation.
EncryptedIndex::EncryptedIndex(const std::string& index_name, const Key& index_key,
                               const IndexConfig& index_config,
                               ombrix_encrypted_index::NewIndexConfig& new_index_config,
                               internal::QuantizerModels& quantizer_models, bool is_trained,
                               std::optional<std::string>& /*working_dir*/, Logger& logger,
                               std::shared_ptr<internal::TelemetryAggregator> telemetry)
    : EncryptedIndex(index_name, index_key, index_config, new_index_config, std::move(quantizer_models),
                     is_trained, false, logger, std::move(telemetry)) {}

// Body shared by both new-index constructors; cpu_threads comes from the configuration, and an
// absent value gives 1.
EncryptedIndex::EncryptedIndex(const std::string& index_name, const Key& index_key,
                               const IndexConfig& index_config,
                               ombrix_encrypted_index::NewIndexConfig& new_index_config,
                               internal::QuantizerModels&& quantizer_models, bool is_trained,
                               bool announce, Logger& logger,
                               std::shared_ptr<internal::TelemetryAggregator> telemetry)
    : cpu_threads(ThreadsOf(new_index_config)),
      index_name(index_name),
      index_key(index_key),
      quantizer_models(std::move(quantizer_models)),
      is_trained(is_trained),
      logger(&logger),
      telemetry(std::move(telemetry)) {
  // Set before any core call, so that the client and the store of the configuration run with the
  // index's thread count.
  const internal::ThreadCountScope threads(cpu_threads);
  internal::ErrorReporterGuard guard;
  try {
    if (announce) logger.info("EncryptedIndex created with new index configuration");
    // The name and n_lists are checked before the configuration is copied or a client is made, so
    // a refused index opens nothing.
    if (index_name.empty()) LogAndThrowInvalid(logger, "Index name cannot be an empty string.");
    if (index_config.n_lists() == 0) LogAndThrowInvalid(logger, "n_lists cannot be 0.");
    // A clone, so the index owns a configuration that is independent of the caller's.
    this->index_config = index_config.clone();
    // An absent gpu_operations setting gives 0, meaning no GPU bits are set.
    gpu_config = new_index_config.gpu_operations.value_or(0);
    index_client = std::make_unique<ombrix_encrypted_index::Client>(new_index_config, logger);
    try {
      // The configuration is serialized only after gpu_config and the clone are set, so the stored
      // bytes include them.
      index_client->StoreIndexConfig(SerializeIndexClass());
    } catch (const ombrix_encrypted_index::IndexGoneError&) {
      // An index that vanished while it was being created is handed to the client, which raises
      // the error that fits that case.
      index_client->RethrowGoneWhileCreated();
    }
  } catch (const std::exception& e) {
    // Reports under the operation name "EncryptedIndex" and rethrows the exception, so the caller
    // still receives the original type.
    internal::ReportFailure(*this->logger, this->telemetry.get(), "EncryptedIndex", &e);
    throw;
  } catch (...) {
    // An exception that is not a std::exception is reported with no message object and rethrown.
    internal::ReportFailure(*this->logger, this->telemetry.get(), "EncryptedIndex", nullptr);
    throw;
  }
}

// Opens a stored index. The steps run in order: the client first, then the training record, then
// the stored configuration, and only then the checks that depend on the loaded trained flag and
// dimension.
EncryptedIndex::EncryptedIndex(const std::string& index_name, const Key& index_key,
                               ombrix_encrypted_index::ExistingIndexConfig& existing_index_config,
                               std::optional<std::string>& /*working_dir*/, Logger& logger,
                               std::shared_ptr<internal::TelemetryAggregator> telemetry)
    : cpu_threads(ThreadsOf(existing_index_config)),
      index_name(index_name),
      index_key(index_key),
      logger(&logger),
      telemetry(std::move(telemetry)) {
  const internal::ThreadCountScope threads(cpu_threads);
  internal::ErrorReporterGuard guard;
  try {
    index_client = std::make_unique<ombrix_encrypted_index::Client>(existing_index_config, logger);
    // Read with the counter map when the core opened the index, before the configuration.
    settled_record_ = index_client->training_record_read_with_map();
    DeserializeStoredIndexClass(index_client->LoadIndexConfig());
    // The creator's first upsert stores the dimension before the payload size it implies; one
    // that is loaded in between (or after the creator stopped there) stores that size itself.
    if (!is_trained && index_client->payload_size() == 0 && Config().dimension() != 0) SyncPayloadSize();
    // For a trained index, the core's vocabulary must match n_lists. For example, with n_lists
    // 1024 and a stored vocabulary of 1, it logs "from 1 to 1024" and resizes the core.
    if (is_trained) {
      const uint64_t n_lists = index_config->n_lists();
      const auto vocab_size = static_cast<int64_t>(index_client->vocab_size());
      // Both sides are compared as int64_t, so a very large vocab_size does not wrap around.
      if (static_cast<int64_t>(n_lists) != vocab_size) {
        logger.info("Index is trained, synchronizing vocabulary size from " + std::to_string(vocab_size) +
                    " to " + std::to_string(n_lists));
        index_client->ResizeVocabulary(n_lists);
      }
    }
  } catch (const std::exception& e) {
    internal::ReportFailure(*this->logger, this->telemetry.get(), "EncryptedIndex", &e);
    throw;
  } catch (...) {
    internal::ReportFailure(*this->logger, this->telemetry.get(), "EncryptedIndex", nullptr);
    throw;
  }
}

// A null client gives cpu_threads 0, which keeps the caller's own thread count. With no
// configuration, Config throws the not-connected error, and with no telemetry, CountUsage counts
// nothing.
EncryptedIndex::EncryptedIndex(std::unique_ptr<ombrix_encrypted_index::Client> index_client,
                               internal::QuantizerModels quantizer_models, Logger& logger)
    : cpu_threads(index_client ? index_client->cpu_threads() : 0),
      quantizer_models(std::move(quantizer_models)),
      index_client(std::move(index_client)),
      logger(&logger) {}

EncryptedIndex::~EncryptedIndex() = default;

// Has no failure reporting; a not-connected error from ConnectedClient reaches the caller
// directly.
uint64_t EncryptedIndex::NumVectors() {
  const internal::ThreadCountScope threads(cpu_threads);
  logger->info("Getting number of vectors");
  return ConnectedClient().num_vectors();
}

bool EncryptedIndex::IsTrained() {
  const internal::ThreadCountScope threads(cpu_threads);
  // Picks up any change stored by another process first, so the returned flag can be one that was
  // just adopted.
  CheckAndReloadQuantizers();
  return is_trained;
}

std::vector<std::string> EncryptedIndex::ListIDs() {
  const internal::ThreadCountScope threads(cpu_threads);
  internal::ErrorReporterGuard guard;
  try {
    logger->info("Listing all item IDs");
    ombrix_encrypted_index::Client& client = ConnectedClient();
    // An empty index returns without reading records and without counting a GET.
    if (client.num_vectors() == 0) {
      logger->info("No items in index, returning empty list");
      return {};
    }
    std::vector<std::string> ids;
    // Only the ids of the retrieved embeddings are kept. The read is retried if a re-layout starts
    // or ends during it.
    ReadOutsideRelayout([&] { ids = client.RetrieveAllEmbeddings().item_ids; });
    CountUsage(internal::TelemetryAggregator::OperationType::GET, ids.size());
    return ids;
  } catch (const std::exception& e) {
    internal::ReportFailure(*logger, telemetry.get(), "ListIDs", &e);
    throw;
  } catch (...) {
    internal::ReportFailure(*logger, telemetry.get(), "ListIDs", nullptr);
    throw;
  }
}

void EncryptedIndex::Delete(const std::vector<std::string>& ids) {
  const internal::ThreadCountScope threads(cpu_threads);
  internal::ErrorReporterGuard guard;
  try {
    logger->info("Deleting item");
    ombrix_encrypted_index::Client& client = ConnectedClient();
    CheckAndReloadQuantizers();
    // "removed" names what an error may report as done when the retries around a re-layout give
    // up.
    RunOutsideRelayout([&] { client.RemoveItems(ids); }, "removed");
    CountUsage(internal::TelemetryAggregator::OperationType::DELETE, ids.size());
    // Runs after the deletion is counted, because a reclaim failure is logged rather than raised.
    ReclaimDeadEntriesIfDue();
  } catch (const std::exception& e) {
    internal::ReportFailure(*logger, telemetry.get(), "Delete", &e);
    throw;
  } catch (...) {
    internal::ReportFailure(*logger, telemetry.get(), "Delete", nullptr);
    throw;
  }
}

// ConnectedClient is called first, so an index that is not connected throws before any state is
// cleared.
void EncryptedIndex::DeleteIndex() {
  const internal::ThreadCountScope threads(cpu_threads);
  logger->info("Deleting Index");
  ConnectedClient().DeleteIndex(true);
  // These resets run only after the core's deletion returned, so a failed deletion leaves every
  // field as it was.
  index_client.reset();
  memory_name_claim.reset();
  is_trained = false;
  index_name.clear();
  index_config.reset();
  index_key.fill(0);
  quantizer_models = internal::QuantizerModels();
}

void EncryptedIndex::CountUsage(internal::TelemetryAggregator::OperationType operation, uint64_t count) {
  // Counts are capped to fit an int; for example, 3,000,000,000 is counted as 2,147,483,647.
  if (telemetry) telemetry->AddEvent(operation, static_cast<int>(std::min<uint64_t>(count, INT32_MAX)));
}

const IndexConfig& EncryptedIndex::Config() const {
  if (!index_config) ThrowNotConnected();
  return *index_config;
}

ombrix_encrypted_index::Client& EncryptedIndex::ConnectedClient() {
  if (!index_client) ThrowNotConnected();
  return *index_client;
}

NotConnectedError::NotConnectedError()
    : std::invalid_argument(
          "Not connected to any index: the index was deleted or never opened. Use Client.create_index() or "
          "Client.load_index() to open one.") {}

// Logs the error text at CRITICAL before throwing the same error.
void EncryptedIndex::ThrowNotConnected() const {
  NotConnectedError error;
  logger->critical(error.what());
  throw error;
}

std::vector<unsigned int> EncryptedIndex::AllClusters() const {
  // With no coarse quantizer the count is 0; a negative n_clusters is clamped to 0 on the next
  // line. For example, 4 clusters give {0, 1, 2, 3}.
  const int32_t n = quantizer_models.coarse.empty() ? 0 : quantizer_models.coarse.front().n_clusters;
  std::vector<unsigned int> ids(static_cast<std::size_t>(std::max(n, 0)));
  std::iota(ids.begin(), ids.end(), 0u);
  return ids;
}

}  // namespace ombrix
