/*
 * Keeps one run of consecutive stored dead keys per cluster, extending or replacing it on each
 * read, and counts every kept key against kCapacityKeys.
 */
#include "encrypted_index/known_dead_keys.h"

#include <algorithm>
#include <iterator>

namespace ombrix_encrypted_index {

std::optional<uint64_t> KnownDeadKeys::Find(uint32_t cluster, uint32_t position) const {
  const auto run = runs_.find(cluster);
  if (run == runs_.end() || position < run->second.first || position >= run->second.end()) return std::nullopt;
  return run->second.keys[position - run->second.first];
}

void KnownDeadKeys::Note(uint32_t cluster, uint32_t first, const std::vector<uint64_t>& keys,
                         const std::vector<uint8_t>& absent) {
  // stored is the length of the leading stretch with no absent position, so nothing is kept from
  // the first absent one on.
  const size_t stored = static_cast<size_t>(std::find(absent.begin(), absent.end(), uint8_t{1}) - absent.begin());
  if (stored == 0) return;
  Run read{first, {keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(stored)}};
  Run& kept = runs_[cluster];
  const size_t before = kept.keys.size();
  // Runs meet when they overlap or touch. read is copied last, so its keys win. Example: kept
  // 10-13 and read 12-16 join as 10-16.
  if (!kept.keys.empty() && read.first <= kept.end() && kept.first <= read.end()) {
    // The runs meet: their union, each position's key as either holds it.
    Run joined{std::min(kept.first, read.first), {}};
    joined.keys.resize(std::max(kept.end(), read.end()) - joined.first);
    for (const Run* run : {&kept, &read}) {
      std::copy(run->keys.begin(), run->keys.end(), joined.keys.begin() + (run->first - joined.first));
    }
    read = std::move(joined);
  } else if (read.keys.size() < kept.keys.size()) {
    return;  // the longer run stays
  }
  // Over capacity the old run stays, and an entry just created by runs_[cluster] is erased again.
  if (size_ - before + read.keys.size() > kCapacityKeys) {
    if (before == 0) runs_.erase(cluster);
    return;
  }
  size_ = size_ - before + read.keys.size();
  kept = std::move(read);
}

void KnownDeadKeys::Prune(const std::vector<uint32_t>& removed) {
  std::erase_if(runs_, [&](const auto& entry) {
    // A run ending past the cluster's removed count is forgotten, and so is the run of a cluster
    // the counts do not cover.
    const bool gone = entry.first >= removed.size() || entry.second.end() > removed[entry.first];
    if (gone) size_ -= entry.second.keys.size();
    return gone;
  });
}

void KnownDeadKeys::Clear() {
  runs_.clear();
  size_ = 0;
}

}  // namespace ombrix_encrypted_index
