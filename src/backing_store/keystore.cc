#include "backing_store/keystore.h"

#include <algorithm>
#include <tuple>

namespace ombrix_encrypted_index::internal::backing_store {

Bytes EncodeVersion(uint64_t version) {
  Bytes bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(version >> (8 * i));
  return bytes;
}

uint64_t DecodeVersion(const Bytes& bytes) {
  uint64_t version = 0;
  for (int i = 0; i < 8; ++i) version |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return version;
}

namespace {

bool HoldsMap(const Keystore::HeldMap& held, const Bytes& map, uint64_t version) {
  return !held.stamp.empty() && version == held.version && map.size() >= held.stamp.size() &&
         std::equal(held.stamp.begin(), held.stamp.end(), map.begin());
}

}  // namespace

Keystore::MapRead Keystore::GetMapUnlessHeld(const uint64_t& map_key, const uint64_t& version_key,
                                             const HeldMap& held, const std::vector<uint64_t>& keys) {
  MapRead read;
  std::tie(read.map, read.version) = GetMap(map_key, version_key);
  read.unchanged = HoldsMap(held, read.map, read.version);
  if (read.unchanged) read.map.clear();
  if (!keys.empty()) read.values = BatchGetVariable(keys);
  return read;
}

void Keystore::BatchReadVariable(const std::vector<uint64_t>& keys,
                                 const std::function<void(const std::vector<ValueView>&)>& read) {
  const std::vector<Bytes> values = BatchGetVariable(keys);
  read(std::vector<ValueView>(values.begin(), values.end()));
}

}  // namespace ombrix_encrypted_index::internal::backing_store
