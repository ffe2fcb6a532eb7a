/*
 * Keeps each store's entries in an in-process map from store id to an EntryTable, and every method
 * works on the one inner table whose id the constructor fixed. Writes go through Put and Erase on
 * that table; batch reads first collect pointers to the stored values, then either copy them
 * (BatchGetItems, BatchGetVariable) or lend views of them (BatchReadVariable). Most public methods
 * run their body inside Guarded, so a std::exception is logged and reaches the caller as
 * std::runtime_error. Batches of at least kParallelCopyThreshold keys are looked up and copied by
 * the calling thread's OpenMP team, each thread owning a separate slice of the output.
 */
#include "backing_store/memory_keystore.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "backing_store/batch_checks.h"
#include "backing_store/failure.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

using Stored = EntryTable::Value;

// Batches at least this long are read out by the thread team: a shorter one, such as the counters a
// query reads (one per list), is read in a few microseconds, less than waking a team costs.
constexpr int64_t kParallelCopyThreshold = 8192;

// Runs `body`; a std::exception raised in it is logged at ERROR as "Exception in <operation>:
// <what>" and rethrown as std::runtime_error, with that text or with `thrown_prefix` + <what>.
template <typename Body>
auto Guarded(const char* operation, Body&& body, const char* thrown_prefix = nullptr)
    -> decltype(body()) {
  // Exceptions not derived from std::exception are not caught here and pass through with their own
  // type.
  try {
    return body();
  } catch (const std::exception& e) {
    // The same text is both logged and, when no prefix is given, thrown.
    const std::string logged = std::string("Exception in ") + operation + ": " + e.what();
    Log().error(logged);
    // The original type is lost: an std::invalid_argument raised inside a body, such as by
    // LogErrorAndThrow in BatchGetItems, reaches the caller as std::runtime_error.
    throw std::runtime_error(thrown_prefix ? std::string(thrown_prefix) + e.what() : logged);
  }
}

// Each key's stored value, or null where there is none; large batches are shared out among the
// calling thread's team. All lookups come before any copy of a value: consecutive lookups then
// overlap their cache misses, which a copy between them would hold up.
std::vector<const Stored*> FindAll(const EntryTable& entries, const std::vector<uint64_t>& keys) {
  // Every slot starts null, so the result has one entry per key even where no key is found.
  std::vector<const Stored*> found(keys.size(), nullptr);
  const int64_t count = static_cast<int64_t>(keys.size());
#pragma omp parallel if (count >= kParallelCopyThreshold)
  {
    // Below the threshold the region runs on one thread, so threads is 1 and that thread takes the
    // whole range 0..count.
    const int64_t threads = omp_get_num_threads();
    const int64_t thread = omp_get_thread_num();
    // Thread t of T takes [count*t/T, count*(t+1)/T). For example, count 10000 on 4 threads gives
    // thread 1 the slots 2500..4999. The slices cover every slot exactly once, so each thread
    // writes only its own part of found and needs no lock.
    entries.FindRange(keys.data(), static_cast<size_t>(count * thread / threads),
                      static_cast<size_t>(count * (thread + 1) / threads), found.data());
  }
  return found;
}

// A stored value's bytes, copied out.
Bytes Copy(const Stored& value) { return Bytes(value.begin(), value.end()); }

}  // namespace

// value_size_ is 8 until SetValueSize changes it. The outer map key is StoreId of the hashed name
// and the role, not the hashed name alone.
MemoryKeystore::MemoryKeystore(ombrix::DBConfig& /*location*/, const std::string& /*index_name*/,
                               const uint64_t& hashed_index_name, const BackingStoreType& role)
    : value_size_(8), hashed_index_name_(StoreId(hashed_index_name, role)) {}

// Uses find rather than operator[], so that a lookup never creates an empty inner table as a side
// effect.
MemoryKeystore::Entries* MemoryKeystore::FindStore() {
  auto it = stores_.find(hashed_index_name_);
  return it == stores_.end() ? nullptr : &it->second;
}

void MemoryKeystore::BatchPushItems(const std::vector<uint64_t>& keys,
                                    const ombrix::Array2D<uint8_t>& values) {
  Log().info("Pushing " + std::to_string(keys.size()) + " items to Memory");
  // The width check runs before any entry is written, so a rejected batch changes nothing.
  CheckFixedWidthBatch(keys, values, value_size_);
  // A batch with zero columns writes nothing and does not create the inner table.
  if (values.cols != 0) {
    Entries& entries = stores_[hashed_index_name_];
    for (uint64_t i = 0; i < keys.size(); ++i) {
      // Each row is handed over as a view of values.cols bytes starting at row i.
      entries.Put(keys[i], {values.row(i), values.cols});
    }
  }
  Log().info("Items successfully pushed to Memory");
}

void MemoryKeystore::BatchPushVariable(const std::vector<uint64_t>& keys,
                                       const std::vector<Bytes>& values) {
  Log().info("Pushing " + std::to_string(keys.size()) + " items to Memory");
  CheckBatchKeysGiven(keys);
  // Unlike in Guarded methods, this invalid_argument reaches the caller with its own type.
  if (values.size() != keys.size()) {
    LogErrorAndThrow<std::invalid_argument>("Mismatch between number of keys and batch size");
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    // Empty values are skipped rather than stored or erased, so an empty value leaves any existing
    // entry as it is. The inner table is created only when at least one value is non-empty.
    if (!values[i].empty()) stores_[hashed_index_name_].Put(keys[i], values[i]);
  }
  Log().info("Items successfully pushed to Memory");
}

void MemoryKeystore::PushItem(const uint64_t& key, const Bytes& value) {
  Guarded("PushItem", [&] {
    Log().info("Pushing item to Memory with key: " + std::to_string(key));
    // Unlike BatchPushVariable, an empty value is stored here.
    stores_[hashed_index_name_].Put(key, value);
    Log().info("Item successfully pushed to Memory");
  });
}

bool MemoryKeystore::SwapItem(const uint64_t& key, const Bytes& expected, const Bytes& value) {
  return Guarded("SwapItem", [&] {
    // operator[] creates the inner table even when the compare fails and nothing is written.
    Entries& entries = stores_[hashed_index_name_];
    const Stored* current = entries.Find(key);
    // Requires an exact match: a present key matches only byte-equal expected, and an absent key
    // matches only an empty expected. There is no prefix rule, and an empty value is stored rather
    // than erased, both unlike BatchSwapVariable.
    if (current != nullptr ? !std::ranges::equal(current->view(), expected) : !expected.empty()) return false;
    entries.Put(key, value);
    return true;
  });
}

std::vector<uint8_t> MemoryKeystore::BatchSwapVariable(const std::vector<uint64_t>& keys,
                                                       const std::vector<Bytes>& expected,
                                                       const std::vector<Bytes>& values) {
  Log().info("Swapping " + std::to_string(keys.size()) + " items in Memory");
  // Checked before Guarded, so argument errors from CheckSwapBatch keep their own type.
  CheckSwapBatch(keys, expected, values);
  return Guarded("BatchSwapVariable", [&] {
    std::vector<uint8_t> swapped(keys.size(), 0);
    // Returns before operator[], so an empty batch does not create the inner table.
    if (keys.empty()) return swapped;
    Entries& entries = stores_[hashed_index_name_];
    for (size_t i = 0; i < keys.size(); ++i) {
      const Stored* current = entries.Find(keys[i]);
      // An empty expected matches an absent or empty stored value. Otherwise the stored value must
      // start with expected; an expected shorter than kSwapPrefixBytes must also equal the whole
      // value, while a longer one may be followed by further stored bytes.
      const bool matches = expected[i].empty()
                               ? current == nullptr || current->empty()
                               : current != nullptr && current->size() >= expected[i].size() &&
                                     (expected[i].size() >= kSwapPrefixBytes || current->size() == expected[i].size()) &&
                                     std::equal(expected[i].begin(), expected[i].end(), current->begin());
      // swapped[i] stays 0. Keys are handled in order, so a repeated key is compared against what
      // its earlier occurrence left.
      if (!matches) continue;
      if (values[i].empty()) {
        // An empty new value deletes the entry instead of storing empty bytes.
        entries.Erase(keys[i]);
      } else {
        entries.Put(keys[i], values[i]);
      }
      swapped[i] = 1;
    }
    // Drops the inner table once it has no entries, so FindStore later returns null instead of an
    // empty table.
    if (entries.empty()) stores_.erase(hashed_index_name_);
    return swapped;
  });
}

bool MemoryKeystore::PushMap(const uint64_t& map_key, const Bytes& map, const uint64_t& version_key,
                             const uint64_t& expected_version) {
  return Guarded("PushMap", [&] {
    Log().info("Pushing map. Expected version: " + std::to_string(expected_version));
    // A missing store, a missing version entry, or a version entry that is not 8 bytes all count
    // as version 0. For example, expected_version 0 with no version entry writes the map and
    // stores version 1.
    uint64_t current = 0;
    if (Entries* entries = FindStore()) {
      const Stored* version = entries->Find(version_key);
      if (version != nullptr && version->size() == 8) current = DecodeVersion(Copy(*version));
    }
    if (current != expected_version) {
      Log().warning("Version mismatch: expected " + std::to_string(expected_version) + ", got " +
                    std::to_string(current));
      // A mismatch writes neither the map nor the version.
      return false;
    }
    Entries& entries = stores_[hashed_index_name_];
    entries.Put(map_key, map);
    // The map and the next version are written together, so a later PushMap must pass
    // expected_version + 1 to succeed.
    entries.Put(version_key, EncodeVersion(expected_version + 1));
    Log().info("Map and version successfully pushed to Memory");
    return true;
  });
}

void MemoryKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  Guarded("BatchDeleteItems", [&] {
    Log().info("Deleting " + std::to_string(keys.size()) + " items from Memory");
    // Returns before FindStore and logs no success line.
    if (keys.empty()) {
      Log().warning("No keys provided for batch deletion");
      return;
    }
    if (Entries* entries = FindStore()) {
      for (uint64_t key : keys) entries->Erase(key);
      // As in BatchSwapVariable, an emptied inner table is removed.
      if (entries->empty()) stores_.erase(hashed_index_name_);
    } else {
      Log().warning("Index name for hashed_index_name_ does not exist.");
    }
    Log().info("Items successfully deleted from Memory");
  });
}

void MemoryKeystore::DeleteItem(const uint64_t& key) {
  Guarded("DeleteItem", [&] {
    Log().info("Deleting item from Memory with key: " + std::to_string(key));
    if (Entries* entries = FindStore()) {
      // Unlike BatchDeleteItems, an inner table left empty here stays in stores_.
      entries->Erase(key);
      Log().info("Item successfully deleted from Memory");
    } else {
      Log().warning("Index name not found during DeleteItem");
    }
  });
}

Bytes MemoryKeystore::GetItem(const uint64_t& key) {
  return Guarded(
      "GetItem",
      [&]() -> Bytes {
        Log().info("Getting item from Memory");
        Entries* entries = FindStore();
        if (!entries) {
          Log().warning("Index name not found in MemoryKeystore");
          // A missing store or key yields empty Bytes, which the caller cannot tell apart from a
          // stored empty value.
          return {};
        }
        const Stored* value = entries->Find(key);
        if (value == nullptr) {
          Log().warning("Key not found in MemoryKeystore for index");
          return {};
        }
        Log().info("Item found in Memory");
        return Copy(*value);
      },
      "Failed to retrieve item from MemoryKeystore: ");
}

std::pair<Bytes, uint64_t> MemoryKeystore::GetMap(const uint64_t& map_key,
                                                  const uint64_t& version_key) {
  return Guarded(
      "GetMap",
      [&]() -> std::pair<Bytes, uint64_t> {
        Log().info("Getting map and version from Memory");
        Entries* entries = FindStore();
        if (!entries) {
          Log().warning("Index name not found in MemoryKeystore");
          return {Bytes{}, 0};
        }
        Bytes map;
        // The map and the version are looked up independently; a missing map still returns the
        // stored version.
        if (const Stored* stored = entries->Find(map_key)) {
          map = Copy(*stored);
        } else {
          Log().warning("Map key not found in MemoryKeystore for index");
        }
        uint64_t version = 0;
        if (const Stored* stored = entries->Find(version_key); stored == nullptr) {
          Log().warning("Version key not found in MemoryKeystore for index");
        } else if (stored->size() != 8) {
          Log().warning("Version data has incorrect size");
        } else {
          // A missing version entry, or one that is not 8 bytes, is reported as version 0, as
          // PushMap also treats it.
          version = DecodeVersion(Copy(*stored));
        }
        Log().info("Map and version retrieved from Memory");
        return {std::move(map), version};
      },
      "Failed to retrieve map from MemoryKeystore: ");
}

ombrix::Array2D<uint8_t> MemoryKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  return Guarded("BatchGetItems", [&]() -> ombrix::Array2D<uint8_t> {
    Log().info("Getting " + std::to_string(keys.size()) + " items from Memory");
    if (keys.empty()) {
      Log().warning("No keys provided for batch retrieval");
      return {};
    }
    // The output size is computed before the store lookup.
    const uint64_t total_bytes = FixedWidthBatchBytes(keys.size(), value_size_);
    Entries* entries = FindStore();
    if (!entries) {
      Log().warning("Index not found in MemoryKeystore. Returning default values.");
      // A missing store returns a keys.size() × value_size_ array instead of an error.
      return ombrix::Array2D<uint8_t>(keys.size(), value_size_);
    }
    // Zero-filled, so keys with no entry come back as all-zero rows.
    Bytes flat(total_bytes, 0);
    // Large batches are read on the calling thread's team; the map is only read here. The first
    // key whose value has another width fails the batch.
    const std::vector<const Stored*> found = FindAll(*entries, keys);
    const int64_t count = static_cast<int64_t>(keys.size());
    // count stands for "no misfit". The min reduction keeps the smallest index over all threads,
    // so the key named in the error is the one a sequential loop would find first. For example,
    // with misfits at 9000 and 12, key 12 is reported.
    int64_t first_misfit = count;
#pragma omp parallel for schedule(static) reduction(min : first_misfit) if (count >= kParallelCopyThreshold)
    for (int64_t i = 0; i < count; ++i) {
      if (found[i] == nullptr) continue;
      if (found[i]->size() != value_size_) {
        first_misfit = std::min(first_misfit, i);
      } else {
        // Row i starts at offset i*value_size_. Only found, flat and first_misfit are touched
        // inside the loop.
        std::memcpy(flat.data() + i * value_size_, found[i]->data(), value_size_);
      }
    }
    if (first_misfit < count) {
      const uint64_t key = keys[first_misfit];
      LogErrorAndThrow<std::invalid_argument>(
          "Key " + std::to_string(key) + " has unexpected value size: " +
          std::to_string(entries->Find(key)->size()) + " (expected " + std::to_string(value_size_) + ")");
    }
    Log().info("Items successfully retrieved from Memory");
    return ombrix::Array2D<uint8_t>(std::move(flat), value_size_);
  });
}

std::vector<const EntryTable::Value*> MemoryKeystore::FindForBatchRead(const std::vector<uint64_t>& keys) {
  // Logs under the name BatchGetVariable, since BatchGetVariable and BatchReadVariable both start
  // here.
  return Guarded("BatchGetVariable", [&]() -> std::vector<const Stored*> {
    Log().info("Getting " + std::to_string(keys.size()) + " items from Memory");
    if (keys.empty()) {
      Log().warning("No keys provided for batch retrieval");
      return {};
    }
    Entries* entries = FindStore();
    if (!entries) {
      Log().warning("Index not found in MemoryKeystore. Returning default empty vectors.");
      // A missing store gives one null per key, so callers still get a result the length of keys.
      return std::vector<const Stored*>(keys.size(), nullptr);
    }
    return FindAll(*entries, keys);
  });
}

std::vector<Bytes> MemoryKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) {
  // The lookup runs in its own Guarded call before the copies, so its failures are reported before
  // any copy starts.
  const std::vector<const Stored*> found = FindForBatchRead(keys);
  return Guarded("BatchGetVariable", [&]() -> std::vector<Bytes> {
    // The copies of large batches run on the calling thread's team; the map is only read here.
    // A failed copy (out of memory) is caught in the loop and rethrown after it.
    std::vector<Bytes> values(found.size());
    const int64_t count = static_cast<int64_t>(found.size());
    std::exception_ptr failure;
#pragma omp parallel for schedule(static) if (count >= kParallelCopyThreshold)
    for (int64_t i = 0; i < count; ++i) {
      try {
        if (found[i] != nullptr) values[i] = Copy(*found[i]);
      } catch (...) {
#pragma omp critical(ombrix_memory_keystore_copy_failure)
        // An exception may not leave an OpenMP region, so it is caught and stored. The critical
        // section keeps the first one caught in time, which is not necessarily the lowest index.
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    if (count != 0) Log().info("Items successfully retrieved from Memory");
    return values;
  });
}

void MemoryKeystore::BatchReadVariable(const std::vector<uint64_t>& keys,
                                       const std::function<void(const std::vector<ValueView>&)>& read) {
  // Shares the lookup and its logging with BatchGetVariable, but copies nothing.
  const std::vector<const Stored*> found = FindForBatchRead(keys);
  std::vector<ValueView> values(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    // Missing keys keep a default ValueView. The others refer to the stored bytes themselves, not
    // to copies.
    if (found[i] != nullptr) values[i] = found[i]->view();
  }
  if (!values.empty()) Log().info("Items successfully retrieved from Memory");
  // Runs outside Guarded, so an exception from read reaches the caller unchanged. read is also
  // called when keys is empty, with an empty vector.
  read(values);
}

void MemoryKeystore::PushConfigItem(const std::string& /*name*/, const Bytes& /*value*/) {}

Bytes MemoryKeystore::LoadConfigItem(const std::string& /*name*/) {
  throw std::runtime_error("MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
}

// Always false, which matches PushConfigItem keeping nothing.
bool MemoryKeystore::ConfigItemExists(const std::string& /*name*/) { return false; }

// Items are not kept, so there is nothing another writer could have changed.
bool MemoryKeystore::SwapConfigItem(const std::string& /*name*/, const Bytes& /*expected*/,
                                    const Bytes& /*value*/) {
  return true;
}

void MemoryKeystore::DeleteIndex() {
  Guarded("DeleteIndex", [&] {
    Log().info("Deleting index from Memory");
    std::optional<Bytes> kept;  // the guard's entry, where it lies in this store
    Entries* entries = FindStore();
    // The guard's entry is kept only when a guard is set with a non-empty expected and the guard
    // names this same index store.
    if (entries != nullptr && guard_ && !guard_->expected.empty() &&
        StoreId(guard_->hashed_index_name, BackingStoreType::INDEX) == hashed_index_name_) {
      if (const Stored* entry = entries->Find(guard_->key)) kept = Copy(*entry);
    }
    // The whole inner table goes, including the guard's entry, which is put back on the next line.
    const bool erased = stores_.erase(hashed_index_name_) != 0;
    // Recreates the inner table holding just that one entry. For example, with guard key 5 stored
    // in this table, DeleteIndex leaves a table holding key 5 alone.
    if (kept) stores_[hashed_index_name_].Put(guard_->key, *kept);
    if (erased) {
      Log().info("Index successfully deleted from Memory");
    } else {
      Log().warning("Cannot delete index. Index does not exist.");
    }
  });
}

bool MemoryKeystore::DeleteConfigItemsWhile(const Bytes& /*params*/) {
  // params are ignored: the whole index is always deleted and true is returned.
  DeleteIndex();
  return true;
}

// operator[] creates an empty inner table when there is none, so a missing store reports 0.
uint64_t MemoryKeystore::GetTotalSize() { return stores_[hashed_index_name_].size(); }

std::vector<uint64_t> MemoryKeystore::GetAllKeys() {
  std::vector<uint64_t> keys;
  if (Entries* entries = FindStore()) {
    keys.reserve(entries->size());
    // Keys come out in whatever order ForEach visits them.
    entries->ForEach([&](uint64_t key, const Stored&) { keys.push_back(key); });
  }
  return keys;
}

// Affects only later fixed-width pushes and reads; entries already stored are not checked against
// the new width.
void MemoryKeystore::SetValueSize(const uint64_t& size) { value_size_ = size; }

}  // namespace ombrix_encrypted_index::internal::backing_store
