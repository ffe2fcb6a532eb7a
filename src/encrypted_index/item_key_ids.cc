/*
 * Remembers up to kCapacity key-to-id pairs, forgetting all of them at once when a batch would
 * overflow.
 */
#include "encrypted_index/item_key_ids.h"

namespace ombrix_encrypted_index {

void ItemKeyIds::Note(const std::vector<uint64_t>& keys, const std::vector<std::string>& ids) {
  // Example: 131000 kept plus 200 new clears the map first. A duplicate key keeps its first id.
  if (ids_.size() + keys.size() > kCapacity) ids_.clear();
  for (size_t i = 0; i < keys.size() && ids_.size() < kCapacity; ++i) ids_.try_emplace(keys[i], ids[i]);
}

const std::string* ItemKeyIds::Find(uint64_t key) const {
  const auto it = ids_.find(key);
  return it == ids_.end() ? nullptr : &it->second;
}

}  // namespace ombrix_encrypted_index
