// The write path: items become token entries (index store), sealed records (data store) and
// sealed contents (items store); earlier versions of ids are replaced (client_versions.cc), tokens
// can be rebuilt after training and items removed by id.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "crypto/item_encryption.h"
#include "crypto/sha3.h"
#include "encrypted_index/client.h"
#include "encrypted_index/gpu_tokens.h"

namespace ombrix_encrypted_index {

namespace {

namespace encrypted_index = internal::encrypted_index;
using internal::cryptography::ComputeSHA3256String;

// Token entries and records are pushed in batches of this many items.
constexpr uint64_t kPushBatchItems = 10000;

bool HasGPUBit(uint8_t gpu_operations, ombrix::GPUConfig bit) {
  return ombrix::HasGPUBit(static_cast<ombrix::GPUConfig>(gpu_operations), bit);
}

// Index-store values: each masked key as 8 bytes, least significant first.
std::vector<Client::Bytes> MaskedKeyValues(const std::vector<uint64_t>& masked_keys, uint64_t begin,
                                           uint64_t end) {
  std::vector<Client::Bytes> values(end - begin, Client::Bytes(8));
  for (uint64_t i = begin; i < end; ++i) {
    for (int b = 0; b < 8; ++b) values[i - begin][b] = static_cast<uint8_t>(masked_keys[i] >> (8 * b));
  }
  return values;
}

std::vector<uint32_t> Distinct(std::vector<uint32_t> clusters) {
  std::sort(clusters.begin(), clusters.end());
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  return clusters;
}

bool HasRepeatedKey(const std::vector<uint64_t>& keys) {
  std::unordered_set<uint64_t> seen;
  seen.reserve(keys.size());
  for (uint64_t key : keys) {
    if (!seen.insert(key).second) return true;
  }
  return false;
}

}  // namespace

void Client::CheckTokenIngestion() {
  if (!HasGPUBit(gpu_operations, ombrix::GPUConfig::UPSERT)) return;
  std::vector<uint64_t> no_keys;
  DispatchIngestCentroids(no_keys, {}, {});
}

void Client::AddItems(OmbrixQuantizedVector& batch) { Ingest(batch, true); }

std::vector<std::string> Client::UnwrittenIds(const UnwrittenRecords& unwritten, const OmbrixQuantizedVector& batch) {
  std::vector<std::string> ids;
  ids.reserve(unwritten.items.size());
  for (uint64_t i : unwritten.items) ids.push_back(batch.item_ids[i]);
  return ids;
}

std::vector<std::string> Client::AddStoredItems(OmbrixQuantizedVector& batch) {
  if (!batch.contents.empty()) {
    const std::string message = "Items already stored keep their contents; the batch must carry none";
    logger->error(message);
    throw std::invalid_argument(message);
  }
  return Ingest(batch, false);
}

std::vector<std::string> Client::Ingest(OmbrixQuantizedVector& batch, bool replace_stored) {
  logger->info("Adding " + std::to_string(batch.item_ids.size()) + " Items");
  CheckTokenIngestion();
  GetSaltsAndSeeds();
  std::vector<uint64_t> data_keys = ComputeSHA3256String(batch.item_ids, data_key);
  // The records to be replaced are read first, so that the map write that counts the batch also
  // begins the writes in their clusters and in the new entries' clusters, before anything is
  // written: a reader that reads the new counts reads those clusters again.
  StoredVersions read;
  MapChange change;
  change.added = batch.input_tokens;
  change.begun = batch.input_tokens;
  std::vector<uint64_t> dead_keys;
  if (replace_stored) {
    read = ReadStoredVersions(data_keys);
    for (size_t i = 0; i < read.clusters.size(); ++i) {
      if (read.clusters[i] == kNoCluster) continue;
      change.dead.push_back(read.clusters[i]);
      change.begun.push_back(read.clusters[i]);
      dead_keys.push_back(data_keys[i]);
    }
  }
  change.begun = Distinct(std::move(change.begun));
  begun_writes_.clear();
  const std::vector<uint32_t> positions = ChangeMap(change);
  planned_in_ = begun_writes_;
  cache.appendIngested(batch, counter_map);
  try {
    // Dead keys take ordinals of the layout the batch was counted in, as its entries take positions.
    if (!WrittenInCheckedLayout([&] { StoreDeadKeys(change.dead, dead_keys); })) {
      throw LayoutMovedError("The index was re-clustered by another process before the items were written");
    }
    if (!replace_stored) RaiseRemovalEpoch();  // their records are rewritten in place below
    // An id listed twice in one batch replaces itself: the cache may hold its first version.
    if (cache.capacity() != 0 && HasRepeatedKey(data_keys)) EmptyCache();
    const EncryptedTokens tokens =
        DispatchIngestCentroids(data_keys, batch.input_tokens, positions);
    ValidateInputSizes(batch);
    // Every write checks the index's identity (GuardStores): once the index is gone, nothing more
    // lands, and what landed before went with the deletion's emptying of the stores.
    std::vector<std::string> changed;
    if (replace_stored) {
      WriteNewVersions(data_keys, batch, tokens, std::move(read));
    } else {
      changed = UnwrittenIds(UpdateIndexes(data_keys, batch, tokens, nullptr, nullptr), batch);
    }
    EndWrites();
    CheckWrittenOutsideRelayout();
    return changed;
  } catch (...) {
    // The cache already holds the batch's items, which may now be stored in part or not at all.
    EmptyCache();
    EndWritesAfterFailure();
    throw;
  }
}

void Client::EndWritesAfterFailure() {
  try {
    throw;
  } catch (const IndexGoneError&) {
    begun_writes_.clear();  // nothing of a gone index is read again
    return;
  } catch (const BackendTimeoutError&) {
    // The server did not answer: asking it again would make the call wait twice. The writes stay
    // counted as pending, so that what other clients cached of their clusters expires by itself.
    begun_writes_.clear();
    return;
  } catch (...) {
  }
  // Other clients may have cached the clusters while the write ran: they read them again.
  try {
    EndWrites();
  } catch (const std::exception& e) {
    logger->warning(std::string("The end of the failed write was not recorded in the counter map: ") + e.what());
    begun_writes_.clear();
  }
}

void Client::GetSaltsAndSeeds() {
  if (!salts_and_seeds.empty() && salts_and_seeds.size() == vocab_size_) return;
  if (!salts_and_seeds.empty()) {
    logger->info("Regenerating salts_and_seeds due to size mismatch. Current size: " +
                 std::to_string(salts_and_seeds.size()) +
                 ", Expected: " + std::to_string(vocab_size_));
  }
  salts_and_seeds = encrypted_index::ComputeAllSaltsAndSeeds(vocab_size_, index_key, index_name_key);
}

Client::EncryptedTokens Client::DispatchIngestCentroids(std::vector<uint64_t>& data_keys,
                                                        std::vector<uint32_t> centroid_ids,
                                                        const std::vector<uint32_t>& positions) {
  const uint32_t depth = static_cast<uint32_t>(tree_depth_);
  if (HasGPUBit(gpu_operations, ombrix::GPUConfig::UPSERT)) {
    // The device reads one key and one position per id without comparing sizes.
    if (centroid_ids.size() != data_keys.size() || positions.size() != centroid_ids.size()) {
      const std::string message = "The number of centroid Ids does not match the number item Ids.";
      logger->error(message);
      throw std::invalid_argument(message);
    }
    return encrypted_index::gpu::IngestCentroids(centroid_ids, data_keys, salts_and_seeds, depth,
                                                 positions);
  }
  return encrypted_index::cpu::IngestCentroids(centroid_ids, data_keys, salts_and_seeds, depth,
                                               positions);
}

void Client::ValidateInputSizes(const OmbrixQuantizedVector& batch) {
  const uint64_t ids = batch.item_ids.size();
  const auto refuse = [this, ids](const std::string& list, uint64_t size) {
    logger->error("Mismatch between size of " + list + " (" + std::to_string(size) +
                  ") and item IDs (" + std::to_string(ids) + ")");
    throw std::invalid_argument("Mismatch between size of " + list + " and item IDs");
  };
  if (batch.input_tokens.size() != ids) refuse("input tokens", batch.input_tokens.size());
  if (payload_size_ != 0 && batch.payloads.rows != ids) refuse("payload tokens", batch.payloads.rows);
  // Metadata and contents are either absent or given for every item.
  if (!batch.metadata.empty() && batch.metadata.size() != ids) refuse("metadata", batch.metadata.size());
  if (!batch.contents.empty() && batch.contents.size() != ids) refuse("contents", batch.contents.size());
  if (!batch.record_versions.empty() && batch.record_versions.size() != ids) {
    refuse("record versions", batch.record_versions.size());
  }
}

Client::UnwrittenRecords Client::UpdateIndexes(std::vector<uint64_t>& data_keys, OmbrixQuantizedVector& batch,
                                               const EncryptedTokens& tokens,
                                               const std::vector<uint64_t>* contents_marks,
                                               const std::vector<Bytes>* stamps) {
  const uint64_t n = data_keys.size();
  UnwrittenRecords unwritten;
  if (batch.payloads.rows * batch.payloads.cols == 0) {
    logger->warning("No token payload provided, using empty payload");
    batch.payloads = ombrix::Array2D<uint8_t>(n, 0);
  }
  for (uint64_t begin = 0; begin < n; begin += kPushBatchItems) {
    if (write_progress_) write_progress_();
    if (contents_marks != nullptr && LayoutMovedSinceCheck()) {
      unwritten.LayoutMovedAt(begin, n);
      break;
    }
    if (contents_marks != nullptr && layout_checked_) layout_checked_();
    KeepWritesAlive();
    const uint64_t end = std::min(n, begin + kPushBatchItems);
    const std::vector<uint64_t> keys(data_keys.begin() + begin, data_keys.begin() + end);
    const std::vector<Bytes> values = MaskedKeyValues(tokens.masked_keys, begin, end);
    const encrypted_index::ByteVectors metadata =
        batch.metadata.empty()
            ? encrypted_index::ByteVectors(end - begin)
            : encrypted_index::ConvertMetadataToByteVectors(
                  {batch.metadata.begin() + begin, batch.metadata.begin() + end});
    std::vector<uint64_t> marks;
    std::vector<uint8_t> under_version_keys(end - begin, 1);  // where new versions' contents lie
    std::vector<Bytes> expected;
    std::vector<uint8_t> kept(end - begin, 0);  // records left as another process left them
    if (contents_marks != nullptr) {
      marks.assign(contents_marks->begin() + begin, contents_marks->begin() + end);
      expected.assign(stamps->begin() + begin, stamps->begin() + end);
    } else {
      StoredVersions stored = ReadStoredVersions(keys);
      marks = std::move(stored.marks);
      under_version_keys = std::move(stored.under_version_keys);
      expected = std::move(stored.stamps);
      for (uint64_t j = 0; j < end - begin; ++j) {
        // Another version than the one read carries another item's worth of metadata and payload
        // (and its own contents mark): it is not written over.
        kept[j] = expected[j].empty() ||
                  (!batch.record_versions.empty() && VersionStamp(batch.record_versions[begin + j]) != expected[j]);
      }
    }
    const encrypted_index::ByteVectors records = encrypted_index::CreateDataBuffersWithSpan(
        {batch.item_ids.begin() + begin, batch.item_ids.begin() + end},
        {batch.input_tokens.begin() + begin, batch.input_tokens.begin() + end}, batch.payloads,
        begin, end - begin, metadata, payload_size_, marks, under_version_keys);
    encrypted_index::ByteVectors sealed = encrypted_index::EncryptItems(records, data_key);
    std::vector<uint64_t> swap_keys, positions;
    std::vector<Bytes> swap_sealed, swap_expected;
    for (uint64_t j = 0; j < end - begin; ++j) {
      if (kept[j] != 0) {
        unwritten.items.push_back(begin + j);
        unwritten.sealed.push_back(std::move(sealed[j]));
        continue;
      }
      swap_keys.push_back(keys[j]);
      swap_expected.push_back(std::move(expected[j]));
      swap_sealed.push_back(std::move(sealed[j]));
      positions.push_back(begin + j);
    }
    if (written_versions_ != nullptr) {
      for (const Bytes& record : swap_sealed) written_versions_->insert(RecordVersion(record));
    }
    std::vector<uint8_t> written;
    const auto write = [&] {
      index_store->BatchPushVariable({tokens.labels.begin() + begin, tokens.labels.begin() + end}, values);
      written = SwapRecords(swap_keys, swap_sealed, swap_expected);
    };
    // New versions' entries take positions counted in one layout: they land only while it stands.
    if (contents_marks == nullptr) {
      write();
    } else if (!WrittenInCheckedLayout(write)) {
      unwritten.LayoutMovedAt(begin, n, std::move(swap_sealed));
      break;
    }
    for (size_t w = 0; w < written.size(); ++w) {
      if (written[w] != 0) continue;
      unwritten.items.push_back(positions[w]);
      unwritten.sealed.push_back(std::move(swap_sealed[w]));
    }
  }
  return unwritten;
}

void Client::RebuildIndex(OmbrixQuantizedVector& batch) {
  logger->info("Rebuilding index with " + std::to_string(batch.item_ids.size()) + " items");
  // Refused before the old tokens go: a batch that cannot be ingested must not empty the index.
  CheckClusterIds(batch.input_tokens, "Centroid id");
  CheckClusterCapacity(batch.input_tokens, std::vector<uint32_t>(vocab_size_, 0));
  ValidateInputSizes(batch);
  EnsureIndexPresent();
  index_store->DeleteIndex();  // guarded: keeps the identity, and refuses once it is gone
  RaiseRemovalEpoch();
  GetSaltsAndSeeds();
  MapChange change;
  change.added = batch.input_tokens;
  change.begun = Distinct(batch.input_tokens);
  begun_writes_.clear();
  const std::vector<uint32_t> positions = ChangeMap(change);
  std::vector<uint64_t> data_keys = ComputeSHA3256String(batch.item_ids, data_key);
  const EncryptedTokens tokens = DispatchIngestCentroids(data_keys, batch.input_tokens, positions);
  UpdateIndexBackingStore(tokens);
  EndWrites();
  RaiseWriteEpoch();
  logger->info("Index rebuild completed");
}

void Client::StoreDeadKeys(const std::vector<uint32_t>& dead, const std::vector<uint64_t>& dead_keys) {
  if (dead.empty()) return;
  // The entries of a cluster took its last ordinals, in list order.
  std::vector<uint32_t> clusters = Distinct(dead);
  std::vector<uint32_t> local(dead.size()), ordinals(dead.size());
  std::vector<uint32_t> taken(clusters.size(), 0);
  for (size_t d = 0; d < dead.size(); ++d) {
    local[d] = static_cast<uint32_t>(std::lower_bound(clusters.begin(), clusters.end(), dead[d]) - clusters.begin());
    ++taken[local[d]];
  }
  std::vector<uint32_t> next(clusters.size());
  for (size_t c = 0; c < clusters.size(); ++c) {
    const uint32_t removed = clusters[c] < cluster_marks_.removed.size() ? cluster_marks_.removed[clusters[c]] : 0;
    next[c] = removed - std::min(removed, taken[c]);
  }
  for (size_t d = 0; d < dead.size(); ++d) ordinals[d] = next[local[d]]++;
  std::vector<uint64_t> masked(dead_keys.size());
  for (size_t d = 0; d < dead_keys.size(); ++d) masked[d] = dead_keys[d] ^ DeadKeyEpochMask();
  const EncryptedTokens tokens = encrypted_index::cpu::IngestCentroids(
      local, masked, DeadKeySalts(clusters), static_cast<uint32_t>(tree_depth_), ordinals);
  index_store->BatchPushVariable(tokens.labels, MaskedKeyValues(tokens.masked_keys, 0, tokens.labels.size()));
}

void Client::UpdateIndexBackingStore(const EncryptedTokens& tokens) {
  const uint64_t n = tokens.labels.size();
  const uint64_t batches = (n + kPushBatchItems - 1) / kPushBatchItems;
  for (uint64_t b = 0; b < batches; ++b) {
    const uint64_t begin = b * kPushBatchItems;
    const uint64_t end = std::min(n, begin + kPushBatchItems);
    index_store->BatchPushVariable({tokens.labels.begin() + begin, tokens.labels.begin() + end},
                                   MaskedKeyValues(tokens.masked_keys, begin, end));
    logger->debug("Batch " + std::to_string(b + 1) + "/" + std::to_string(batches) + " complete");
  }
}

void Client::RemoveItems(const std::vector<std::string>& item_ids) {
  if (item_ids.empty()) return;
  const std::vector<uint64_t> data_keys = ComputeSHA3256String(item_ids, data_key);
  // The map read verifies the index's identity before anything is deleted. The removal begins the
  // writes in the clusters of the records it finds before it removes them (RemoveRecords), and ends
  // them once they are gone, moving the map's version (over the same counts) either way: a
  // re-layout that read the items before the deletion finds the version moved and reads again, and
  // clients that cached those clusters read them again. Records that kept changing are left as they
  // stand; the removal of the others is recorded all the same before that is raised.
  LoadMap();
  CheckLayoutNotMoved();
  begun_writes_.clear();
  std::optional<WriteGaveUpError> gave_up;
  try {
    gave_up = RemoveRecords(item_ids, data_keys);
    EndWrites(true);
  } catch (...) {
    EndWritesAfterFailure();
    throw;
  }
  if (gave_up) throw *gave_up;
}

}  // namespace ombrix_encrypted_index
