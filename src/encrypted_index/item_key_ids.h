// The item ids behind data keys (each id's SHA3 under the index's data key) that top-ups hashed,
// so that a top-up that finds a dead key's record missing can name the item that key stood for
// without hashing every id of its cluster again: beside a writer that deletes, every changed
// cluster of every query meets such keys, and its ids are mostly those hashed the query before.
// A key maps to one id for good (the hash is the id's), so what is kept never goes stale; it is
// only forgotten, all at once, when it grows past its capacity.
//
// Owned by value by one encrypted index core; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombrix_encrypted_index {

class ItemKeyIds {
 public:
  // At most this many ids are kept.
  static constexpr size_t kCapacity = size_t{1} << 17;

  // Keeps the id of each key (`keys` and `ids` parallel).
  void Note(const std::vector<uint64_t>& keys, const std::vector<std::string>& ids);
  // The id whose key is `key`, when kept; valid until the next Note.
  const std::string* Find(uint64_t key) const;

 private:
  std::unordered_map<uint64_t, std::string> ids_;
};

}  // namespace ombrix_encrypted_index
