// Laying an index out anew after training: new counts, tokens and records written over the old
// ones, guarded by the counter map's compare-and-set; the old token entries left past the new
// counts are removed.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "crypto/sha3.h"
#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

namespace {

namespace encrypted_index = internal::encrypted_index;

void RefuseBatch(ombrix::Logger& logger, const std::string& message) {
  logger.error(message);
  throw std::invalid_argument(message);
}

// Labels of the positions that `old_map` counts and `new_map` does not (every position of a
// cluster past the new vocabulary): the token entries of the old layout that the new one does not
// write over. A label depends only on the cluster's salt and seed, which depend only on its id, so
// `salts` (one per cluster of the old map at least) may come from either layout.
std::vector<uint64_t> LabelsPastNewCounts(const std::vector<uint32_t>& old_map,
                                          const std::vector<uint32_t>& new_map,
                                          const std::vector<encrypted_index::SaltsAndSeeds>& salts,
                                          uint32_t depth) {
  std::vector<uint32_t> clusters, kept, counted;
  for (uint32_t c = 0; c < old_map.size(); ++c) {
    const uint32_t now = c < new_map.size() ? new_map[c] : 0;
    if (old_map[c] <= now) continue;
    clusters.push_back(c);
    kept.push_back(now);
    counted.push_back(old_map[c]);
  }
  if (clusters.empty()) return {};
  return encrypted_index::cpu::GenerateLabels(clusters, kept, counted, salts, depth);
}

}  // namespace

std::vector<std::string> Client::ReplaceLayout(OmbrixQuantizedVector& batch, uint64_t vocab_size,
                                              uint64_t payload_size) {
  const uint64_t n = batch.item_ids.size();
  logger->info("Replacing the layout with " + std::to_string(n) + " items in " +
               std::to_string(vocab_size) + " clusters");
  if (batch.input_tokens.size() != n || (!batch.metadata.empty() && batch.metadata.size() != n)) {
    RefuseBatch(*logger, "Mismatch between size of input tokens or metadata and item IDs");
  }
  // No item (every one deleted) needs no payload shape.
  if (payload_size != 0 && n != 0 && (batch.payloads.rows != n || batch.payloads.cols != payload_size)) {
    RefuseBatch(*logger, "Payload column size does not match expected payload size");
  }
  if (!batch.contents.empty()) {
    RefuseBatch(*logger, "A new layout keeps the stored contents; the batch must carry none");
  }
  if (!batch.record_versions.empty() && batch.record_versions.size() != n) {
    RefuseBatch(*logger, "Mismatch between size of record versions and item IDs");
  }

  // Everything that can fail on the batch is done before the first write.
  std::vector<uint32_t> new_map(vocab_size, 0);
  const std::vector<uint32_t> positions =
      encrypted_index::CountCentroids(batch.input_tokens, new_map);
  std::vector<uint64_t> data_keys =
      internal::cryptography::ComputeSHA3256String(batch.item_ids, data_key);
  std::vector<SaltsAndSeeds> new_salts =
      encrypted_index::ComputeAllSaltsAndSeeds(vocab_size, index_key, index_name_key);
  std::swap(salts_and_seeds, new_salts);
  EncryptedTokens tokens;
  try {
    tokens = DispatchIngestCentroids(data_keys, batch.input_tokens, positions);
  } catch (...) {
    std::swap(salts_and_seeds, new_salts);
    throw;
  }

  // Removed counts start again; every cluster's changes move, so that no cluster cached under the
  // old layout is served under the new one; pending counts start again in new rounds, so that no
  // write begun under the old layout ends one begun under the new one.
  ClusterMarks new_marks;
  new_marks.Resize(vocab_size);
  const uint32_t newest_round = cluster_marks_.rounds.empty()
                                    ? 0
                                    : *std::max_element(cluster_marks_.rounds.begin(), cluster_marks_.rounds.end());
  for (size_t c = 0; c < new_marks.changes.size(); ++c) {
    const bool held = c < cluster_marks_.changes.size();
    new_marks.changes[c] = (held ? cluster_marks_.changes[c] : 0) + 1;
    new_marks.rounds[c] = (held ? cluster_marks_.rounds[c] : newest_round) + 1;
  }
  if (!PushCounterMap(new_map, new_marks)) {
    std::swap(salts_and_seeds, new_salts);
    // A map whose version did not move was refused by the server itself (the write's own
    // statement timeout, a lock held too long: its backend logged why), not by another writer.
    const uint64_t expected = counter_map_version;
    const bool moved = index_store->GetMap(COUNTER_MAP_KEY, COUNTER_MAP_VERSION_KEY).second != expected;
    const std::string message =
        moved ? "The index changed while it was being re-clustered (another process stored items); "
                "its layout was left as it was"
              : "The counter map of the new layout was not stored: the server refused the write or did not "
                "complete it (a statement timeout or a lock held too long; see the log); the layout was left as it was";
    logger->error(message);
    throw LayoutChangedError(message);
  }
  const std::vector<uint32_t> old_map = counter_map;
  const std::vector<uint32_t> old_removed = cluster_marks_.removed;
  HoldMap(std::move(new_map), std::move(new_marks), counter_map_version + 1, true);
  vocab_size_ = vocab_size;
  payload_size_ = payload_size;
  // Records are rewritten in place: caches here and elsewhere may hold their old versions.
  RaiseRemovalEpoch();
  // Records keep their contents marks.
  const std::vector<std::string> changed =
      UnwrittenIds(UpdateIndexes(data_keys, batch, tokens, nullptr, nullptr), batch);
  // The old layout's entries that nothing overwrote would stay in the index store, unreachable.
  std::vector<SaltsAndSeeds> wider_salts;
  if (old_map.size() > salts_and_seeds.size()) {
    wider_salts = encrypted_index::ComputeAllSaltsAndSeeds(old_map.size(), index_key, index_name_key);
  }
  DeleteInSlices(*index_store,
                 LabelsPastNewCounts(old_map, counter_map, wider_salts.empty() ? salts_and_seeds : wider_salts,
                                     static_cast<uint32_t>(tree_depth_)));
  DeleteInSlices(*index_store, DeadKeyLabels(old_removed));
  RaiseWriteEpoch();
  StoreParams();  // only over this index's own parameters
  logger->info("Layout replaced");
  return changed;
}

}  // namespace ombrix_encrypted_index
