#include "encrypted_index/remembered_records.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

void RememberedRecords::Note(uint64_t key, Record record, uint32_t settled_removed) {
  const auto before = records_.find(key);
  if (before != records_.end()) Drop(before);
  const size_t bytes = sizeof(Kept) + record.entry.item_id.size() + record.entry.payload.size() +
                       record.entry.metadata.size();
  if (bytes > kCapacityBytes) return;
  records_.emplace(key, Kept{std::move(record), settled_removed, next_noted_, bytes});
  noted_.emplace_back(next_noted_++, key);
  bytes_ += bytes;
  while (bytes_ > kCapacityBytes) {
    const auto [noted, oldest] = noted_.front();
    noted_.pop_front();
    const auto kept = records_.find(oldest);
    if (kept != records_.end() && kept->second.noted == noted) Drop(kept);
  }
  if (noted_.size() > 2 * records_.size() + 64) {  // mostly of records dropped since
    std::erase_if(noted_, [&](const std::pair<uint64_t, uint64_t>& entry) {
      const auto kept = records_.find(entry.second);
      return kept == records_.end() || kept->second.noted != entry.first;
    });
  }
}

void RememberedRecords::Drop(Records::iterator kept) {
  bytes_ -= kept->second.bytes;
  records_.erase(kept);
}

std::unordered_map<uint32_t, uint32_t> RememberedRecords::DeadKeysToCheck(const ClusterMarks& marks) {
  std::unordered_map<uint32_t, uint32_t> first;
  for (auto it = records_.begin(); it != records_.end();) {
    const auto next = std::next(it);
    const uint32_t cluster = it->second.record.cluster;
    const uint32_t checked = it->second.checked;
    if (cluster >= marks.removed.size() || checked > marks.removed[cluster]) {
      Drop(it);
    } else if (checked < marks.removed[cluster]) {
      const auto [from, fresh] = first.try_emplace(cluster, checked);
      if (!fresh) from->second = std::min(from->second, checked);
    }
    it = next;
  }
  return first;
}

void RememberedRecords::CheckDeadKeys(uint32_t cluster, uint32_t first, const std::vector<uint64_t>& keys,
                                      const std::vector<uint8_t>& absent, bool writing) {
  const uint32_t end = first + static_cast<uint32_t>(keys.size());
  // Whether `kept` may have changed: a dead key from its checked position on names `key`, or is
  // not stored with no write under way; else checks it further.
  const auto named = [&](uint64_t key, Kept& kept) {
    if (kept.record.cluster != cluster || kept.checked < first || kept.checked >= end) return false;
    for (uint32_t position = kept.checked; position < end; ++position) {
      if (absent[position - first] != 0) {
        kept.checked = position;
        return !writing;
      }
      if (keys[position - first] == key) return true;
    }
    kept.checked = end;
    return false;
  };
  for (auto it = records_.begin(); it != records_.end();) {
    const auto next = std::next(it);
    if (named(it->first, it->second)) Drop(it);
    it = next;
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
  bytes_ = 0;
}

}  // namespace ombrix_encrypted_index
