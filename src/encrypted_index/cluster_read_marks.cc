#include "encrypted_index/cluster_read_marks.h"

#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

namespace {

ReadMarks MarksIn(uint32_t cluster, const std::vector<uint32_t>& counts, const ClusterMarks& marks) {
  return {marks.changes[cluster], marks.removed[cluster], counts[cluster]};
}

}  // namespace

void ClusterReadMarks::NoteMap(const std::vector<uint32_t>& counts, const ClusterMarks& marks, int64_t now_ms) {
  settled_.resize(counts.size());
  for (uint32_t c = 0; c < counts.size(); ++c) {
    if (!marks.WritesUnderWay(c, now_ms)) settled_[c] = MarksIn(c, counts, marks);
  }
}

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

std::optional<ClusterReadState> ClusterReadMarks::WholeRead(uint32_t cluster, const std::vector<uint32_t>& counts,
                                                            const ClusterMarks& marks, int64_t now_ms) const {
  ClusterReadState state;
  if (!marks.WritesUnderWay(cluster, now_ms)) {
    state.read = MarksIn(cluster, counts, marks);
    return state;
  }
  if (cluster >= settled_.size() || !settled_[cluster]) return std::nullopt;
  const ReadMarks& settled = *settled_[cluster];
  if (settled.count > counts[cluster] || settled.removed > marks.removed[cluster] ||
      settled.changes >= marks.changes[cluster]) {
    return std::nullopt;  // not of this layout
  }
  state.read = settled;
  return state;
}

std::unordered_map<uint32_t, uint32_t> ClusterReadMarks::SettledRemoved(const std::vector<uint32_t>& homes) const {
  std::unordered_map<uint32_t, uint32_t> removed;
  for (uint32_t home : homes) {
    if (home < settled_.size() && settled_[home]) removed.emplace(home, settled_[home]->removed);
  }
  return removed;
}

const ClusterReadState* ClusterReadMarks::Find(uint32_t cluster) const {
  const auto it = states_.find(cluster);
  return it == states_.end() ? nullptr : &it->second;
}

void ClusterReadMarks::Clear() {
  states_.clear();
  settled_.clear();
}

}  // namespace ombrix_encrypted_index
