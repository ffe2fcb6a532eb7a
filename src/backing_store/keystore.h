// The one interface over a backend store: unsigned 64-bit keys mapped to byte strings, named
// configuration items, and one versioned map updated by compare-and-set. The encrypted index core
// keeps four stores per index, one per BackingStoreType role; the store id (hashed index name +
// role) separates the stores of all indexes that share a backend.
//
// Implementations: MemoryKeystore, PostgresKeystore, RedisKeystore; CreateKeystore (factory.h)
// picks one from a DBConfig. Keystore itself holds no data: each implementation keeps its own
// `value_size_` (row width of BatchPushItems/BatchGetItems, 8 after construction, changed only by
// SetValueSize) and `hashed_index_name_` (its store id, see StoreId/PostgresStoreId below).
//
// Thread-safety: none. One keystore object is used by one thread at a time; processes that share
// a backend stay consistent only through PushMap.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"

namespace ombrix_encrypted_index {

// Role of a store within an index.
enum class BackingStoreType : int32_t { INDEX = 0, CONFIG = 1, ITEMS = 2, DATA = 3 };

namespace internal::backing_store {

using Bytes = std::vector<uint8_t>;
// The bytes of one stored value, lent out for the length of one call.
using ValueView = std::span<const uint8_t>;

// Store id of the memory and Redis keystores: hashed index name + role, modulo 2^64 (the 32-bit
// role widened with its sign).
constexpr uint64_t StoreId(uint64_t hashed_index_name, BackingStoreType role) {
  return hashed_index_name +
         static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(role)));
}

// Store id of the PostgreSQL keystore: StoreId with bit 63 cleared, so that it fits the signed
// BIGINT column that holds it.
constexpr uint64_t PostgresStoreId(uint64_t hashed_index_name, BackingStoreType role) {
  return StoreId(hashed_index_name, role) & ~(uint64_t{1} << 63);
}

// Version numbers are stored as 8 bytes, least significant first (memory and PostgreSQL).
Bytes EncodeVersion(uint64_t version);
// The number in the first 8 bytes of `bytes` (little-endian); `bytes` must hold at least 8.
uint64_t DecodeVersion(const Bytes& bytes);

// What every operation of an index that is gone (deleted, created anew, or lost by its backend,
// its tables dropped included) raises: the core once it finds the index identity gone, a keystore
// once it finds the table that held the store gone.
inline constexpr const char* kIndexGoneMessage =
    "The index was deleted, created anew or lost by its backend after this object opened it; "
    "this object no longer reads or writes it. Load the index again to go on.";
class IndexGoneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by every use of a server connection in a process forked from the one that opened it
// (backing_store/process_bound.h): it stays that process's, so an operation that retries failures
// gives up at once on this one.
class InheritedConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when the backend gave no answer within the connection's read timeout (the outcome of the
// command is unknown), or did not let a connection open within its connect timeout. Running the
// command again, or connecting again, would only wait once more: the operation ends with it.
class BackendTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws `message`, a failure told again with more words, as BackendTimeoutError or
// InheritedConnectionError when `cause` is one, else as std::runtime_error.
[[noreturn]] inline void ThrowReworded(const std::exception& cause, const std::string& message) {
  if (dynamic_cast<const BackendTimeoutError*>(&cause) != nullptr) throw BackendTimeoutError(message);
  if (dynamic_cast<const InheritedConnectionError*>(&cause) != nullptr) throw InheritedConnectionError(message);
  throw std::runtime_error(message);
}

// The entry a guarded store's writes require: `key` of the index store of the index whose
// hashed name is given (in the backend location of the guarded store; `table_name` is that index
// store's table where the backend has tables) must hold `expected`; an empty `expected` requires
// the entry absent or empty. The core guards the stores of an index with its identity, so that a
// writer of an index that was deleted (or deleted and created anew under the same name and key)
// writes nothing into, and removes nothing from, what the stores hold by then; and a deletion or
// creation that empties stores no index holds guards them with no identity, so that it removes
// nothing once an index takes them.
struct WriteGuard {
  uint64_t hashed_index_name = 0;
  uint64_t key = 0;
  Bytes expected;
  std::string table_name;
};

// Entries of the index store of the index whose hashed name is given, in the backend location of
// a store that reads them beside its own values (`table_name`: that index store's table where the
// backend has tables); see Keystore::BatchReadVariableThen.
struct IndexStoreEntries {
  uint64_t hashed_index_name = 0;
  std::vector<uint64_t> keys;
  std::string table_name;
};

// Raised by a write that the entry a store's writes require unchanged (Keystore::RequireUnchanged)
// refused: that entry holds another value by now, and nothing of the write was stored.
class RequiredEntryChangedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Expected values of BatchSwapVariable at least this long match as a prefix of the stored value;
// shorter ones match the whole value only.
inline constexpr size_t kSwapPrefixBytes = 8;

// The version GetMap reads from a stored version that is not one: PushMap never reaches it.
inline constexpr uint64_t kUnreadableMapVersion = ~uint64_t{0};

class Keystore {
 public:
  virtual ~Keystore() = default;

  // From now on (none: no longer) every write and removal of single keys or batches (pushes,
  // PushMap, SwapItem, deletions of keys, DeleteIndex) checks the guard in the same atomic step as
  // the write; one that finds the guard's entry holding anything else (or nothing, where it
  // expects a value) changes nothing and throws IndexGoneError. Stores whose data no other client
  // reaches (memory) check nothing, but their DeleteIndex keeps the guard's entry as the others'.
  virtual void GuardWrites(std::optional<WriteGuard> guard) { (void)guard; }

  // From now on (none: no longer), besides the guard, every write and removal of single keys or
  // batches finds, in the same atomic step, `required`'s entry (of the same index store as the
  // guard's, when one is set) holding exactly its expected value (empty: absent or empty); one that
  // finds anything else changes nothing and throws RequiredEntryChangedError (a gone index is
  // IndexGoneError first). A caller requires an entry that every change of its plans rewrites, so
  // that what it planned under one value lands only while that value stands. Stores that no other
  // client reaches (memory) check nothing.
  virtual void RequireUnchanged(std::optional<WriteGuard> required) { (void)required; }

  // Stores row i of `values` under keys[i]; a repeated key ends with its last row. Throws
  // std::invalid_argument when keys are empty, the row count differs from the key count, or the
  // row width is not value_size_.
  virtual void BatchPushItems(const std::vector<uint64_t>& keys,
                              const ombrix::Array2D<uint8_t>& values) = 0;
  // Stores values[i] under keys[i]; empty values are skipped (an earlier value stays).
  virtual void BatchPushVariable(const std::vector<uint64_t>& keys,
                                 const std::vector<Bytes>& values) = 0;
  // Stores one value, replacing an earlier one; an empty value is stored as empty.
  virtual void PushItem(const uint64_t& key, const Bytes& value) = 0;
  // Compare-and-set: when the version stored under version_key equals expected_version (none
  // stored counts as 0), stores map under map_key and expected_version + 1 under version_key and
  // returns true; otherwise stores nothing and returns false.
  virtual bool PushMap(const uint64_t& map_key, const Bytes& map, const uint64_t& version_key,
                       const uint64_t& expected_version) = 0;
  // Compare-and-set of one value: replaces it by `value` only while it still holds exactly
  // `expected` (an absent key and an empty value both match empty `expected`, as both read back
  // empty); false when it did not.
  virtual bool SwapItem(const uint64_t& key, const Bytes& expected, const Bytes& value) = 0;
  // Compare-and-set of many keys, each on its own: values[i] replaces the value under keys[i]
  // only while that value begins with the bytes expected[i], and an expected[i] shorter than
  // kSwapPrefixBytes only while the value is exactly expected[i] (an empty expected[i]: only while
  // the key is absent or holds an empty value); an empty values[i] removes the key instead. Keys must
  // be distinct. Returns per key 1 when it was changed, 0 when it was not. Throws
  // std::invalid_argument when the three lists differ in size or an expected value and its new
  // value are both empty.
  virtual std::vector<uint8_t> BatchSwapVariable(const std::vector<uint64_t>& keys,
                                                 const std::vector<Bytes>& expected,
                                                 const std::vector<Bytes>& values) = 0;
  // Removes the listed keys; absent keys are ignored, an empty list removes nothing.
  virtual void BatchDeleteItems(const std::vector<uint64_t>& keys) = 0;
  virtual void DeleteItem(const uint64_t& key) = 0;
  // The stored value, empty when the key is absent.
  virtual Bytes GetItem(const uint64_t& key) = 0;
  // (map, version); an absent map reads as empty bytes, an absent version as 0 and a stored
  // version that is no version (not what PushMap stores) as kUnreadableMapVersion.
  virtual std::pair<Bytes, uint64_t> GetMap(const uint64_t& map_key,
                                            const uint64_t& version_key) = 0;
  // What a reader holds of the map: the version it read and the leading bytes of the map stored
  // with it; and per key read beside it, the leading bytes of the value it holds of that key
  // (empty: none; an empty list: none of any key). See GetMapUnlessHeld.
  struct HeldMap {
    uint64_t version = 0;
    Bytes stamp;
    std::vector<Bytes> value_stamps;
  };
  // GetMap with the values under `keys` (as BatchGetVariable reads them, into `values`), all read
  // in one request and one atomic step; unless the stored version is held.version and the stored
  // map begins with held.stamp (a stamp that is not empty): then the map is not read (nor sent) and
  // only the version comes back, with `unchanged` set. Likewise a stored value that begins with its
  // key's stamp in held.value_stamps (not empty) is not sent: its `values` entry is left empty and
  // its `held_values` entry is 1 (0 for every other key). Leading bytes tell values apart when
  // each value is sealed under a fresh random nonce, as the map is. Throws std::invalid_argument
  // when held.value_stamps is neither empty nor as long as `keys`. This form reads them in several
  // requests.
  struct MapRead {
    Bytes map;
    uint64_t version = 0;
    bool unchanged = false;
    std::vector<Bytes> values;
    std::vector<uint8_t> held_values;
  };
  virtual MapRead GetMapUnlessHeld(const uint64_t& map_key, const uint64_t& version_key, const HeldMap& held,
                                   const std::vector<uint64_t>& keys);
  // One row of value_size_ bytes per key, in request order; absent keys give zero rows.
  virtual ombrix::Array2D<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) = 0;
  // One value per key, in request order; absent keys give empty vectors.
  virtual std::vector<Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) = 0;
  // Hands `read` the values BatchGetVariable returns, as views that stay valid only while `read`
  // runs; `read` must not use this keystore. This form copies them out through BatchGetVariable;
  // a store that holds its values in memory lends them where they lie.
  virtual void BatchReadVariable(const std::vector<uint64_t>& keys,
                                 const std::function<void(const std::vector<ValueView>&)>& read);
  // BatchReadVariable, then, in the same request and read no earlier than every value handed to
  // `read`, the values of `after`'s entries (empty: absent), returned in their order. A store that
  // cannot read them so (memory) reads its own values only and returns none: the caller reads those
  // entries itself. With no entries named, the values alone, and no entries.
  std::optional<std::vector<Bytes>> BatchReadVariableThen(
      const std::vector<uint64_t>& keys, const std::function<void(const std::vector<ValueView>&)>& read,
      const IndexStoreEntries& after);
  virtual void PushConfigItem(const std::string& name, const Bytes& value) = 0;
  // The named item; an absent item is a std::runtime_error.
  virtual Bytes LoadConfigItem(const std::string& name) = 0;
  virtual bool ConfigItemExists(const std::string& name) = 0;
  // Compare-and-set of a configuration item: replaces it by `value` only while it still holds
  // exactly `expected` (an absent item matches empty `expected`); false when it did not. Sealed
  // items carry a fresh nonce each time they are written, so equal bytes mean no write between.
  virtual bool SwapConfigItem(const std::string& name, const Bytes& expected, const Bytes& value) = 0;
  // Removes everything held under this store id (map and version included) but, on a store
  // guarded with a value, the guard's own entry where it lies in this store; a config store
  // removes the index's configuration items instead.
  virtual void DeleteIndex() = 0;
  // Of a config store: removes the index's configuration items in one atomic step, only while
  // its "<index name>.oei" holds exactly `params`; false (nothing removed) when it holds anything
  // else or nothing. A store that keeps no configuration items removes what DeleteIndex does.
  virtual bool DeleteConfigItemsWhile(const Bytes& params) = 0;
  // Number of entries held under this store id.
  virtual uint64_t GetTotalSize() = 0;
  // Every key held under this store id, in no defined order.
  virtual std::vector<uint64_t> GetAllKeys() = 0;
  virtual void SetValueSize(const uint64_t& size) = 0;

 protected:
  // BatchReadVariableThen with at least one entry named. This form reads the values alone and
  // returns none.
  virtual std::optional<std::vector<Bytes>> ReadVariableThenEntries(
      const std::vector<uint64_t>& keys, const std::function<void(const std::vector<ValueView>&)>& read,
      const IndexStoreEntries& after);
};

// Throws std::invalid_argument (as GetMapUnlessHeld does) when held.value_stamps is neither empty
// nor one stamp per key read.
void CheckValueStamps(const Keystore::HeldMap& held, size_t key_count);

}  // namespace internal::backing_store
}  // namespace ombrix_encrypted_index
