// Bringing cached clusters up to date after other writes by reading only their new entries: a
// cluster's labels never change once written, so the entries past the count a cached cluster
// stands for are all a write can have added to it, and the records they reach are all it can have
// replaced in it, as long as its dead entries are accounted for by them.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/tokens.h"
#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

void Client::TopUpChangedClusters(const std::vector<uint32_t>& clusters) {
  if (cache.capacity() == 0 || read_marks_.empty()) return;
  std::vector<uint32_t> changed, first, end;
  const auto drop = [&](uint32_t cluster) {
    cache.forget(cluster);
    read_marks_.erase(cluster);
  };
  for (uint32_t cluster : clusters) {
    const auto marks = read_marks_.find(cluster);
    if (marks == read_marks_.end() || std::find(changed.begin(), changed.end(), cluster) != changed.end()) continue;
    const std::optional<uint64_t> counted = cache.settledCount(cluster);
    if (!counted) {
      read_marks_.erase(marks);
      continue;
    }
    if (marks->second.changes == cluster_marks_.changes[cluster] && *counted == counter_map[cluster]) continue;
    if (cluster_marks_.pending[cluster] != 0 || *counted > counter_map[cluster] ||
        marks->second.removed > cluster_marks_.removed[cluster]) {
      drop(cluster);
      continue;
    }
    changed.push_back(cluster);
    first.push_back(static_cast<uint32_t>(*counted));
    end.push_back(counter_map[cluster]);
  }
  if (changed.empty()) return;

  const internal::encrypted_index::QueryTokens tokens = internal::encrypted_index::cpu::GenerateQueryTokenRanges(
      changed, first, end, salts_and_seeds, static_cast<uint32_t>(tree_depth_));
  logger->info("Reading " + std::to_string(tokens.labels.size()) + " new entries of " +
               std::to_string(changed.size()) + " changed cached clusters");
  std::vector<uint64_t> keys;
  if (!tokens.labels.empty()) {
    keys = internal::encrypted_index::DecryptItemIdSHAs(index_store->BatchGetItems(tokens.labels), tokens.masks);
  }
  // Each key once, in the order of its first label.
  std::unordered_map<uint64_t, size_t> slot_of_key;
  std::vector<uint64_t> unique_keys;
  std::vector<size_t> slot_of_label(keys.size());
  for (size_t l = 0; l < keys.size(); ++l) {
    const auto [it, fresh] = slot_of_key.try_emplace(keys[l], unique_keys.size());
    if (fresh) unique_keys.push_back(keys[l]);
    slot_of_label[l] = it->second;
  }
  QueryResult fetched;
  const std::vector<uint32_t> named_cluster = ReadRecordsInto(unique_keys, fetched);

  // The last cluster (position in `changed`) that took each slot: a key repeats within a cluster
  // when an item was stored again there.
  std::vector<size_t> taken_by(unique_keys.size(), changed.size());
  for (size_t t = 0; t < changed.size(); ++t) {
    const uint32_t cluster = changed[t];
    std::vector<Items> entries;
    bool accounted = true;
    for (uint64_t l = tokens.offsets[t]; l < tokens.offsets[t + 1] && accounted; ++l) {
      const size_t slot = slot_of_label[l];
      if (taken_by[slot] == t) continue;
      taken_by[slot] = t;
      // A missing record or one that names another cluster leaves an entry that only a whole read
      // places (a removed item, or an earlier version kept beside the cluster).
      accounted = !fetched.item_ids[slot].empty() && named_cluster[slot] == cluster;
      if (!accounted) break;
      Items entry{fetched.item_ids[slot], {}, fetched.metadata.empty() ? std::string() : fetched.metadata[slot]};
      if (payload_size_ != 0) entry.payload.assign(fetched.payloads.row(slot), fetched.payloads.row(slot) + payload_size_);
      entries.push_back(std::move(entry));
    }
    const uint64_t died = cluster_marks_.removed[cluster] - read_marks_[cluster].removed;
    if (!accounted || !cache.topUp(cluster, counter_map[cluster], entries, died)) {
      drop(cluster);
      continue;
    }
    read_marks_[cluster] = {cluster_marks_.changes[cluster], cluster_marks_.removed[cluster]};
  }
}

}  // namespace ombrix_encrypted_index
