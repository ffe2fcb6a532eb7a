#include "encrypted_index/remembered_records.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

void RememberedRecords::Note(uint64_t key, Record record, uint32_t settled_removed) {
  records_.insert_or_assign(key, Kept{std::move(record), settled_removed});
  noted_.push_back(key);
  while (records_.size() > kCapacity) {
    records_.erase(noted_.front());
    noted_.pop_front();
  }
  if (noted_.size() > 2 * kCapacity) {  // keys dropped or noted again: keep those still kept, in order
    std::deque<uint64_t> kept;
    std::unordered_map<uint64_t, size_t> left;
    for (uint64_t noted : noted_) ++left[noted];
    for (uint64_t noted : noted_) {
      if (--left[noted] == 0 && records_.contains(noted)) kept.push_back(noted);
    }
    noted_ = std::move(kept);
  }
}

std::unordered_map<uint32_t, uint32_t> RememberedRecords::DeadKeysToCheck(const ClusterMarks& marks) const {
  std::unordered_map<uint32_t, uint32_t> first;
  for (const auto& [key, kept] : records_) {
    const uint32_t cluster = kept.record.cluster;
    if (cluster >= marks.removed.size() || kept.checked >= marks.removed[cluster]) continue;
    const auto [it, fresh] = first.try_emplace(cluster, kept.checked);
    if (!fresh) it->second = std::min(it->second, kept.checked);
  }
  return first;
}

void RememberedRecords::CheckDeadKeys(uint32_t cluster, uint32_t first, const std::vector<uint64_t>& keys,
                                      const std::vector<uint8_t>& absent) {
  const uint32_t end = first + static_cast<uint32_t>(keys.size());
  // Whether a dead key from `kept`'s checked position on names `key`; else checks it further.
  const auto named = [&](uint64_t key, Kept& kept) {
    if (kept.record.cluster != cluster || kept.checked < first || kept.checked >= end) return false;
    for (uint32_t position = kept.checked; position < end; ++position) {
      if (absent[position - first] != 0) {
        kept.checked = position;
        return false;
      }
      if (keys[position - first] == key) return true;
    }
    kept.checked = end;
    return false;
  };
  for (auto it = records_.begin(); it != records_.end();) {
    it = named(it->first, it->second) ? records_.erase(it) : std::next(it);
  }
}

const RememberedRecords::Record* RememberedRecords::Find(uint64_t key, const ClusterMarks& marks) const {
  const auto it = records_.find(key);
  if (it == records_.end()) return nullptr;
  const uint32_t cluster = it->second.record.cluster;
  const bool checked = cluster < marks.removed.size() && it->second.checked == marks.removed[cluster];
  return checked ? &it->second.record : nullptr;
}

void RememberedRecords::Clear() {
  records_.clear();
  noted_.clear();
}

}  // namespace ombrix_encrypted_index
