// The write road of an index: checks of a batch, the dimension learnt from the first batch, and
// the two ingestion routines (untrained: cluster 0 and the raw vector; trained: clusters and
// payloads from the quantizer models).
#include <algorithm>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/interruption.h"
#include "index/admissible_input.h"
#include "index/compute_steps.h"
#include "index/encrypted_index.h"
#include "core/thread_count.h"
#include "index/guarded_operation.h"
#include "index/upsert_fault.h"
#include "metadata/json_document.h"

namespace ombrix {

namespace internal {
std::function<void(const std::string& step)> upsert_fault_for_testing;
}  // namespace internal

namespace {

using ombrix_encrypted_index::OmbrixQuantizedVector;

constexpr const char* kDuplicateIds = "Warning: Duplicate IDs detected. Skipping duplicate IDs.";
// Writes refused because the layout moved under them, each followed by a wait and a pick-up: in
// a row with no new layout picked up between them, and in all (each refusal after the first
// follows a re-layout that another process began or ended while the write ran).
constexpr int kLayoutUnmovedAttempts = 5;
constexpr int kLayoutMovedAttempts = 100;
// Compare-and-set attempts at storing the dimension of an index's first batch.
constexpr int kDimensionAttempts = 100;
// Items stored per slice of an upsert. Each slice is counted, written and summarised as one batch
// before the next begins, so that a call stopped between two (interrupted, or failed) leaves only
// whole items, each counted once.
constexpr size_t kUpsertSliceItems = 10000;

[[noreturn]] void LogAndThrowInvalid(Logger& logger, const std::string& message, const std::string& logged) {
  logger.error(logged);
  throw std::invalid_argument(message);
}

[[noreturn]] void LogAndThrowInvalid(Logger& logger, const std::string& message) {
  LogAndThrowInvalid(logger, message, message);
}

// AddItems, telling the test seam (when set) before the first records are written, and when a
// re-layout met the writes.
void AddItemsTold(ombrix_encrypted_index::Client& client, OmbrixQuantizedVector& batch) {
  if (!internal::upsert_fault_for_testing) {
    client.AddItems(batch);
    return;
  }
  bool told = false, checked = false;
  client.set_write_progress([&] {
    if (!std::exchange(told, true)) internal::upsert_fault_for_testing("writing");
  });
  client.set_layout_checked([&] {
    if (!std::exchange(checked, true)) internal::upsert_fault_for_testing("checked");
  });
  const auto untold = [&] {
    client.set_write_progress({});
    client.set_layout_checked({});
  };
  try {
    client.AddItems(batch);
  } catch (const ombrix_encrypted_index::LayoutMovedError& moved) {
    untold();
    if (moved.after_writes()) internal::upsert_fault_for_testing("refused");
    throw;
  } catch (...) {
    untold();
    throw;
  }
  untold();
}

// Raises a failure of a storing step again as std::runtime_error "<prefix><what><suffix>", logged
// at CRITICAL first (as "<prefix>" and LoggedKindOf with `kind_only`, for a text that may name
// items), a backend that gave no reply in time at ERROR (the server's state, no fault here); a write that gave up stays a WriteGaveUpError, a backend timeout a BackendTimeoutError. A
// message that already starts with the prefix (wrapped and logged by an inner step) keeps its one
// prefix and suffix.
[[noreturn]] void RaisePrefixed(Logger& logger, const std::string& prefix, const std::exception& e,
                                bool kind_only = false, std::string_view suffix = "") {
  std::string what = e.what();
  if (!what.starts_with(prefix)) {
    const bool timed_out = dynamic_cast<const ombrix_encrypted_index::BackendTimeoutError*>(&e) != nullptr;
    logger.log(timed_out ? LogLevel::ERROR : LogLevel::CRITICAL, prefix + (kind_only ? internal::LoggedKindOf(e) : what));
    what = prefix + what + std::string(suffix);
  }
  if (dynamic_cast<const ombrix_encrypted_index::WriteGaveUpError*>(&e) != nullptr) {
    throw ombrix_encrypted_index::WriteGaveUpError(what);
  }
  ombrix_encrypted_index::ThrowReworded(e, what);
}

// Runs a storing step, raising its std::exception again as RaisePrefixed does (logging its type).
template <typename Step>
void Wrapped(Logger& logger, const char* prefix, Step&& step, std::string_view suffix = "") {
  try {
    step();
  } catch (const ombrix_encrypted_index::LayoutMovedError&) {
    throw;  // nothing was stored: the caller picks the new layout up and tries again
  } catch (const std::exception& e) {
    RaisePrefixed(logger, prefix, e, true, suffix);
  }
}

// Said of a failure of the summaries, which are merged once the batch's items are stored.
constexpr std::string_view kItemsStoredNote =
    " The items of this call were stored; the metadata summaries of their clusters were not updated "
    "(an IVF-Flat index rewrites them when trained again; an IVF or IVF-PQ index, which trains only once, gets "
    "them anew when its items are stored into a new index).";

// The rows to keep: the last occurrence of every id, in row order.
std::vector<size_t> LastOccurrences(const std::vector<std::string>& ids) {
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) last[ids[i]] = i;
  std::vector<size_t> rows;
  rows.reserve(last.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (last[ids[i]] == i) rows.push_back(i);
  }
  return rows;
}

// Metadata nested deeper than filters reach, or holding values no filter can compare, would be
// stored, yet the item would never match a filter.
void CheckMetadataTexts(Logger& logger, const std::vector<std::string>& metadata) {
  for (size_t i = 0; i < metadata.size(); ++i) {
    const std::string item = "The metadata of the item at index " + std::to_string(i);
    if (internal::TextNestedDeeperThan(metadata[i], internal::kMaxNestingDepth)) {
      LogAndThrowInvalid(logger, item + " is nested deeper than " + std::to_string(internal::kMaxNestingDepth) +
                                     " levels.");
    }
    if (metadata[i].empty()) continue;
    if (const std::optional<std::string> problem = internal::UnstorableMetadataValue(metadata[i])) {
      // The problem may name a field path: the caller is told, the log is not.
      LogAndThrowInvalid(logger, item + " holds " + *problem + ", which no filter can match.",
                         item + " holds a value that no filter can match.");
    }
  }
}

std::vector<size_t> AllRows(size_t count) {
  std::vector<size_t> rows(count);
  std::iota(rows.begin(), rows.end(), size_t{0});
  return rows;
}

template <typename T>
std::vector<T> Pick(const std::vector<T>& values, const std::vector<size_t>& rows) {
  std::vector<T> picked;
  picked.reserve(rows.size());
  for (size_t r : rows) picked.push_back(values[r]);
  return picked;
}

Array2D<float> PickRows(const Array2D<float>& vectors, const std::vector<size_t>& rows) {
  Array2D<float> picked(rows.size(), vectors.cols);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::copy(vectors.row(rows[i]), vectors.row(rows[i]) + vectors.cols, picked.row(i));
  }
  return picked;
}

}  // namespace

void EncryptedIndex::Upsert(const std::vector<std::string>& ids, Array2D<float>& vectors,
                            const std::vector<std::vector<uint8_t>>& contents,
                            const std::vector<std::string>& metadata) {
  const internal::ThreadCountScope threads(cpu_threads);
  internal::RunGuarded(*logger, telemetry.get(), "Upsert", [&] {
    logger->info("Upserting " + std::to_string(ids.size()) + " items.");
    if (!index_client) ThrowNotConnected();
    const bool duplicates = std::unordered_set<std::string_view>(ids.begin(), ids.end()).size() < ids.size();
    if (duplicates) {
      logger->warning(kDuplicateIds);
    }
    if (ids.size() != vectors.rows) LogAndThrowInvalid(*logger, "Mismatch between the number of vectors and IDs.");
    if (vectors.rows == 0) LogAndThrowInvalid(*logger, "Vectors and IDs cannot be empty.");
    // Judged before the dimension is learnt: a width of 0 would become the index's dimension.
    if (vectors.cols == 0) {
      LogAndThrowInvalid(*logger, "Vectors of width 0 cannot be stored: each vector needs at least one value.");
    }
    if (const auto problem = internal::InadmissibleRow(vectors, "The vector of the item at index")) {
      LogAndThrowInvalid(*logger, *problem);
    }
    CheckMetadataTexts(*logger, metadata);
    // A dimension or a training that another process stored counts before the batch is judged.
    if (CheckAndReloadQuantizers()) {
      logger->info("Config reloaded - training status or quantizer version update detected");
    }
    SettleDimension(vectors.cols);
    if (!contents.empty() && contents.size() != vectors.rows) {
      LogAndThrowInvalid(*logger, "Mismatch between the number of vectors and items.");
    }

    bool slice_stored = false;  // some slice of this call before the one being stored
    const auto ingest = [&](Array2D<float>& rows, const std::vector<std::string>& row_ids,
                            const std::vector<std::vector<uint8_t>>& row_contents,
                            const std::vector<std::string>& row_metadata) {
      const auto write = [&] {
        Wrapped(*logger, "Error ingesting: ", [&] {
          if (is_trained) {
            IngestTrained(rows, row_ids, row_contents, row_metadata, false);
          } else {
            IngestUntrained(rows, row_ids, row_contents, row_metadata);
          }
        });
      };
      RunOutsideRelayout(write, "stored", std::exchange(slice_stored, true));
    };
    // Every row of an id but its last would be stored and counted only to be replaced.
    const std::vector<size_t> rows = duplicates ? LastOccurrences(ids) : AllRows(ids.size());
    if (!duplicates && rows.size() <= kUpsertSliceItems) {
      ingest(vectors, ids, contents, metadata);  // one slice of every row: nothing to pick
    } else {
      std::optional<ombrix_encrypted_index::WriteGaveUpError> gave_up;
      for (size_t begin = 0; begin < rows.size(); begin += kUpsertSliceItems) {
        // No slice is under way here: a call stopped now keeps the slices stored before, whole.
        StopIfInterrupted();
        const std::vector<size_t> slice(rows.begin() + begin,
                                        rows.begin() + std::min(rows.size(), begin + kUpsertSliceItems));
        Array2D<float> picked = PickRows(vectors, slice);
        try {
          ingest(picked, Pick(ids, slice), contents.empty() ? contents : Pick(contents, slice),
                 metadata.size() == ids.size() ? Pick(metadata, slice) : metadata);
        } catch (const ombrix_encrypted_index::WriteGaveUpError& e) {
          // The slice's other items are written; so are those of the slices after it, as in one batch.
          gave_up.emplace(gave_up ? std::string(gave_up->what()) + " " + e.what() : std::string(e.what()));
        }
      }
      if (gave_up) throw *gave_up;
    }
    CountUsage(internal::TelemetryAggregator::OperationType::UPSERT, rows.size());
    ReclaimDeadEntriesIfDue();
  });
}

void EncryptedIndex::SettleDimension(uint64_t cols) {
  IndexConfig& config = *index_config;
  for (int attempt = 1; config.dimension() == 0; ++attempt) {
    if (attempt > kDimensionAttempts) {
      const std::string message = "Could not store the vector dimension in " + std::to_string(kDimensionAttempts) +
                                  " attempts: the stored index configuration kept changing or could not be read. "
                                  "Nothing was stored.";
      logger->error(message);
      throw std::runtime_error(message);
    }
    // Learning the dimension stores it: a GPU request that this build cannot serve fails first,
    // with the text its ingestion would give.
    Wrapped(*logger, "Error ingesting: ", [&] { index_client->CheckTokenIngestion(); });
    if (const auto problem = internal::ProductQuantizationProblem(config, cols)) LogAndThrowInvalid(*logger, *problem);
    logger->info("Auto-detecting vector dimension: " + std::to_string(cols));
    config.dimension_ = cols;
    // Stored only over the configuration this object last read: when another process stored its
    // own dimension first, that one is picked up and judged instead.
    if (index_client->SwapIndexConfig(SerializeIndexClass())) {
      index_client->payload_size(cols * 4);
      logger->info("Updated payload size to: " + std::to_string(cols * 4));
      return;
    }
    config.dimension_ = 0;
    CheckAndReloadQuantizers();
  }
  if (cols != config.dimension()) {
    LogAndThrowInvalid(*logger, "The dimension of the vectors provided (" + std::to_string(cols) +
                                    ") doesn't match the index configuration (" +
                                    std::to_string(config.dimension()) + ").");
  }
}

void EncryptedIndex::RunOutsideRelayout(const std::function<void()>& write, std::string_view done, bool done_before) {
  bool wrote = done_before;
  uint32_t picked_up = quantizer_version;
  std::vector<uint8_t> settled_on;  // the training record the last wait ended on
  for (int attempt = 1, unmoved = 1;; ++attempt, ++unmoved) {
    index_client->ExpectLayoutGeneration(quantizer_version);
    try {
      write();
      return;
    } catch (const ombrix_encrypted_index::LayoutMovedError& moved) {
      wrote = wrote || moved.after_writes();
      if (attempt == kLayoutMovedAttempts || unmoved == kLayoutUnmovedAttempts) {
        const std::string message = std::string(moved.what()) +
                                    (wrote ? "; some of these items may be " : "; nothing was ") + std::string(done) +
                                    ". Retry later.";
        logger->error(message);
        throw std::runtime_error(message);
      }
      logger->info(std::string(moved.what()) + "; waiting for its layout");
      std::vector<uint8_t> settled = AwaitSettledLayout().stored;
      if (CheckAndReloadQuantizers()) {
        logger->info("Config reloaded - training status or quantizer version update detected");
      }
      // Another layout picked up, or the record moved since the last wait (a re-layout put back
      // keeps the layout): the write ran beside a re-layout that has ended since.
      const bool relaid = quantizer_version != std::exchange(picked_up, quantizer_version);
      if (relaid || (attempt > 1 && settled != settled_on)) unmoved = 0;
      settled_on = std::move(settled);
    }
  }
}

void EncryptedIndex::IngestUntrained(Array2D<float>& vectors, const std::vector<std::string>& ids,
                                     const std::vector<std::vector<uint8_t>>& contents,
                                     const std::vector<std::string>& metadata) {
  logger->info("IngestUntrained ");
  OmbrixQuantizedVector batch;
  batch.input_tokens.assign(vectors.rows, 0);
  batch.item_ids = ids;
  batch.payloads = internal::AsPayloads(vectors);
  batch.contents = contents;
  batch.metadata = metadata;
  try {
    AddItemsTold(*index_client, batch);
  } catch (const ombrix_encrypted_index::LayoutMovedError&) {
    vectors = internal::PayloadsAs<float>(batch.payloads);  // given back for the next attempt
    throw;
  } catch (const std::bad_alloc&) {
    const std::string message =
        "Error ingesting: out of memory while storing the batch; upsert fewer items per call.";
    logger->critical(message);
    throw std::runtime_error(message);
  } catch (const std::exception& e) {
    RaisePrefixed(*logger, "Error ingesting: ", e);
  }
}

OmbrixQuantizedVector EncryptedIndex::QuantizeBatch(Array2D<float>& vectors, const std::vector<std::string>& ids,
                                                    const std::vector<std::vector<uint8_t>>& contents,
                                                    const std::vector<std::string>& metadata) {
  const internal::UpsertSteps steps = UpsertStepsAnnounced();
  OmbrixQuantizedVector batch;
  AppendQuantized(steps, vectors, batch);
  if (batch.input_tokens.size() != ids.size()) {
    LogAndThrowInvalid(*logger, "Mismatch between the number of quantized embeddings and IDs.");
  }
  batch.item_ids = ids;
  batch.contents = contents;
  batch.metadata = metadata;
  return batch;
}

internal::UpsertSteps EncryptedIndex::UpsertStepsAnnounced() const {
  const internal::UpsertSteps steps = internal::ChooseUpsertSteps(gpu_config);
  logger->info(steps.on_gpu ? "Using GPU for upsert quantization" : "Using CPU for upsert quantization");
  return steps;
}

void EncryptedIndex::AppendQuantized(const internal::UpsertSteps& steps, Array2D<float>& vectors,
                                     OmbrixQuantizedVector& batch) {
  const IndexConfig& config = *index_config;
  Array2D<uint8_t> payloads;
  Array2D<unsigned int> coarse;
  switch (config.index_type) {
    case IndexType::IVFPQ: {
      coarse = steps.quantize(vectors, quantizer_models.coarse, config.metric);
      const DistanceMetric pq_metric = internal::PQMetric(config.metric);
      Array2D<unsigned int> codes =
          config.metric == DistanceMetric::Cosine
              ? steps.quantize(internal::UnitRows(vectors), quantizer_models.pq, pq_metric)
              : steps.quantize(vectors, quantizer_models.pq, pq_metric);
      payloads = internal::AsPayloads(codes);
      break;
    }
    case IndexType::IVFFLAT:
      coarse = steps.quantize(vectors, quantizer_models.coarse, config.metric);
      payloads = internal::AsPayloads(vectors);
      break;
    case IndexType::IVF:
      coarse = steps.quantize(vectors, quantizer_models.coarse, config.metric);
      break;
    default:
      LogAndThrowInvalid(*logger, "Unsupported index type for quantization.");
  }
  batch.input_tokens.insert(batch.input_tokens.end(), coarse.data.begin(), coarse.data.end());
  if (batch.payloads.data.empty()) {
    batch.payloads = std::move(payloads);
  } else {
    batch.payloads.data.insert(batch.payloads.data.end(), payloads.data.begin(), payloads.data.end());
    batch.payloads.rows += payloads.rows;
  }
}

void EncryptedIndex::IngestTrained(Array2D<float>& vectors, const std::vector<std::string>& ids,
                                   const std::vector<std::vector<uint8_t>>& contents,
                                   const std::vector<std::string>& metadata, bool rebuild) {
  logger->info("IngestTrained ");
  OmbrixQuantizedVector batch = QuantizeBatch(vectors, ids, contents, metadata);
  try {
    StoreQuantized(batch, rebuild);
  } catch (const ombrix_encrypted_index::LayoutMovedError&) {
    // IVF-Flat payloads are the vectors themselves: given back for the next attempt.
    if (vectors.rows == 0) vectors = internal::PayloadsAs<float>(batch.payloads);
    throw;
  }
}

std::vector<std::string> EncryptedIndex::StoreQuantized(OmbrixQuantizedVector& batch, bool rebuild) {
  std::vector<std::string> changed;
  try {
    if (rebuild) {
      changed = index_client->ReplaceLayout(batch, index_config->n_lists(), NextPayloadWidth());
    } else {
      AddItemsTold(*index_client, batch);
    }
  } catch (const ombrix_encrypted_index::LayoutChangedError&) {
    throw;  // nothing was written; training reads the changes and tries again
  } catch (const ombrix_encrypted_index::LayoutMovedError&) {
    throw;  // nothing was written; the upsert picks the new layout up and tries again
  } catch (const std::exception& e) {
    RaisePrefixed(*logger, "Error ingesting: ", e);
  }
  StoreBatchMetadata(batch, rebuild);
  return changed;
}

void EncryptedIndex::StoreBatchMetadata(OmbrixQuantizedVector& batch, bool replace) {
  size_t metadata_bytes = 0;
  for (const std::string& text : batch.metadata) metadata_bytes += text.size();
  if (metadata_bytes == 0) return;
  Wrapped(
      *logger, "Error updating metadata: ",
      [&] {
        if (replace) {
          ReplaceMetadataSummaries(batch.metadata, batch.input_tokens);
        } else {
          UpdateMetadata(batch.metadata, batch.input_tokens);
        }
      },
      kItemsStoredNote);
}

}  // namespace ombrix
