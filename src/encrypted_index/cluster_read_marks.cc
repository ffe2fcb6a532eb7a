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

std::optional<ReadMarks> ClusterReadMarks::BaseOf(uint32_t cluster, const std::vector<uint32_t>& counts,
                                                  const ClusterMarks& marks, int64_t now_ms) const {
  if (!marks.WritesUnderWay(cluster, now_ms)) return MarksIn(cluster, counts, marks);
  if (cluster >= settled_.size() || !settled_[cluster]) return std::nullopt;
  const ReadMarks& settled = *settled_[cluster];
  if (settled.count > counts[cluster] || settled.removed > marks.removed[cluster] ||
      settled.changes >= marks.changes[cluster]) {
    return std::nullopt;  // not of this layout
  }
  return settled;
}

const ReadMarks* ClusterReadMarks::Find(uint32_t cluster) const {
  const auto it = read_.find(cluster);
  return it == read_.end() ? nullptr : &it->second;
}

void ClusterReadMarks::Clear() {
  read_.clear();
  settled_.clear();
}

}  // namespace ombrix_encrypted_index
