// Training: quantizers learnt from every stored vector, the items laid out anew under them, and
// the trained configuration stored last. Nothing is stored before the new layout is complete
// except by the layout replacement itself, which another process's ingest since the training read
// refuses (the arrivals are then read and the layout tried again); a failure after it puts the
// old layout back.
#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "index/compute_steps.h"
#include "index/encrypted_index.h"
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
// Layout replacements refused because other processes kept storing items.
constexpr int kLayoutAttempts = 3;

[[noreturn]] void LogAndThrowInvalid(Logger& logger, const std::string& message) {
  logger.error(message);
  throw std::invalid_argument(message);
}

void ReachStep(const std::string& step) {
  if (internal::training_fault_for_testing) internal::training_fault_for_testing(step);
}

// The largest power of two not above rows / 1000; 0 below 1000 rows.
uint64_t ListsFor(uint64_t rows) { return std::bit_floor(rows / kVectorsPerList); }

void CheckProductQuantization(const IndexConfig& config, Logger& logger) {
  if (config.index_type != IndexType::IVFPQ) return;
  if (config.pq_dim() == 0) LogAndThrowInvalid(logger, "pq_dim must be at least 1.");
  if (config.dimension() % config.pq_dim() != 0) {
    LogAndThrowInvalid(logger, "pq_dim (" + std::to_string(config.pq_dim()) + ") must divide the vector dimension (" +
                                   std::to_string(config.dimension()) + ").");
  }
  if (config.pq_bits() < 1 || config.pq_bits() > 16) {
    LogAndThrowInvalid(logger, "pq_bits must be between 1 and 16 (got " + std::to_string(config.pq_bits()) + ").");
  }
}

// Payload rows [first, first + count) of the items as float rows, copied once.
Array2D<float> VectorsOf(const OmbrixQuantizedVector& items, uint64_t first, uint64_t count) {
  Array2D<float> vectors(count, items.payloads.cols / sizeof(float));
  if (!vectors.data.empty()) std::memcpy(vectors.data.data(), items.payloads.row(first), count * items.payloads.cols);
  return vectors;
}

Array2D<float> VectorsOf(const OmbrixQuantizedVector& items) { return VectorsOf(items, 0, items.payloads.rows); }

}  // namespace

void EncryptedIndex::TrainIndex(const TrainingConfig& training) {
  internal::RunGuarded(telemetry.get(), "TrainIndex", [&] {
    logger->info("TrainIndex");
    ConnectedClient();
    if (is_trained) {
      if (index_config->index_type != IndexType::IVFFLAT) {
        const std::string message = "IVF and IVFPQ indexes can only be trained once. Retraining is not supported.";
        logger->error(message);
        throw std::runtime_error(message);
      }
      logger->info("Retraining IVFFLAT index...");
    }
    CheckProductQuantization(*index_config, *logger);
    TrainAndRelayout(training);
    // The items and their new layout are freed: their pages go back too.
    malloc_trim(0);
  });
}

void EncryptedIndex::TrainAndRelayout(const TrainingConfig& training) {
  ombrix_encrypted_index::Client& client = *index_client;
  // The counts and map version that the new layout must still find when it is stored.
  const uint64_t stored = client.num_vectors();
  if (stored < kMinTrainingVectors) {
    logger->warning("Not enough vectors to train. At least " + std::to_string(kMinTrainingVectors) +
                    " vectors are required.");
    return;
  }
  std::vector<uint32_t> counts = client.get_counter_map();
  logger->info("Retrieving embeddings from the encrypted index for training...");
  // Taken over from the core's per-thread result, which would otherwise keep a second copy of every
  // stored vector for as long as this thread lives.
  OmbrixQuantizedVector items = std::exchange(client.RetrieveAllEmbeddings(), OmbrixQuantizedVector{});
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

  const internal::QuantizerModels saved_models = quantizer_models;
  const uint64_t saved_lists = index_config->n_lists();
  const bool was_trained = is_trained;
  const uint32_t saved_version = quantizer_version;
  const uint64_t old_clusters = static_cast<uint64_t>(client.vocab_size());
  const uint64_t old_payload = client.payload_size();
  bool relaid = false;
  try {
    index_config->n_lists(n_lists);
    logger->info("Training quantizers...");
    {
      Array2D<float> data = VectorsOf(items);
      TrainQuantizers(data, training);
    }
    ++quantizer_version;
    logger->info("Incremented quantizer version to " + std::to_string(quantizer_version));
    is_trained = true;
    ReachStep("trained");
    logger->info("Re-quantizing existing embeddings with new quantizers...");
    for (int attempt = 1;; ++attempt) {
      try {
        OmbrixQuantizedVector batch = QuantizeStoredItems(items);
        StoreQuantized(batch, true);
        break;
      } catch (const ombrix_encrypted_index::LayoutChangedError&) {
        if (attempt == kLayoutAttempts) throw;
        logger->info("Detected changes in counter map. Identifying modified centroids...");
        client.num_vectors();
        const std::vector<uint32_t> modified = GetModifiedCentroids(counts, client.get_counter_map());
        counts = client.get_counter_map();
        ProcessModifiedCentroids(modified, items);
      }
    }
    relaid = true;
    AddLateArrivals(items);
    ReachStep("relaid");
    client.StoreIndexConfig(SerializeIndexClass());
  } catch (...) {
    quantizer_models = saved_models;
    index_config->n_lists(saved_lists);
    is_trained = was_trained;
    quantizer_version = saved_version;
    if (relaid) {
      try {
        client.ReplaceLayout(items, old_clusters, old_payload);
        if (was_trained) ReplaceMetadataSummaries(items.metadata, items.input_tokens);
      } catch (const std::exception& e) {
        logger->critical(std::string("Training failed and the previous layout could not be restored: ") + e.what());
      }
    }
    throw;
  }
  logger->info("TrainIndex completed successfully");
}

OmbrixQuantizedVector EncryptedIndex::QuantizeStoredItems(const OmbrixQuantizedVector& items) {
  logger->info("IngestTrained ");
  const internal::UpsertSteps steps = UpsertStepsAnnounced();
  const uint64_t rows = items.payloads.rows;
  OmbrixQuantizedVector batch;
  batch.input_tokens.reserve(rows);
  for (uint64_t first = 0; first < rows; first += kQuantizeSliceRows) {
    Array2D<float> slice = VectorsOf(items, first, std::min(kQuantizeSliceRows, rows - first));
    AppendQuantized(steps, slice, batch);
    if (first == 0) batch.payloads.data.reserve(rows * batch.payloads.cols);
  }
  if (batch.input_tokens.size() != items.item_ids.size()) {
    LogAndThrowInvalid(*logger, "Mismatch between the number of quantized embeddings and IDs.");
  }
  batch.item_ids = items.item_ids;
  batch.metadata = items.metadata;
  return batch;
}

void EncryptedIndex::AddLateArrivals(OmbrixQuantizedVector& items) {
  OmbrixQuantizedVector late = index_client->RetrieveRecordsOtherThan(items.item_ids);
  if (late.item_ids.empty()) return;
  logger->info("Adding " + std::to_string(late.item_ids.size()) + " items stored during training");
  if (late.payloads.cols != items.payloads.cols) {
    const std::string message = "Items stored during training carry payloads of " +
                                std::to_string(late.payloads.cols) + " bytes instead of " +
                                std::to_string(items.payloads.cols);
    logger->error(message);
    throw std::runtime_error(message);
  }
  Array2D<float> vectors = VectorsOf(late);
  OmbrixQuantizedVector batch = QuantizeBatch(vectors, late.item_ids, {}, late.metadata);
  index_client->AddStoredItems(batch);
  StoreBatchMetadata(batch, false);

  items.item_ids.insert(items.item_ids.end(), late.item_ids.begin(), late.item_ids.end());
  items.input_tokens.insert(items.input_tokens.end(), late.input_tokens.begin(), late.input_tokens.end());
  items.metadata.insert(items.metadata.end(), late.metadata.begin(), late.metadata.end());
  items.payloads.data.insert(items.payloads.data.end(), late.payloads.data.begin(), late.payloads.data.end());
  items.payloads.rows += late.payloads.rows;
}

void EncryptedIndex::TrainQuantizers(Array2D<float>& data, const TrainingConfig& training) {
  logger->info("TrainQuantizers");
  const internal::TrainingSteps steps = internal::ChooseTrainingSteps(gpu_config);
  std::cout << (steps.on_gpu ? "Using GPU for training quantization" : "Using CPU for training quantization")
            << std::endl;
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
    quantizer_models.pq = steps.train(data, pq, config.metric);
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
  ombrix_encrypted_index::QueryResult read = index_client->RetrieveNeighbors(probed);
  logger->info("Processing " + std::to_string(read.item_ids.size()) + " new embeddings from modified centroids...");

  // The read clusters' items replace what the snapshot held of them.
  std::vector<bool> reread_cluster(index_client->vocab_size(), false);
  for (uint32_t id : ids) reread_cluster.at(id) = true;
  OmbrixQuantizedVector merged;
  std::vector<uint8_t> payload_bytes;
  const uint64_t width = items.payloads.cols;
  const auto append = [&](uint32_t cluster, const std::string& id, const uint8_t* payload, const std::string& metadata) {
    merged.input_tokens.push_back(cluster);
    merged.item_ids.push_back(id);
    payload_bytes.insert(payload_bytes.end(), payload, payload + width);
    merged.metadata.push_back(metadata);
  };
  std::unordered_map<std::string_view, bool> reread_ids;
  for (const std::string& id : read.item_ids) reread_ids[id] = true;
  for (size_t i = 0; i < items.item_ids.size(); ++i) {
    const uint32_t cluster = items.input_tokens[i];
    if (cluster < reread_cluster.size() && reread_cluster[cluster]) continue;
    if (reread_ids.count(items.item_ids[i]) != 0) continue;
    append(cluster, items.item_ids[i], items.payloads.row(i), items.metadata.empty() ? "" : items.metadata[i]);
  }
  for (size_t t = 0; t < ids.size(); ++t) {
    for (uint64_t i = read.token_indices[t]; i < read.token_indices[t + 1]; ++i) {
      if (read.item_ids[i].empty()) continue;  // counted, but its record is gone
      append(ids[t], read.item_ids[i], read.payloads.row(i), read.metadata[i]);
    }
  }
  merged.payloads = Array2D<uint8_t>(std::move(payload_bytes), width);
  items = std::move(merged);
}

}  // namespace ombrix
