// How the Redis keystore names things in Redis: store-hash keys and fields are 64-bit numbers
// written as 8 raw bytes, least significant first; map-hash keys and fields are decimal text; the
// table name is the key of the config hash, sent byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ombrix_encrypted_index::internal::backing_store {

// The 8 bytes of `value`, least significant first.
inline std::array<char, 8> LittleEndianBytes(uint64_t value) {
  std::array<char, 8> bytes;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The number whose 8 little-endian bytes start at `bytes`.
inline uint64_t FromLittleEndianBytes(const char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return value;
}

// Redis key of a store's hash of entries.
inline std::string StoreHashKey(uint64_t store_id) {
  std::array<char, 8> bytes = LittleEndianBytes(store_id);
  return std::string(bytes.data(), bytes.size());
}

// Redis key of a store's map hash (counter map and version).
inline std::string MapHashKey(uint64_t store_id) { return std::to_string(store_id); }

// Throws std::invalid_argument for a table name that cannot name a config hash of its own: an
// empty one, or one holding a NUL byte (where tools and logs would cut it short).
inline void CheckRedisTableName(const std::string& table_name) {
  if (table_name.empty()) throw std::invalid_argument("Invalid Redis table name: table_name is empty");
  if (table_name.find('\0') != std::string::npos) {
    throw std::invalid_argument("Invalid Redis table name: table_name holds a NUL character");
  }
}

}  // namespace ombrix_encrypted_index::internal::backing_store
