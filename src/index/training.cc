// Training: quantizers learnt from every stored vector, the items laid out anew under them, and
// the trained configuration stored last. Training holds the index's training record under a lease
// (training_lease.cc): other trainers are refused, and before the first record is rewritten the
// new configuration is stored as pending and the record moves to the re-layout phase, in which
// readers and writers wait. The layout replacement is refused when the counter map moved since
// training read it (items stored or removed meanwhile), which are then read and the layout tried
// again. A failure after it (a server that stalled, say) puts the old layout back, or, once the new
// one is whole, stores its configuration; either is tried again while the lease runs, and when
// neither can be done the trainer disowns the re-layout and leaves it as a dead trainer would. A
// trainer that dies in the re-layout phase leaves the pending configuration, with which the next
// process that finds its lease run out finishes the re-layout. The same re-layout under unchanged
// quantizers reclaims dead entries (dead_entries.cc). A trainer writes nothing (neither the pending configuration nor the old
// layout back after a failure) into an index that is gone, and reports it gone. Its caller may stop
// a training while it computes its quantizers (core/interruption.h), which changes nothing that
// readers see; once the re-layout begins it runs to its end.
#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/interruption.h"
#include "index/admissible_input.h"
#include "index/compute_steps.h"
#include "index/encrypted_index.h"
#include "core/thread_count.h"
#include "index/guarded_operation.h"
#include "index/training_fault.h"

namespace ombrix {

namespace internal {
std::function<void(const std::string& step)> training_fault_for_testing;
}  // namespace internal

namespace {

using ombrix_encrypted_index::OmbrixQuantizedVector;

constexpr uint64_t kMinTrainingVectors = 10000;
constexpr uint64_t kVectorsPerList = 1000;
// Stored vectors turned back into floats at a time when they are laid out anew.
constexpr uint64_t kQuantizeSliceRows = 8192;
// Layout replacements refused because other processes stored or removed items meanwhile (only
// those that passed the record check before the re-layout phase began can).
constexpr int kLayoutAttempts = 10;
// Before the re-layout reads the counter map: removers of other clients that checked the record
// just before the phase changed finish their removals. Writers need not: their writes land only
// while the record they checked stands (Client::WrittenInCheckedLayout), but for records in a data
// store of another backend location, and on PostgreSQL beside the first training, whose record
// was absent, which no lock can hold.
constexpr auto kWritersGrace = std::chrono::milliseconds(500);
constexpr const char* kRelaidElsewhere =
    "The index was re-clustered by another process while this one trained (its training lease was taken over)";

[[noreturn]] void LogAndThrowInvalid(Logger& logger, const std::string& message) {
  logger.error(message);
  throw std::invalid_argument(message);
}

void ReachStep(const std::string& step) {
  if (internal::training_fault_for_testing) internal::training_fault_for_testing(step);
}

// The largest power of two not above rows / 1000; 0 below 1000 rows.
uint64_t ListsFor(uint64_t rows) { return std::bit_floor(rows / kVectorsPerList); }

// Refuses a training that the index's type or settings rule out.
void RefuseUntrainable(bool is_trained, const IndexConfig& config, Logger& logger) {
  if (is_trained && config.index_type != IndexType::IVFFLAT) {
    const std::string message = "IVF and IVFPQ indexes can only be trained once. Retraining is not supported.";
    logger.error(message);
    throw std::runtime_error(message);
  }
  if (const auto problem = internal::ProductQuantizationProblem(config, config.dimension())) {
    LogAndThrowInvalid(logger, *problem);
  }
}

// Refuses tuning arguments that no training can run with: batches of no vectors, no iteration, a
// tolerance that is NaN, infinite or negative.
void RefuseTrainingSettings(const TrainingConfig& training, Logger& logger) {
  if (training.batch_size == 0) LogAndThrowInvalid(logger, "batch_size must be at least 1; got 0.");
  if (training.max_iters == 0) LogAndThrowInvalid(logger, "max_iters must be at least 1; got 0.");
  if (!std::isfinite(training.tolerance) || training.tolerance < 0.0) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", training.tolerance);
    LogAndThrowInvalid(logger, std::string("tolerance must be a finite number of 0 or more; got ") + shown + ".");
  }
}

// Payload rows [first, first + count) of the items as float rows in `vectors`, whose storage is
// reused when it is large enough.
void CopyVectors(const OmbrixQuantizedVector& items, uint64_t first, uint64_t count, Array2D<float>& vectors) {
  vectors.rows = count;
  vectors.cols = items.payloads.cols / sizeof(float);
  vectors.data.resize(count * vectors.cols);
  if (!vectors.data.empty()) std::memcpy(vectors.data.data(), items.payloads.row(first), count * items.payloads.cols);
}

Array2D<float> VectorsOf(const OmbrixQuantizedVector& items) {
  Array2D<float> vectors;
  CopyVectors(items, 0, items.payloads.rows, vectors);
  return vectors;
}

// With `lend`, the owner's payloads are the borrower's for as long as this lives and go back when
// it ends, by an exception too: an IVF-Flat re-layout stores the items' vectors as they are, and a
// copy of every vector beside them would hold the data set twice.
class LentPayloads {
 public:
  LentPayloads(OmbrixQuantizedVector& owner, OmbrixQuantizedVector& borrower, bool lend)
      : owner_(lend ? &owner : nullptr), borrower_(borrower) {
    if (owner_ != nullptr) borrower_.payloads = std::move(owner_->payloads);
  }
  LentPayloads(const LentPayloads&) = delete;
  LentPayloads& operator=(const LentPayloads&) = delete;
  ~LentPayloads() {
    if (owner_ != nullptr) owner_->payloads = std::move(borrower_.payloads);
  }

 private:
  OmbrixQuantizedVector* owner_;
  OmbrixQuantizedVector& borrower_;
};

// While it lives, the versions of the records `client` writes go to `versions`.
class VersionsTracked {
 public:
  VersionsTracked(ombrix_encrypted_index::Client& client, std::unordered_set<uint64_t>& versions) : client_(client) {
    client_.set_written_versions(&versions);
  }
  VersionsTracked(const VersionsTracked&) = delete;
  VersionsTracked& operator=(const VersionsTracked&) = delete;
  ~VersionsTracked() { client_.set_written_versions(nullptr); }

 private:
  ombrix_encrypted_index::Client& client_;
};

}  // namespace

void EncryptedIndex::TrainIndex(const TrainingConfig& training) {
  const internal::ThreadCountScope threads(cpu_threads);
  internal::RunGuarded(*logger, telemetry.get(), "TrainIndex", [&] {
    logger->info("TrainIndex");
    RefuseTrainingSettings(training, *logger);
    ConnectedClient();
    // What other processes trained before counts: this object may have been opened before.
    CheckAndReloadQuantizers();
    // A training refused here leaves the training record alone, which readers elsewhere watch.
    RefuseUntrainable(is_trained, *index_config, *logger);
    ombrix_encrypted_index::TrainingRecord lease = AcquireTrainingLease();
    const uint32_t generation = lease.generation;
    try {
      // And what another training stored between that pick-up and the lease.
      CheckAndReloadQuantizers();
      index_client->ExpectLayoutGeneration(generation);
      RefuseUntrainable(is_trained, *index_config, *logger);
      if (is_trained) logger->info("Retraining IVFFLAT index...");
      TrainAndRelayout(training, lease);
    } catch (...) {
      index_client->set_write_progress({});
      if (lease.holder == index_client->holder_id()) GiveUpTrainingLease(lease, generation);
      throw;
    }
    index_client->set_write_progress({});
    if (lease.holder == index_client->holder_id()) ReleaseTrainingLease(lease, generation);
    // This object's view is the layout it left: its next read need not run twice.
    settled_record_ = lease.stored;
    // The items and their new layout are freed: their pages go back too.
    malloc_trim(0);
  });
}

void EncryptedIndex::TrainAndRelayout(const TrainingConfig& training, ombrix_encrypted_index::TrainingRecord& lease) {
  ombrix_encrypted_index::Client& client = *index_client;
  // The counts and map version that the new layout must still find when it is stored.
  const uint64_t stored = client.num_vectors();
  if (stored < kMinTrainingVectors) {
    const std::string message =
        "Not enough vectors to train. At least " + std::to_string(kMinTrainingVectors) + " vectors are required.";
    logger->warning(message);
    throw std::invalid_argument(message + " The index holds " + std::to_string(stored) + ".");
  }
  std::vector<uint32_t> counts = client.get_counter_map();
  uint64_t read_version = client.counter_map_version_read();
  logger->info("Retrieving embeddings from the encrypted index for training...");
  // Taken over from the core's per-thread result, which would otherwise keep a second copy of every
  // stored vector for as long as this thread lives.
  OmbrixQuantizedVector items = std::exchange(client.RetrieveAllEmbeddings(), OmbrixQuantizedVector{});
  // Reading every record takes a while on a large index: the lease starts afresh for the work ahead.
  RenewTrainingLease(lease, ombrix_encrypted_index::TrainingRecord::Phase::kTraining);
  // The read's sealed copy of every record is freed by now, but stays resident in the allocator's
  // arenas unless handed back, beside the copies training is about to make.
  malloc_trim(0);
  const uint64_t rows = items.item_ids.size();
  uint64_t n_lists = training.n_lists;
  if (n_lists == 0) {
    n_lists = ListsFor(rows);
    logger->info("Calculated n_lists: " + std::to_string(n_lists) + " for " + std::to_string(rows) + " vectors");
    if (n_lists == 0) {
      LogAndThrowInvalid(*logger, "Cannot choose n_lists: only " + std::to_string(rows) +
                                      " stored items could be read, at least " + std::to_string(kVectorsPerList) +
                                      " are needed.");
    }
  }
  if (stored < 2 * n_lists) {
    LogAndThrowInvalid(*logger,
                       "Number of embeddings is less than the 2 * n_lists. Please ingest more data before training.");
  }
  const uint64_t dimension = index_config->dimension();
  if (items.payloads.cols != dimension * 4) {
    const std::string message = "Stored payloads of " + std::to_string(items.payloads.cols) +
                                " bytes do not hold vectors of dimension " + std::to_string(dimension);
    logger->error(message);
    throw std::runtime_error(message);
  }

  const LayoutState earlier = CurrentLayoutState();
  try {
    index_config->n_lists(n_lists);
    logger->info("Training quantizers...");
    ComputeUnderLease(lease, ombrix_encrypted_index::TrainingRecord::Phase::kTraining, [&] {
      ReachStep("computing");
      Array2D<float> data = VectorsOf(items);
      TrainQuantizers(data, training);
    });
    // The last point at which a training can stop and leave nothing changed for readers.
    StopIfInterrupted();
  } catch (...) {
    PutBackLayoutState(earlier);
    throw;
  }
  RelayoutStoredItems(items, counts, read_version, earlier, lease);
  logger->info("TrainIndex completed successfully");
}

EncryptedIndex::LayoutState EncryptedIndex::CurrentLayoutState() const {
  return {quantizer_models, index_config->n_lists(), is_trained, quantizer_version,
          static_cast<uint64_t>(index_client->vocab_size()), index_client->payload_size()};
}

void EncryptedIndex::PutBackLayoutState(const LayoutState& state) {
  quantizer_models = state.models;
  index_config->n_lists(state.lists);
  is_trained = state.trained;
  quantizer_version = state.version;
}

void EncryptedIndex::RelayoutStoredItems(OmbrixQuantizedVector& items, std::vector<uint32_t> counts,
                                         uint64_t read_version, const LayoutState& earlier,
                                         ombrix_encrypted_index::TrainingRecord& lease) {
  ombrix_encrypted_index::Client& client = *index_client;
  // From the first layout replacement on, the stored layout may be in part the new one; from
  // publishing on, the new one is whole and its configuration may be stored.
  bool touched = false;
  bool publishing = false;
  // The versions of the records this re-layout wrote (landed or not), told from those others wrote.
  std::unordered_set<uint64_t> written;
  try {
    const InterruptionCheck relayout_runs_to_its_end({});
    ++quantizer_version;
    logger->info("Incremented quantizer version to " + std::to_string(quantizer_version));
    is_trained = true;
    ReachStep("trained");
    // From here on a process that finds this trainer gone finishes the layout with these models.
    client.StorePendingConfig(SerializeIndexClass());
    RenewTrainingLease(lease, ombrix_encrypted_index::TrainingRecord::Phase::kRelaying);
    bool first_batch = true;
    client.set_write_progress([&] {
      if (!std::exchange(first_batch, false)) ReachStep("batch written");
      RenewTrainingLease(lease, ombrix_encrypted_index::TrainingRecord::Phase::kRelaying);
    });
    ReachStep("relaying");
    if (client.index_store_shared()) std::this_thread::sleep_for(kWritersGrace);
    logger->info("Laying the stored items out anew...");
    {
      const VersionsTracked tracked(client, written);
      std::vector<std::string> changed;
      for (int attempt = 1;; ++attempt) {
        // Still this trainer's: a map that moved under a lease taken over is another's layout.
        RenewTrainingLease(lease, ombrix_encrypted_index::TrainingRecord::Phase::kRelaying);
        client.num_vectors();
        if (client.get_counter_map().size() != static_cast<uint64_t>(client.vocab_size())) {
          logger->error(kRelaidElsewhere);
          throw TrainingLeaseLostError(kRelaidElsewhere);
        }
        if (client.counter_map_version_read() != read_version) {
          logger->info("Detected changes in counter map. Identifying modified centroids...");
          ProcessModifiedCentroids(GetModifiedCentroids(counts, client.get_counter_map()), items);
          DropRemovedItems(items);
          counts = client.get_counter_map();
          read_version = client.counter_map_version_read();
        }
        try {
          const bool vectors_kept = index_config->index_type == IndexType::IVFFLAT || same_quantizers_;
          OmbrixQuantizedVector batch;
          ComputeUnderLease(lease, ombrix_encrypted_index::TrainingRecord::Phase::kRelaying,
                            [&] { batch = QuantizeStoredItems(items, vectors_kept); });
          const LentPayloads lent(items, batch, vectors_kept);
          touched = true;
          changed = StoreQuantized(batch, true);
          break;
        } catch (const ombrix_encrypted_index::LayoutChangedError&) {
          touched = false;  // refused before anything was written
          if (attempt == kLayoutAttempts) throw;
        }
      }
      RelayChangedItems(std::move(changed), &items);
      // Only other clients can store items meanwhile, and only through a shared index store.
      if (client.index_store_shared()) AddLateArrivals(items);
    }
    ReachStep("relaid");
    publishing = true;
    PublishLayout(lease);
  } catch (...) {
    client.set_write_progress({});
    // The new layout is whole: publishing it is finished where possible, never undone.
    if (publishing && RetryWhileLeaseHeld(lease, "Storing the new configuration", [&] { PublishLayout(lease); })) {
      logger->warning("The new configuration was stored after its server answered again");
      return;
    }
    PutBackLayoutState(earlier);
    const bool restored =
        !touched || publishing || RetryWhileLeaseHeld(lease, "Putting the earlier layout back", [&] {
          PutEarlierLayoutBack(items, written, earlier, lease);
        });
    if (!restored || publishing) {
      logger->critical("Laying the items out anew failed and left the layout part-written: once its lease has run "
                       "out, the next process that reads, writes or trains this index finishes it");
      client.DisownLeftRelayout();
      lease.holder = 0;
    }
    throw;
  }
}

void EncryptedIndex::PutEarlierLayoutBack(const OmbrixQuantizedVector& items,
                                          const std::unordered_set<uint64_t>& written, const LayoutState& earlier,
                                          ombrix_encrypted_index::TrainingRecord& lease) {
  ombrix_encrypted_index::Client& client = *index_client;
  client.EnsureIndexPresent();  // nothing is put back into an index that is gone
  RenewTrainingLease(lease, ombrix_encrypted_index::TrainingRecord::Phase::kRelaying);
  client.set_write_progress([&] { RenewTrainingLease(lease, ombrix_encrypted_index::TrainingRecord::Phase::kRelaying); });
  try {
    // The map as it stands: the new layout's where its store landed unanswered.
    client.num_vectors();
    // Every record as it stands, those other processes stored after training read the index among
    // them: what the re-layout read may be older than what is stored now.
    OmbrixQuantizedVector batch;
    for (auto& [width, read] : client.RetrieveAllEmbeddingsByWidth()) {
      AppendBatch(EarlierLayoutOf(std::move(read), items, written, earlier), batch);
    }
    std::vector<std::string> changed = client.ReplaceLayout(batch, earlier.clusters, earlier.payload);
    if (earlier.trained) ReplaceMetadataSummaries(batch.metadata, batch.input_tokens);
    batch = OmbrixQuantizedVector();
    RewriteChangedItems(std::move(changed), [&](OmbrixQuantizedVector now) {
      return EarlierLayoutOf(std::move(now), items, written, earlier);
    });
  } catch (...) {
    client.set_write_progress({});
    throw;
  }
  client.set_write_progress({});
}

OmbrixQuantizedVector EncryptedIndex::EarlierLayoutOf(OmbrixQuantizedVector read, const OmbrixQuantizedVector& snapshot,
                                                      const std::unordered_set<uint64_t>& written,
                                                      const LayoutState& earlier) {
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < snapshot.item_ids.size(); ++i) position.emplace(snapshot.item_ids[i], i);
  OmbrixQuantizedVector kept, rows;
  std::vector<uint8_t> kept_bytes, row_bytes;
  const uint64_t width = earlier.payload;
  for (size_t r = 0; r < read.item_ids.size(); ++r) {
    const auto found = position.find(read.item_ids[r]);
    const bool relaid = written.count(read.record_versions[r]) != 0;
    if (relaid ? found == position.end() || snapshot.payloads.cols != width : read.payloads.cols != width) {
      const std::string message = "A stored record of " + std::to_string(read.payloads.cols) +
                                  " bytes of payload fits no layout that it can be put back in";
      logger->error(message);
      throw std::runtime_error(message);
    }
    // Written by the re-layout from the snapshot: its entry goes back. Written by another process:
    // the record as it stands.
    const OmbrixQuantizedVector& from = relaid ? snapshot : read;
    const size_t i = relaid ? found->second : r;
    OmbrixQuantizedVector& to = relaid ? rows : kept;
    to.item_ids.push_back(from.item_ids[i]);
    to.input_tokens.push_back(from.input_tokens[i]);
    to.metadata.push_back(from.metadata.empty() ? std::string() : from.metadata[i]);
    to.record_versions.push_back(read.record_versions[r]);
    if (width != 0) {
      std::vector<uint8_t>& bytes = relaid ? row_bytes : kept_bytes;
      bytes.insert(bytes.end(), from.payloads.row(i), from.payloads.row(i) + width);
    }
  }
  if (width != 0) {
    rows.payloads = Array2D<uint8_t>(std::move(row_bytes), width);
    kept.payloads = Array2D<uint8_t>(std::move(kept_bytes), width);
  }
  // Records as they stand go to their clusters under the earlier quantizers.
  if (!same_quantizers_ && !kept.item_ids.empty()) {
    if (earlier.trained) {
      kept = QuantizeStoredItems(kept);  // IVF-Flat, the one type trained again: clusters of its vectors
    } else {
      kept.input_tokens.assign(kept.item_ids.size(), 0);
    }
  }
  AppendBatch(rows, kept);
  return kept;
}

void EncryptedIndex::PublishLayout(ombrix_encrypted_index::TrainingRecord& lease) {
  ombrix_encrypted_index::Client& client = *index_client;
  const std::vector<uint8_t> config = SerializeIndexClass();
  // Stored already when an earlier store of it landed unanswered.
  if (!client.SwapIndexConfig(config) && !(client.config_items_kept() && client.LoadIndexConfig() == config)) {
    const std::string message = "The stored index configuration was replaced by another process during training";
    logger->error(message);
    throw std::runtime_error(message);
  }
  // Entries cached by readers while the layout was being written are dropped at their next read.
  client.RaiseRemovalEpoch();
  ReleaseTrainingLease(lease, quantizer_version);
}

void EncryptedIndex::CompleteRelayout(ombrix_encrypted_index::TrainingRecord& lease) {
  ombrix_encrypted_index::Client& client = *index_client;
  client.LoadIndexConfig();  // the item the configuration is compare-and-set against
  const uint64_t new_width = NextPayloadWidth();
  const uint64_t vector_width = index_config->dimension() * 4;
  for (int attempt = 1;; ++attempt) {
    client.num_vectors();
    // Records the dead trainer rewrote carry the new payload width; the others still hold vectors.
    std::map<uint64_t, OmbrixQuantizedVector> by_width = client.RetrieveAllEmbeddingsByWidth();
    OmbrixQuantizedVector batch;
    if (by_width.count(vector_width) != 0) {
      const OmbrixQuantizedVector& raw = by_width[vector_width];
      ComputeUnderLease(lease, ombrix_encrypted_index::TrainingRecord::Phase::kRelaying,
                        [&] { batch = QuantizeStoredItems(raw); });
      by_width.erase(vector_width);
    }
    for (auto& [width, rewritten] : by_width) {
      if (width != new_width) {
        const std::string message = "Stored records of " + std::to_string(width) + " bytes of payload fit neither " +
                                    "layout (" + std::to_string(vector_width) + " or " + std::to_string(new_width) + ")";
        logger->error(message);
        throw std::runtime_error(message);
      }
      AppendBatch(rewritten, batch);
    }
    try {
      RelayChangedItems(StoreQuantized(batch, true), nullptr);
      break;
    } catch (const ombrix_encrypted_index::LayoutChangedError&) {
      if (attempt == kLayoutAttempts) throw;
    }
  }
  PublishLayout(lease);
  logger->info("Finished the re-clustering left unfinished");
}

OmbrixQuantizedVector EncryptedIndex::QuantizeStoredItems(const OmbrixQuantizedVector& items, bool vectors_lent) {
  if (same_quantizers_) {
    OmbrixQuantizedVector batch;
    batch.input_tokens = items.input_tokens;
    batch.item_ids = items.item_ids;
    batch.metadata = items.metadata;
    batch.record_versions = items.record_versions;
    if (!vectors_lent) batch.payloads = items.payloads;
    return batch;
  }
  logger->info("IngestTrained ");
  const internal::UpsertSteps steps = UpsertStepsAnnounced();
  const uint64_t rows = items.payloads.rows;
  // IVF-Flat payloads are the vectors themselves: they are copied once, whole, and only their
  // clusters are new.
  const bool vectors_kept = index_config->index_type == IndexType::IVFFLAT;
  OmbrixQuantizedVector batch;
  batch.input_tokens.reserve(rows);
  Array2D<float> slice;
  for (uint64_t first = 0; first < rows; first += kQuantizeSliceRows) {
    CopyVectors(items, first, std::min(kQuantizeSliceRows, rows - first), slice);
    if (vectors_kept) {
      const Array2D<unsigned int> clusters = steps.quantize(slice, quantizer_models.coarse, index_config->metric);
      batch.input_tokens.insert(batch.input_tokens.end(), clusters.data.begin(), clusters.data.end());
      continue;
    }
    AppendQuantized(steps, slice, batch);
    if (first == 0) batch.payloads.data.reserve(rows * batch.payloads.cols);
  }
  if (vectors_kept && !vectors_lent) batch.payloads = items.payloads;
  if (batch.input_tokens.size() != items.item_ids.size()) {
    LogAndThrowInvalid(*logger, "Mismatch between the number of quantized embeddings and IDs.");
  }
  batch.item_ids = items.item_ids;
  batch.metadata = items.metadata;
  batch.record_versions = items.record_versions;
  return batch;
}

void EncryptedIndex::RelayChangedItems(std::vector<std::string> changed, OmbrixQuantizedVector* snapshot) {
  RewriteChangedItems(std::move(changed), [&](OmbrixQuantizedVector now) {
    CheckStoredVectors(now, "Items stored again during training");
    if (snapshot != nullptr) RefreshSnapshot(now, *snapshot);
    return QuantizeStoredItems(now);
  });
}

void EncryptedIndex::RewriteChangedItems(std::vector<std::string> changed,
                                         const std::function<OmbrixQuantizedVector(OmbrixQuantizedVector)>& lay_out) {
  for (int attempt = 1; !changed.empty(); ++attempt) {
    if (attempt > kLayoutAttempts) {
      const std::string message = "Items kept being rewritten by other processes while the index was laid out anew";
      logger->error(message);
      throw std::runtime_error(message);
    }
    // Stored again (or removed) by another process since they were read: laid out as they now stand.
    OmbrixQuantizedVector now = index_client->RetrieveRecords(changed);
    if (now.item_ids.empty()) return;
    logger->info("Laying out " + std::to_string(now.item_ids.size()) + " items stored again during the re-layout");
    OmbrixQuantizedVector batch = lay_out(std::move(now));
    changed = index_client->AddStoredItems(batch);
    StoreBatchMetadata(batch, false);
  }
}

void EncryptedIndex::CheckStoredVectors(const OmbrixQuantizedVector& read, const std::string& what) const {
  // Laid out under the same quantizers, records keep the payloads they hold.
  const uint64_t width = same_quantizers_ ? index_client->payload_size() : index_config->dimension() * 4;
  if (read.payloads.cols == width) return;
  const std::string message = what + " carry payloads of " + std::to_string(read.payloads.cols) + " bytes instead of " +
                              std::to_string(width);
  logger->error(message);
  throw std::runtime_error(message);
}

void EncryptedIndex::RefreshSnapshot(const OmbrixQuantizedVector& read, OmbrixQuantizedVector& snapshot) {
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < snapshot.item_ids.size(); ++i) position.emplace(snapshot.item_ids[i], i);
  const uint64_t width = snapshot.payloads.cols;
  for (size_t r = 0; r < read.item_ids.size(); ++r) {
    const auto found = position.find(read.item_ids[r]);
    if (found == position.end() || read.payloads.cols != width) continue;
    const size_t i = found->second;
    snapshot.input_tokens[i] = read.input_tokens[r];
    if (width != 0) std::copy_n(read.payloads.row(r), width, snapshot.payloads.row(i));
    if (!snapshot.metadata.empty()) snapshot.metadata[i] = read.metadata.empty() ? "" : read.metadata[r];
    if (!snapshot.record_versions.empty()) snapshot.record_versions[i] = read.record_versions[r];
  }
}

void EncryptedIndex::DropRemovedItems(OmbrixQuantizedVector& items) {
  const std::vector<bool> stored = index_client->HasRecords(items.item_ids);
  if (std::find(stored.begin(), stored.end(), false) == stored.end()) return;
  OmbrixQuantizedVector kept;
  const uint64_t width = items.payloads.cols;
  std::vector<uint8_t> payload_bytes;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!stored[i]) continue;
    kept.input_tokens.push_back(items.input_tokens[i]);
    kept.item_ids.push_back(std::move(items.item_ids[i]));
    kept.metadata.push_back(items.metadata.empty() ? std::string() : std::move(items.metadata[i]));
    if (!items.record_versions.empty()) kept.record_versions.push_back(items.record_versions[i]);
    payload_bytes.insert(payload_bytes.end(), items.payloads.row(i), items.payloads.row(i) + width);
  }
  logger->info("Leaving out " + std::to_string(items.item_ids.size() - kept.item_ids.size()) +
               " items removed during training");
  if (width != 0) kept.payloads = Array2D<uint8_t>(std::move(payload_bytes), width);
  items = std::move(kept);
}

void EncryptedIndex::AddLateArrivals(OmbrixQuantizedVector& items) {
  OmbrixQuantizedVector late = index_client->RetrieveRecordsOtherThan(items.item_ids);
  if (late.item_ids.empty()) return;
  logger->info("Adding " + std::to_string(late.item_ids.size()) + " items stored during training");
  CheckStoredVectors(late, "Items stored during training");
  OmbrixQuantizedVector batch = QuantizeStoredItems(late);
  std::vector<std::string> changed = index_client->AddStoredItems(batch);
  StoreBatchMetadata(batch, false);

  AppendBatch(late, items);
  RelayChangedItems(std::move(changed), &items);
}

void EncryptedIndex::AppendBatch(const OmbrixQuantizedVector& from, OmbrixQuantizedVector& to) {
  to.item_ids.insert(to.item_ids.end(), from.item_ids.begin(), from.item_ids.end());
  to.input_tokens.insert(to.input_tokens.end(), from.input_tokens.begin(), from.input_tokens.end());
  to.metadata.insert(to.metadata.end(), from.metadata.begin(), from.metadata.end());
  // Versions stay one per item, or none: an item without one is rewritten as it then stands.
  if (!to.record_versions.empty() || !from.record_versions.empty()) {
    to.record_versions.resize(to.item_ids.size() - from.item_ids.size(), 0);
    to.record_versions.insert(to.record_versions.end(), from.record_versions.begin(), from.record_versions.end());
    to.record_versions.resize(to.item_ids.size(), 0);
  }
  if (to.payloads.rows == 0) to.payloads.cols = from.payloads.cols;
  to.payloads.data.insert(to.payloads.data.end(), from.payloads.data.begin(), from.payloads.data.end());
  to.payloads.rows += from.payloads.rows;
}

void EncryptedIndex::TrainQuantizers(Array2D<float>& data, const TrainingConfig& training) {
  logger->info("TrainQuantizers");
  const internal::TrainingSteps steps = internal::ChooseTrainingSteps(gpu_config);
  logger->info(steps.on_gpu ? "Using GPU for training quantization" : "Using CPU for training quantization");
  const IndexConfig& config = *index_config;
  const auto settings = [&](uint64_t subquantizers, uint64_t clusters) {
    internal::QuantizerConfig quantizer;
    quantizer.n_subquantizers = subquantizers;
    quantizer.n_clusters = clusters;
    quantizer.max_iters = training.max_iters;
    quantizer.batch_size = training.batch_size;
    quantizer.tolerance = training.tolerance;
    return quantizer;
  };
  if (config.index_type == IndexType::IVFPQ) {
    internal::QuantizerConfig pq = settings(config.pq_dim(), uint64_t{1} << config.pq_bits());
    if (config.metric == DistanceMetric::Cosine) {
      Array2D<float> unit = internal::UnitRows(data);
      quantizer_models.pq = steps.train(unit, pq, internal::PQMetric(config.metric));
    } else {
      quantizer_models.pq = steps.train(data, pq, config.metric);
    }
  }
  internal::QuantizerConfig coarse = settings(1, config.n_lists());
  quantizer_models.coarse = steps.train(data, coarse, config.metric);
}

std::vector<uint32_t> EncryptedIndex::GetModifiedCentroids(const std::vector<uint32_t>& old_counts,
                                                           const std::vector<uint32_t>& new_counts) {
  std::vector<uint32_t> modified;
  for (uint32_t i = 0; i < new_counts.size(); ++i) {
    if (i >= old_counts.size() || old_counts[i] != new_counts[i]) modified.push_back(i);
  }
  return modified;
}

void EncryptedIndex::ProcessModifiedCentroids(const std::vector<uint32_t>& ids, OmbrixQuantizedVector& items) {
  if (ids.empty()) return;
  logger->info("Processing " + std::to_string(ids.size()) + " modified centroids...");
  std::vector<uint32_t> probed = ids;
  const ombrix_encrypted_index::QueryResult found = index_client->RetrieveNeighbors(probed);
  // Read again by id, with the version of each record: the new layout replaces only that version.
  std::unordered_map<std::string_view, bool> reread_ids;
  std::vector<std::string> reread;
  for (const std::string& id : found.item_ids) {
    if (!id.empty() && reread_ids.emplace(id, true).second) reread.push_back(id);
  }
  const OmbrixQuantizedVector read = index_client->RetrieveRecords(reread);
  logger->info("Processing " + std::to_string(read.item_ids.size()) + " new embeddings from modified centroids...");
  if (!read.item_ids.empty()) CheckStoredVectors(read, "Items stored during training");

  // The read clusters' items replace what the snapshot held of them.
  std::vector<bool> reread_cluster(index_client->vocab_size(), false);
  for (uint32_t id : ids) reread_cluster.at(id) = true;
  OmbrixQuantizedVector merged;
  std::vector<uint8_t> payload_bytes;
  const uint64_t width = items.payloads.cols;
  const auto append = [&](uint32_t cluster, const std::string& id, const uint8_t* payload, const std::string& metadata,
                          uint64_t version) {
    merged.record_versions.push_back(version);
    merged.input_tokens.push_back(cluster);
    merged.item_ids.push_back(id);
    payload_bytes.insert(payload_bytes.end(), payload, payload + width);
    merged.metadata.push_back(metadata);
  };
  for (size_t i = 0; i < items.item_ids.size(); ++i) {
    const uint32_t cluster = items.input_tokens[i];
    if (cluster < reread_cluster.size() && reread_cluster[cluster]) continue;
    if (reread_ids.count(items.item_ids[i]) != 0) continue;
    append(cluster, items.item_ids[i], items.payloads.row(i), items.metadata.empty() ? "" : items.metadata[i],
           items.record_versions.empty() ? 0 : items.record_versions[i]);
  }
  for (size_t r = 0; r < read.item_ids.size(); ++r) {
    append(read.input_tokens[r], read.item_ids[r], read.payloads.row(r), read.metadata.empty() ? "" : read.metadata[r],
           read.record_versions[r]);
  }
  merged.payloads = Array2D<uint8_t>(std::move(payload_bytes), width);
  items = std::move(merged);
}

}  // namespace ombrix
