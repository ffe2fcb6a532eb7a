// Pick-up of what other processes stored for the same index: training state, quantizers, number
// of lists and a dimension learnt from their first upsert. Runs before every upsert and query and
// fails them only when the server gives no answer in time.
#include <optional>
#include <string>

#include "index/config_serialization.h"
#include "index/encrypted_index.h"
#include "index/error_reporter.h"

namespace ombrix {

namespace {

std::string TrainingState(bool trained) { return trained ? "trained" : "untrained"; }

}  // namespace

bool EncryptedIndex::CheckAndReloadQuantizers(bool read_map_ahead, const std::vector<std::string>& summary_fields) {
  map_read_ahead_ = false;
  if (!index_client || !index_client->config_items_kept()) return false;
  try {
    // A trained configuration (codebooks included), and an untrained one once its dimension is
    // stored, change only in a training, which changes the training record before it stores the
    // configuration and again afterwards (a first record where none was stored): while the record
    // read before the configuration was last read, idle or computing then, is still the one stored
    // (or still none), so is the configuration. A trainer (or a reclaim of dead entries) moves the
    // record on to the re-layout phase, by compare-and-set, before it stores the configuration,
    // whether or not its lease ran out: a record left computing by one that died stands for the
    // configuration until another process takes the lease. Under a re-layout's record the
    // configuration is read at every pick-up: its writer may store it and die before the record
    // moves on.
    std::optional<std::vector<uint8_t>> record_before;
    if (is_trained || (index_config && index_config->dimension() != 0)) {
      const ombrix_encrypted_index::TrainingRecord record =
          read_map_ahead ? index_client->LoadMapWithTrainingRecord(summary_fields) : index_client->LoadTrainingRecord();
      // No record at all is taken as unchanged only by an untrained index, which no training has
      // changed yet.
      if (record.stored == config_read_under_record_ && (!record.stored.empty() || !is_trained)) {
        map_read_ahead_ = read_map_ahead;
        return false;
      }
      if (record.phase != ombrix_encrypted_index::TrainingRecord::Phase::kRelaying) record_before = record.stored;
    }
    config_read_under_record_.reset();
    const std::vector<unsigned char> bytes = index_client->LoadIndexConfig();
    if (bytes.empty()) {
      logger->debug("No stored config found, skipping quantizer check");
      return false;
    }
    const config::OVSConfig* stored = internal::VerifiedOVSConfig(bytes);
    if (stored == nullptr) {
      logger->error("Invalid stored config buffer");
      return false;
    }
    const bool stored_trained = stored->is_trained();
    const uint32_t stored_version = stored->quantizer_version();
    // Taken as current from now on once this object holds what it read (it returns below with it);
    // an untrained one only with its dimension, which a first upsert stores without a training.
    if (stored_trained || (stored->index_config() != nullptr && stored->index_config()->dimension() != 0)) {
      config_read_under_record_ = std::move(record_before);
    }

    if (stored_trained != is_trained) {
      logger->info("Training status changed. Local: " + TrainingState(is_trained) + ", Stored: " +
                   TrainingState(stored_trained) + ". Reloading config...");
      DeserializeIndexClass(bytes);
      if (stored_trained) ResizeVocabularyToLists();
      SyncPayloadSize();
      logger->info("Successfully synced training status and quantizers");
      return true;
    }
    if (!is_trained) return AdoptStoredDimension(*stored);

    // The core's number of clusters against the stored number of lists, when one is stored.
    const int64_t vocab_size = index_client->vocab_size();
    const std::optional<uint64_t> stored_lists =
        stored->index_config() == nullptr
            ? std::nullopt
            : std::optional<uint64_t>(internal::DeserializeIndexConfig(stored->index_config())->n_lists());
    const bool vocab_mismatch = stored_lists && static_cast<uint64_t>(vocab_size) != *stored_lists;
    const auto log_vocab_mismatch = [&] {
      logger->info("Vocabulary size mismatch detected. Current: " + std::to_string(vocab_size) +
                   ", Expected: " + std::to_string(*stored_lists));
    };
    if (stored_version == quantizer_version) {
      if (!vocab_mismatch) return false;
      log_vocab_mismatch();
    } else {
      logger->info("Quantizer version mismatch detected. Current: " + std::to_string(quantizer_version) +
                   ", Stored: " + std::to_string(stored_version));
      if (vocab_mismatch) log_vocab_mismatch();
      logger->info("Reloading quantizers due to version change...");
      DeserializeIndexClass(bytes);
    }
    if (is_trained) ResizeVocabularyToLists();
    SyncPayloadSize();
    logger->info("Successfully reloaded quantizers with version " + std::to_string(quantizer_version));
    return true;
  } catch (const ombrix_encrypted_index::BackendTimeoutError&) {
    config_read_under_record_.reset();
    throw;
  } catch (const std::exception& e) {
    config_read_under_record_.reset();  // what was read may be held only in part
    logger->error(std::string("Failed to check/reload quantizers: ") + e.what());
    return false;
  }
}

bool EncryptedIndex::AdoptStoredDimension(const config::OVSConfig& stored) {
  const config::IndexConfig* stored_config = stored.index_config();
  if (Config().dimension() != 0 || stored_config == nullptr || stored_config->dimension() == 0) {
    logger->debug("Index is not trained, skipping quantizer version check");
    return false;
  }
  index_config->dimension_ = stored_config->dimension();
  logger->info("Adopted the stored vector dimension: " + std::to_string(index_config->dimension()));
  SyncPayloadSize();
  return true;
}

uint32_t EncryptedIndex::GetStoredQuantizerVersion() {
  internal::ErrorReporterGuard guard;
  try {
    return ReadStoredQuantizerVersion(ConnectedClient());
  } catch (const std::exception& e) {
    internal::ReportFailure(*logger, telemetry.get(), "GetStoredQuantizerVersion", &e);
    throw;
  } catch (...) {
    internal::ReportFailure(*logger, telemetry.get(), "GetStoredQuantizerVersion", nullptr);
    throw;
  }
}

uint32_t EncryptedIndex::ReadStoredQuantizerVersion(ombrix_encrypted_index::Client& client) {
  try {
    const std::vector<unsigned char> bytes = client.LoadIndexConfig();
    if (bytes.empty()) {
      logger->warning("No stored config found, returning version 0");
      return 0;
    }
    const config::OVSConfig* stored = internal::VerifiedOVSConfig(bytes);
    if (stored == nullptr) {
      logger->error("Invalid stored config buffer");
      return quantizer_version;
    }
    return stored->quantizer_version();
  } catch (const ombrix_encrypted_index::BackendTimeoutError&) {
    throw;
  } catch (const std::exception& e) {
    logger->warning(std::string("Failed to get stored quantizer version: ") + e.what());
    return quantizer_version;
  }
}

uint64_t EncryptedIndex::NextPayloadWidth() const {
  const IndexConfig& current = Config();
  if (!is_trained) return current.dimension() * 4;
  switch (current.index_type) {
    case IndexType::IVF:
      return 0;
    case IndexType::IVFPQ:
      return current.pq_dim() * 4;
    default:
      return current.dimension() * 4;
  }
}

void EncryptedIndex::SyncPayloadSize() {
  const uint64_t width = NextPayloadWidth();
  if (index_client->payload_size() == width) return;
  index_client->payload_size(width);
  logger->info("Updated payload size to: " + std::to_string(width));
}

void EncryptedIndex::ResizeVocabularyToLists() {
  const uint64_t n_lists = Config().n_lists();
  index_client->ResizeVocabulary(n_lists);
  logger->info("Resized vocabulary to match n_lists: " + std::to_string(n_lists));
}

}  // namespace ombrix
