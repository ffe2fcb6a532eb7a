// The dead keys of clusters read lately, so that the top-ups of several cached clusters read each
// of them once: a top-up checks the strays of a cluster against the dead keys of the clusters
// their records name, and after a large write every cached cluster checks its strays against
// much the same dead keys. A dead key, once stored at its position, is never written over until
// the cluster is laid out anew, which starts its removed count again and raises the removal epoch
// (the owner then forgets them all); one not stored yet (a write under way, or one that died) is
// not kept.
//
// Owned by value by one encrypted index core beside its cluster cache; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ombrix_encrypted_index {

class KnownDeadKeys {
 public:
  // At most this many keys are kept (8 bytes each); past it, further ones are read as before.
  static constexpr size_t kCapacityKeys = size_t{1} << 20;

  // The dead key stored at `position` among `cluster`'s, when kept.
  std::optional<uint64_t> Find(uint32_t cluster, uint32_t position) const;

  // Keeps the dead keys of `cluster` read from position `first` on (`keys`, one per position, and
  // `absent`, 1 where none is stored), up to the first not stored: joined to those kept when the
  // two runs meet, else in their place.
  void Note(uint32_t cluster, uint32_t first, const std::vector<uint64_t>& keys, const std::vector<uint8_t>& absent);

  // Forgets the keys of every cluster that counts fewer dead keys in `removed` (one count per
  // cluster) than it keeps, or is not counted: laid out anew.
  void Prune(const std::vector<uint32_t>& removed);

  void Clear();

 private:
  // The stored dead keys of one cluster at positions first, first + 1, ...
  struct Run {
    uint32_t first = 0;
    std::vector<uint64_t> keys;
    uint32_t end() const { return first + static_cast<uint32_t>(keys.size()); }
  };
  std::unordered_map<uint32_t, Run> runs_;
  size_t size_ = 0;
};

}  // namespace ombrix_encrypted_index
