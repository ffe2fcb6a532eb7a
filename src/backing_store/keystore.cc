/*
 * Holds the little-endian version encoding and Keystore's default forms of its composite reads,
 * built only from its pure virtual calls. GetMapUnlessHeld combines GetMap and BatchGetVariable.
 * BatchReadVariable lends copies from BatchGetVariable. BatchReadVariableThen hands off to
 * ReadVariableThenEntries only when entries are named.
 */
#include "backing_store/keystore.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>

namespace ombrix_encrypted_index::internal::backing_store {

// Example: 0x0102 encodes as 02 01 00 00 00 00 00 00.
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

// An empty stamp never matches, so an empty stamp holds nothing and its bytes are always sent.
bool BeginsWithStamp(const Bytes& value, const Bytes& stamp) {
  return !stamp.empty() && value.size() >= stamp.size() && std::equal(stamp.begin(), stamp.end(), value.begin());
}

}  // namespace

void CheckValueStamps(const Keystore::HeldMap& held, size_t key_count) {
  if (!held.value_stamps.empty() && held.value_stamps.size() != key_count) {
    throw std::invalid_argument("A map read holds " + std::to_string(held.value_stamps.size()) +
                                " value stamps for " + std::to_string(key_count) + " keys");
  }
}

Keystore::MapRead Keystore::GetMapUnlessHeld(const uint64_t& map_key, const uint64_t& version_key,
                                             const HeldMap& held, const std::vector<uint64_t>& keys) {
  // Checked before any read, so a bad stamp list reads nothing. It also keeps the stamp loop below
  // within the one value per key that BatchGetVariable returns.
  CheckValueStamps(held, keys.size());
  MapRead read;
  // This form fetches the whole map and only drops it afterwards. Unchanged needs both the held
  // version and the held map prefix.
  std::tie(read.map, read.version) = GetMap(map_key, version_key);
  read.unchanged = read.version == held.version && BeginsWithStamp(read.map, held.stamp);
  if (read.unchanged) read.map.clear();
  if (!keys.empty()) read.values = BatchGetVariable(keys);
  read.held_values.assign(keys.size(), 0);
  for (size_t i = 0; i < held.value_stamps.size(); ++i) {
    if (BeginsWithStamp(read.values[i], held.value_stamps[i])) {
      read.values[i].clear();
      read.held_values[i] = 1;
    }
  }
  return read;
}

void Keystore::BatchReadVariable(const std::vector<uint64_t>& keys,
                                 const std::function<void(const std::vector<ValueView>&)>& read) {
  const std::vector<Bytes> values = BatchGetVariable(keys);
  read(std::vector<ValueView>(values.begin(), values.end()));
}

std::optional<std::vector<Bytes>> Keystore::BatchReadVariableThen(
    const std::vector<uint64_t>& keys, const std::function<void(const std::vector<ValueView>&)>& read,
    const IndexStoreEntries& after) {
  // With no entries named the result is an engaged empty vector, unlike the nullopt that means the
  // store read no entries.
  if (!after.keys.empty()) return ReadVariableThenEntries(keys, read, after);
  BatchReadVariable(keys, read);
  return std::vector<Bytes>();
}

std::optional<std::vector<Bytes>> Keystore::ReadVariableThenEntries(
    const std::vector<uint64_t>& keys, const std::function<void(const std::vector<ValueView>&)>& read,
    const IndexStoreEntries& after) {
  (void)after;
  // After reading, returns nullopt, so the caller reads after's entries itself.
  BatchReadVariable(keys, read);
  return std::nullopt;
}

}  // namespace ombrix_encrypted_index::internal::backing_store
