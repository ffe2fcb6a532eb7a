/*
 * Keeps records read by top-ups under a 4 MiB budget, evicting the oldest noted first, and groups
 * them by cluster with a multiset of the dead-key counts each record stands checked up to.
 * DeadKeysToCheck prunes records that a new map contradicts and reports where each cluster's
 * checks resume. CheckDeadKeys then advances or drops records, and Find serves a record only when
 * its count equals the map's; Drop and SetChecked keep records_, clusters_ and bytes_ in step.
 */
#include "encrypted_index/remembered_records.h"

#include <utility>
#include <vector>

#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

void RememberedRecords::Note(uint64_t key, Record record, uint32_t settled_removed) {
  const auto before = records_.find(key);
  // A key noted again replaces its record; its old pair in noted_ goes stale, and eviction skips
  // it because the order no longer matches.
  if (before != records_.end()) Drop(before);
  const size_t bytes = sizeof(Kept) + record.entry.item_id.size() + record.entry.payload.size() +
                       record.entry.metadata.size();
  // A record larger than the whole budget is not kept, and any earlier one of the key is already
  // gone.
  if (bytes > kCapacityBytes) return;
  ClusterRecords& cluster = clusters_[record.cluster];
  cluster.keys.insert(key);
  cluster.checked.insert(settled_removed);
  records_.emplace(key, Kept{std::move(record), settled_removed, next_noted_, bytes});
  noted_.emplace_back(next_noted_++, key);
  bytes_ += bytes;
  // The new record alone fits the budget, so eviction stops before reaching it.
  while (bytes_ > kCapacityBytes) {
    const auto [noted, oldest] = noted_.front();
    noted_.pop_front();
    const auto kept = records_.find(oldest);
    if (kept != records_.end() && kept->second.noted == noted) Drop(kept);
  }
  // Stale pairs pile up as keys are re-noted or dropped by checks; past twice the kept count plus
  // 64 they are purged in one pass.
  if (noted_.size() > 2 * records_.size() + 64) {  // mostly of records dropped since
    std::erase_if(noted_, [&](const std::pair<uint64_t, uint64_t>& entry) {
      const auto kept = records_.find(entry.second);
      return kept == records_.end() || kept->second.noted != entry.first;
    });
  }
}

void RememberedRecords::Drop(Records::iterator kept) {
  const auto cluster = clusters_.find(kept->second.record.cluster);
  cluster->second.keys.erase(kept->first);
  // Erasing through find removes a single occurrence, leaving other records' equal counts in
  // place.
  cluster->second.checked.erase(cluster->second.checked.find(kept->second.checked));
  if (cluster->second.keys.empty()) clusters_.erase(cluster);
  bytes_ -= kept->second.bytes;
  records_.erase(kept);
}

void RememberedRecords::SetChecked(Kept& kept, uint32_t checked) {
  if (kept.checked == checked) return;
  std::multiset<uint32_t>& counts = clusters_.at(kept.record.cluster).checked;
  counts.erase(counts.find(kept.checked));
  counts.insert(checked);
  kept.checked = checked;
}

template <typename Keep>
void RememberedRecords::DropFromCluster(uint32_t cluster, Keep keep) {
  const auto records = clusters_.find(cluster);
  if (records == clusters_.end()) return;
  // Copied: dropping the last record of the cluster drops its group.
  const std::vector<uint64_t> keys(records->second.keys.begin(), records->second.keys.end());
  for (const uint64_t key : keys) {
    const auto kept = records_.find(key);
    if (!keep(key, kept->second)) Drop(kept);
  }
}

std::unordered_map<uint32_t, uint32_t> RememberedRecords::DeadKeysToCheck(const ClusterMarks& marks) {
  std::vector<uint32_t> stale;  // clusters with a record checked past the count held
  for (const auto& [cluster, records] : clusters_) {
    // Example: records checked at 3 and 7, with the map counting 6 dead keys, make the cluster
    // stale; the one at 7 is dropped and the one at 3 kept.
    if (cluster >= marks.removed.size() || *records.checked.rbegin() > marks.removed[cluster]) stale.push_back(cluster);
  }
  for (const uint32_t cluster : stale) {
    DropFromCluster(cluster, [&](uint64_t, const Kept& kept) {
      return cluster < marks.removed.size() && kept.checked <= marks.removed[cluster];
    });
  }
  std::unordered_map<uint32_t, uint32_t> first;
  // Clusters the map lacks were emptied above, so this index stays in range; the lowest count is
  // where reading resumes.
  for (const auto& [cluster, records] : clusters_) {
    if (*records.checked.begin() < marks.removed[cluster]) first.emplace(cluster, *records.checked.begin());
  }
  return first;
}

void RememberedRecords::CheckDeadKeys(uint32_t cluster, uint32_t first, const std::vector<uint64_t>& keys,
                                      const std::vector<uint8_t>& absent, bool writing) {
  const uint32_t end = first + static_cast<uint32_t>(keys.size());
  // Whether `kept` may have changed: a dead key from its checked position on names `key`, or is
  // not stored with no write under way; else checks it further.
  const auto named = [&](uint64_t key, Kept& kept) {
    if (kept.checked < first || kept.checked >= end) return false;
    // Example: first 4 with three keys gives end 7. A record checked at 5 reads positions 5 and 6
    // and stops at an absent key, staying checked there while writing and dropped otherwise.
    for (uint32_t position = kept.checked; position < end; ++position) {
      if (absent[position - first] != 0) {
        SetChecked(kept, position);
        return !writing;
      }
      if (keys[position - first] == key) return true;
    }
    SetChecked(kept, end);
    return false;
  };
  DropFromCluster(cluster, [&](uint64_t key, Kept& kept) { return !named(key, kept); });
}

const RememberedRecords::Record* RememberedRecords::Find(uint64_t key, const ClusterMarks& marks) const {
  const auto it = records_.find(key);
  if (it == records_.end()) return nullptr;
  const uint32_t cluster = it->second.record.cluster;
  // A record checked behind or past the map's count is withheld, not dropped.
  const bool checked = cluster < marks.removed.size() && it->second.checked == marks.removed[cluster];
  return checked ? &it->second.record : nullptr;
}

void RememberedRecords::Clear() {
  records_.clear();
  clusters_.clear();
  noted_.clear();
  bytes_ = 0;
}

}  // namespace ombrix_encrypted_index
