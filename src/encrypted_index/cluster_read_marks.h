// Where a cached cluster's next top-up reads from. A cluster's token entries and dead keys are only
// ever appended, and every write counts its entries and dead keys in the counter map before it
// writes anything: so the marks of a map in which no write in a cluster was under way ("settled")
// bound every change made to it since, as the entries counted past that count, the dead keys past
// that removed count and the records these reach. A cluster read (whole or topped up) while writes
// in it are under way keeps the marks of the last map in which it was settled, so that each query
// reads again what those writes changed, until none is under way: no whole read is needed.
//
// Owned by value by one encrypted index core beside its cluster cache; not thread-safe (one thread
// at a time, as the cache).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ombrix_encrypted_index {

struct ClusterMarks;

// A cluster's marks in one counter map: its change and removed marks and its count.
struct ReadMarks {
  uint32_t changes = 0;
  uint32_t removed = 0;
  uint32_t count = 0;
  bool operator==(const ReadMarks&) const = default;
};

class ClusterReadMarks {
 public:
  // Notes the held counter map (`counts`, `marks`) at `now_ms` (system clock): each cluster in
  // which no write is under way is settled at its marks in it.
  void NoteMap(const std::vector<uint32_t>& counts, const ClusterMarks& marks, int64_t now_ms);

  // The marks a cluster read now stands for: the map's own when no write in it is under way, else
  // the last marks it was settled at, provided the map counts past them; nullopt when no such marks
  // are known (the cluster is then served only for a short time, see kProvisionalLifetime).
  std::optional<ReadMarks> BaseOf(uint32_t cluster, const std::vector<uint32_t>& counts, const ClusterMarks& marks,
                                  int64_t now_ms) const;

  // The marks a cached cluster's next top-up reads from; nullptr when it has none.
  const ReadMarks* Find(uint32_t cluster) const;
  void Set(uint32_t cluster, const ReadMarks& marks) { read_[cluster] = marks; }
  void Forget(uint32_t cluster) { read_.erase(cluster); }
  // Forgets every cluster's marks, settled ones included: the cache was emptied, perhaps because
  // the index was laid out anew.
  void Clear();

 private:
  std::unordered_map<uint32_t, ReadMarks> read_;
  std::vector<std::optional<ReadMarks>> settled_;  // per cluster
};

}  // namespace ombrix_encrypted_index
