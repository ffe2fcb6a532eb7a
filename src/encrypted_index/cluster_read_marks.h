// What a cached cluster must read again to stay as an uncached read finds it. A cluster's token
// entries and dead keys are only ever appended, and every write counts its entries and dead keys
// in the counter map before it writes any of them: so each top-up reads the entries and dead keys
// counted past what it read before, and the records they reach. A write under way may still
// write what it counted after a top-up read it: the keys whose records it may still replace (and
// the entries whose labels or records were not written yet) stay "due", read again at each query
// until no write in the cluster is under way (it ended, or its lease ran out).
//
// Which keys a write under way may still change, by the roles a key was read in (an entry counted
// in the cluster, a dead key of it) and the cluster its record names: a new entry's write stores
// the record naming this cluster, so one that names another or is missing may still change; a
// dead key's write replaces or removes the record naming this cluster, so one that still names it
// may still change; a key in both roles (stored again in the same cluster) may change either way.
//
// Also the marks of the last counter map in which no write in a cluster was under way ("settled"):
// a cluster read whole while a write in it is under way is read again from those marks.
//
// Owned by value by one encrypted index core beside its cluster cache; not thread-safe (one thread
// at a time, as the cache).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "encrypted_index/entry_placement.h"

namespace ombrix_encrypted_index {

struct ClusterMarks;

// A cluster's marks in one counter map: its change and removed marks and its count.
struct ReadMarks {
  uint32_t changes = 0;
  uint32_t removed = 0;
  uint32_t count = 0;
  bool operator==(const ReadMarks&) const = default;
};

// The roles a key was read in, as bits.
enum KeyRole : uint8_t { kNewEntry = 1, kDeadKey = 2 };

// Whether a write under way may still replace or write the record of a key read in `roles` and
// found as `found` (see above).
bool MayStillChange(uint8_t roles, RecordFound found);

// A mark per cluster for a few clusters, kept ascending by cluster in one vector: found by binary
// search, and read side by side with another ascending list without sorting a copy.
class ClusterMarkList {
 public:
  using value_type = std::pair<uint32_t, uint32_t>;  // a cluster and its mark
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  iterator begin() { return marks_.begin(); }
  iterator end() { return marks_.end(); }
  const_iterator begin() const { return marks_.begin(); }
  const_iterator end() const { return marks_.end(); }
  size_t size() const { return marks_.size(); }
  bool empty() const { return marks_.empty(); }

  const_iterator find(uint32_t cluster) const;
  // Adds the cluster at `mark` unless it has one; returns its place and whether it was added.
  std::pair<iterator, bool> try_emplace(uint32_t cluster, uint32_t mark);
  uint32_t& operator[](uint32_t cluster) { return try_emplace(cluster, 0).first->second; }
  void erase(uint32_t cluster);
  // Drops every (cluster, mark) pair for which `drop` holds.
  template <typename Predicate>
  void erase_if(Predicate drop) {
    std::erase_if(marks_, drop);
  }

 private:
  static bool Before(const value_type& mark, uint32_t cluster);
  iterator LowerBound(uint32_t cluster);
  std::vector<value_type> marks_;
};

// A cached cluster's read state: what its next top-up reads past, and what it reads again.
struct ClusterReadState {
  // One label read again: an entry (kNewEntry) or dead key (kDeadKey) at its position among them,
  // whose record was missing while a write was under way (the label may not be written yet).
  struct DueLabel {
    KeyRole role = kNewEntry;
    uint32_t position = 0;
    bool operator==(const DueLabel&) const = default;
  };
  ReadMarks read;                                // read up to these
  std::unordered_map<uint64_t, uint8_t> due_keys;  // data key -> roles it was read in
  std::vector<DueLabel> due_labels;
  // Per home of the cluster's strays (the cluster their records name), the count of its dead keys
  // past which a write may have replaced one of their records since they were read: a stray is read
  // again only once its home's dead keys past that count name it. A home left out: every change of
  // it reads them again.
  ClusterMarkList stray_homes;
  bool due() const { return !due_keys.empty() || !due_labels.empty(); }
};

// The change mark of `home` in `changes` (ClusterMarks::changes), 0 for a cluster past them: the
// mark a stray whose record names `home` is read at. Inline: a lookup asks it for every home of
// the strays its clusters keep.
inline uint32_t HomeChangeMark(const std::vector<uint32_t>& changes, uint32_t home) {
  return home < changes.size() ? changes[home] : 0;
}

// Whether the home of a stray read at its change mark `home_changes` changed since, by `changes`:
// every write that replaces or removes the stray's record changes that mark.
inline bool StrayHomeChanged(uint32_t home, uint32_t home_changes, const std::vector<uint32_t>& changes) {
  return HomeChangeMark(changes, home) != home_changes;
}

// Whether the strays of a cluster in `state` whose home (the cluster their records name) is `home`,
// renewed at its change mark `home_changes`, are to be checked against its dead keys: it changed
// since, a write in it is under way, or dead keys of it were left to check.
bool StraysToCheck(const ClusterReadState& state, uint32_t home, uint32_t home_changes, const ClusterMarks& marks,
                   int64_t now_ms);

// Whether StraysToCheck holds for any of `homes` (distinct pairs of a home and a change mark,
// ascending): the homes' dead keys left to check are read side by side with `homes` instead of
// looked up pair by pair, for a warm query asks this of every cluster it probes.
bool AnyStraysToCheck(const ClusterReadState& state, const std::vector<std::pair<uint32_t, uint32_t>>& homes,
                      const ClusterMarks& marks, int64_t now_ms);

// How far `home`'s dead keys stand checked for a cluster's strays once they were read from
// `checked` up to its removed count: all of them, but, while a write in it is under way, not past
// the first one not written yet (`unwritten`, ascending) nor past `recheck_from` (the first that
// named a stray whose record that write may still replace).
uint32_t CheckedUpTo(uint32_t home, uint32_t checked, const std::vector<uint32_t>& unwritten,
                     std::optional<uint32_t> recheck_from, const ClusterMarks& marks, int64_t now_ms);

class ClusterReadMarks {
 public:
  // Notes the held counter map (`counts`, `marks`) at `now_ms` (system clock): each cluster in
  // which no write is under way is settled at its marks in it.
  void NoteMap(const std::vector<uint32_t>& counts, const ClusterMarks& marks, int64_t now_ms);

  // The read state of a cluster read whole now: read up to the map's own marks when no write in it
  // is under way, else up to the last marks it was settled at, provided the map counts past them;
  // nullopt when no such marks are known (the cluster is then served only for a short time, see
  // kProvisionalLifetime).
  std::optional<ClusterReadState> WholeRead(uint32_t cluster, const std::vector<uint32_t>& counts,
                                            const ClusterMarks& marks, int64_t now_ms) const;

  // The removed count each of `homes` was last settled at (see ClusterReadState::stray_homes): every
  // write that may still replace a record naming it counted its dead keys past that. A home never
  // seen settled is left out.
  ClusterMarkList SettledRemoved(const std::vector<uint32_t>& homes) const;

  // A cached cluster's read state; nullptr when it has none (it is then not topped up).
  const ClusterReadState* Find(uint32_t cluster) const;
  void Set(uint32_t cluster, ClusterReadState state);
  void Forget(uint32_t cluster) { states_.erase(cluster); }
  // Forgets every cluster's state, settled marks included: the cache was emptied, perhaps because
  // the index was laid out anew.
  void Clear();

 private:
  std::unordered_map<uint32_t, ClusterReadState> states_;
  std::vector<std::optional<ReadMarks>> settled_;  // per cluster
};

}  // namespace ombrix_encrypted_index
