/*
 * Keeps, for each cached cluster, the marks it was read up to and what it must read again, plus
 * the last marks each cluster was settled at. NoteMap records settled marks from each counter map
 * it is given. WholeRead falls back on those marks while a write is under way, and SettledRemoved
 * hands stray homes their starting removed counts. ClusterMarkList holds sorted (cluster, mark)
 * pairs so the stray checks can search or merge them without sorting.
 */
#include "encrypted_index/cluster_read_marks.h"

#include <algorithm>

#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

namespace {

// Indexes all three vectors by cluster without a bounds check, so the caller must pass a cluster
// inside both counts and the marks.
ReadMarks MarksIn(uint32_t cluster, const std::vector<uint32_t>& counts, const ClusterMarks& marks) {
  return {marks.changes[cluster], marks.removed[cluster], counts[cluster]};
}

}  // namespace

void ClusterReadMarks::NoteMap(const std::vector<uint32_t>& counts, const ClusterMarks& marks, int64_t now_ms) {
  // Growing keeps earlier settled marks and starts new clusters unsettled (nullopt); shrinking
  // drops the marks past the new size.
  settled_.resize(counts.size());
  for (uint32_t c = 0; c < counts.size(); ++c) {
    // A cluster with a write under way keeps whatever it was last settled at, so its entry may lag
    // many maps behind.
    if (!marks.WritesUnderWay(c, now_ms)) settled_[c] = MarksIn(c, counts, marks);
  }
}

// Lets lower_bound compare a pair with a bare cluster number; this holds only while marks_ stays
// ascending by cluster.
bool ClusterMarkList::Before(const value_type& mark, uint32_t cluster) { return mark.first < cluster; }

ClusterMarkList::iterator ClusterMarkList::LowerBound(uint32_t cluster) {
  return std::lower_bound(marks_.begin(), marks_.end(), cluster, Before);
}

ClusterMarkList::const_iterator ClusterMarkList::find(uint32_t cluster) const {
  const auto it = std::lower_bound(marks_.begin(), marks_.end(), cluster, Before);
  return it != marks_.end() && it->first == cluster ? it : marks_.end();
}

std::pair<ClusterMarkList::iterator, bool> ClusterMarkList::try_emplace(uint32_t cluster, uint32_t mark) {
  const auto it = LowerBound(cluster);
  if (it != marks_.end() && it->first == cluster) return {it, false};
  // Inserting at the lower bound keeps marks_ ascending; a cluster already present keeps its old
  // mark.
  return {marks_.insert(it, {cluster, mark}), true};
}

void ClusterMarkList::erase(uint32_t cluster) {
  const auto it = LowerBound(cluster);
  if (it != marks_.end() && it->first == cluster) marks_.erase(it);
}

// Roles 3 (both bits) or any other value fall to the default, so the key may change either way;
// for example, kDeadKey with kElsewhere gives false.
bool MayStillChange(uint8_t roles, RecordFound found) {
  switch (roles) {
    case kNewEntry:
      return found != RecordFound::kHere;
    case kDeadKey:
      return found == RecordFound::kHere;
    default:
      return true;
  }
}

bool StraysToCheck(const ClusterReadState& state, uint32_t home, uint32_t home_changes, const ClusterMarks& marks,
                   int64_t now_ms) {
  // A home outside the map always counts as to check, and this also guards the removed lookup
  // below.
  if (home >= marks.changes.size()) return true;
  const auto checked = state.stray_homes.find(home);
  // A home absent from stray_homes is checked only when it changed or a write in it is under way.
  return StrayHomeChanged(home, home_changes, marks.changes) || marks.WritesUnderWay(home, now_ms) ||
         (checked != state.stray_homes.end() && checked->second < marks.removed[home]);
}

bool AnyStraysToCheck(const ClusterReadState& state, const std::vector<std::pair<uint32_t, uint32_t>>& homes,
                      const ClusterMarks& marks, int64_t now_ms) {
  // Settles every per-home test first, so the merge below indexes marks.removed only for homes
  // already found inside marks.changes.
  for (const auto& [home, home_changes] : homes) {
    if (home >= marks.changes.size() || StrayHomeChanged(home, home_changes, marks.changes) ||
        marks.WritesUnderWay(home, now_ms)) {
      return true;
    }
  }
  auto pair = homes.begin();
  for (const auto& [home, checked] : state.stray_homes) {
    while (pair != homes.end() && pair->first < home) ++pair;
    if (pair == homes.end()) break;
    if (pair->first == home && checked < marks.removed[home]) return true;
  }
  return false;
}

uint32_t CheckedUpTo(uint32_t home, uint32_t checked, const std::vector<uint32_t>& unwritten,
                     std::optional<uint32_t> recheck_from, const ClusterMarks& marks, int64_t now_ms) {
  // For example, with checked 4, removed 10, a write under way, unwritten {2, 7} and recheck_from
  // 9, the first gap at or past 4 is 7, so the result is 7.
  uint32_t up_to = marks.removed[home];
  if (marks.WritesUnderWay(home, now_ms)) {
    const auto gap = std::lower_bound(unwritten.begin(), unwritten.end(), checked);
    if (gap != unwritten.end()) up_to = std::min(up_to, *gap);
    if (recheck_from) up_to = std::min(up_to, *recheck_from);
  }
  // The max keeps the checked count from moving backward when a cap falls below checked.
  return std::max(checked, up_to);
}

std::optional<ClusterReadState> ClusterReadMarks::WholeRead(uint32_t cluster, const std::vector<uint32_t>& counts,
                                                            const ClusterMarks& marks, int64_t now_ms) const {
  ClusterReadState state;
  if (!marks.WritesUnderWay(cluster, now_ms)) {
    state.read = MarksIn(cluster, counts, marks);
    return state;
  }
  if (cluster >= settled_.size() || !settled_[cluster]) return std::nullopt;
  const ReadMarks& settled = *settled_[cluster];
  // The settled marks must not run past the map: count and removed may be no higher, and changes
  // must be strictly lower.
  if (settled.count > counts[cluster] || settled.removed > marks.removed[cluster] ||
      settled.changes >= marks.changes[cluster]) {
    return std::nullopt;  // not of this layout
  }
  state.read = settled;
  return state;
}

ClusterMarkList ClusterReadMarks::SettledRemoved(const std::vector<uint32_t>& homes) const {
  ClusterMarkList removed;
  for (uint32_t home : homes) {
    // Homes that are out of range or were never settled are left out; a repeated home keeps its
    // first entry.
    if (home < settled_.size() && settled_[home]) removed.try_emplace(home, settled_[home]->removed);
  }
  return removed;
}

void ClusterReadMarks::Set(uint32_t cluster, ClusterReadState state) { states_[cluster] = std::move(state); }

const ClusterReadState* ClusterReadMarks::Find(uint32_t cluster) const {
  const auto it = states_.find(cluster);
  // The pointer refers into states_ and holds until the cluster is forgotten or Clear runs.
  return it == states_.end() ? nullptr : &it->second;
}

void ClusterReadMarks::Clear() {
  states_.clear();
  settled_.clear();
}

}  // namespace ombrix_encrypted_index
