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

void Keystore::BatchReadVariable(const std::vector<uint64_t>& keys,
                                 const std::function<void(const std::vector<ValueView>&)>& read) {
  const std::vector<Bytes> values = BatchGetVariable(keys);
  read(std::vector<ValueView>(values.begin(), values.end()));
}

}  // namespace ombrix_encrypted_index::internal::backing_store
