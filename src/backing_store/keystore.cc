#include "backing_store/keystore.h"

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

Keystore::MapRead Keystore::GetMapUnlessVersion(const uint64_t& map_key, const uint64_t& version_key,
                                                uint64_t known) {
  auto [map, version] = GetMap(map_key, version_key);
  if (version == known) return {Bytes(), version, true};
  return {std::move(map), version, false};
}

void Keystore::BatchReadVariable(const std::vector<uint64_t>& keys,
                                 const std::function<void(const std::vector<ValueView>&)>& read) {
  const std::vector<Bytes> values = BatchGetVariable(keys);
  read(std::vector<ValueView>(values.begin(), values.end()));
}

}  // namespace ombrix_encrypted_index::internal::backing_store
