/*
 * Hands out a name's claim as a shared token; the weak copy kept in the map marks the name taken.
 */
#include "index/memory_index_names.h"

namespace ombrix::internal {

std::shared_ptr<const void> MemoryIndexNames::Claim(const std::string& name) {
  const std::lock_guard lock(mutex_);
  // Pruning first keeps the map from holding every name ever claimed.
  std::erase_if(claims_, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<const void>& claim = claims_[name];
  if (!claim.expired()) return nullptr;
  std::shared_ptr<const void> made = std::make_shared<const char>('\0');
  claim = made;
  return made;
}

}  // namespace ombrix::internal
