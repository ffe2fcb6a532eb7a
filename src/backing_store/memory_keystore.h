// MemoryKeystore: the Keystore of a memory location. Entries live in hash tables inside the object,
// only as long as it does and only in the process that made it; two memory keystores never share
// data. Configuration items are not supported (PushConfigItem and SwapConfigItem are ignored,
// LoadConfigItem throws).
// Thread-safety: none; one instance serves one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backing_store/entry_table.h"
#include "backing_store/keystore.h"

namespace ombrix_encrypted_index::internal::backing_store {

class MemoryKeystore : public Keystore {
 public:
  // `location` and `index_name` have no further use here; the store id is StoreId(hashed, role).
  MemoryKeystore(ombrix::DBConfig& location, const std::string& index_name,
                 const uint64_t& hashed_index_name, const BackingStoreType& role);

  void BatchPushItems(const std::vector<uint64_t>& keys,
                      const ombrix::Array2D<uint8_t>& values) override;
  void BatchPushVariable(const std::vector<uint64_t>& keys,
                         const std::vector<Bytes>& values) override;
  void PushItem(const uint64_t& key, const Bytes& value) override;
  bool PushMap(const uint64_t& map_key, const Bytes& map, const uint64_t& version_key,
               const uint64_t& expected_version) override;
  bool SwapItem(const uint64_t& key, const Bytes& expected, const Bytes& value) override;
  std::vector<uint8_t> BatchSwapVariable(const std::vector<uint64_t>& keys, const std::vector<Bytes>& expected,
                                         const std::vector<Bytes>& values) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(const uint64_t& key) override;
  Bytes GetItem(const uint64_t& key) override;
  std::pair<Bytes, uint64_t> GetMap(const uint64_t& map_key, const uint64_t& version_key) override;
  ombrix::Array2D<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  // Lends the stored values themselves, without copying.
  void BatchReadVariable(const std::vector<uint64_t>& keys,
                         const std::function<void(const std::vector<ValueView>&)>& read) override;
  void PushConfigItem(const std::string& name, const Bytes& value) override;
  Bytes LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  bool SwapConfigItem(const std::string& name, const Bytes& expected, const Bytes& value) override;
  // Checks nothing: only the entry that DeleteIndex keeps is taken from the guard.
  void GuardWrites(std::optional<WriteGuard> guard) override { guard_ = std::move(guard); }
  void DeleteIndex() override;
  bool DeleteConfigItemsWhile(const Bytes& params) override;
  uint64_t GetTotalSize() override;
  std::vector<uint64_t> GetAllKeys() override;
  void SetValueSize(const uint64_t& size) override;

 private:
  using Entries = EntryTable;

  // The inner map of this store id, or null when it does not exist.
  Entries* FindStore();
  // The value stored under each key (null where none) for the batch reads; logs as they do.
  std::vector<const EntryTable::Value*> FindForBatchRead(const std::vector<uint64_t>& keys);

  uint64_t value_size_;
  // Outer key: store id. Only hashed_index_name_ is ever used as an outer key.
  std::unordered_map<uint64_t, Entries> stores_;
  uint64_t hashed_index_name_;
  std::optional<WriteGuard> guard_;
};

}  // namespace ombrix_encrypted_index::internal::backing_store
