// Construction, key derivation, destruction and the whole-index operations of the core.
#include "encrypted_index/client.h"


#include <chrono>
#include <stdexcept>
#include <thread>

#include "backing_store/factory.h"
#include "backing_store/index_name.h"
#include "backing_store/postgres_support.h"
#include "backing_store/redis_connection.h"
#include "core/fork_handlers.h"
#include "core/interruption.h"
#include "crypto/sha3.h"
#include "encrypted_index/deletion_fault.h"

namespace ombrix_encrypted_index {

namespace internal {
std::function<void(const std::string& step)> deletion_fault_for_testing;
std::function<void(const std::string& step)> creation_fault_for_testing;
}  // namespace internal

namespace {

using internal::backing_store::CreateKeystore;
using internal::cryptography::ComputeHMAC256;

// Rounds of emptying the stores of a deleted index while other processes finish batches they began
// before it went, and the pause between checks.
constexpr int kEmptyingRounds = 20;
constexpr auto kEmptyingPause = std::chrono::milliseconds(250);

uint64_t CacheCapacityBytes(const BaseIndexConfig& config) {
  return config.max_cache_size ? *config.max_cache_size << 20 : 0;
}

// How a location is named in the log: a connection string may carry a password, which is never
// shown, nor is a Redis connection string that does not read (a password holding ',' would show
// its tail as another setting).
std::string LocationText(const ombrix::DBConfig& location) {
  if (!location.connection_string) return "Memory";
  if (location.location == ombrix::Location::POSTGRES) {
    return internal::backing_store::MaskConnectionPassword(*location.connection_string);
  }
  try {
    internal::backing_store::ParseConnectionParams(*location.connection_string);
  } catch (const std::invalid_argument&) {
    return "(unreadable connection string)";
  }
  return internal::backing_store::RedisLocationText(*location.connection_string);
}

std::vector<uint8_t> NameBytes(const std::string& name, std::string_view suffix = "") {
  std::vector<uint8_t> bytes(name.begin(), name.end());
  bytes.insert(bytes.end(), suffix.begin(), suffix.end());
  return bytes;
}

// The first 8 bytes of the index-name key read as a big-endian number.
uint64_t HashedIndexName(const Client::Key& index_name_key) {
  uint64_t hashed = 0;
  for (int i = 0; i < 8; ++i) hashed = (hashed << 8) | index_name_key[i];
  return hashed;
}

}  // namespace

Client::Client(NewIndexConfig& config, ombrix::Logger& logger_)
    : tree_depth_(static_cast<uint64_t>(static_cast<int64_t>(config.tree_depth))),
      vocab_size_(static_cast<uint64_t>(static_cast<int64_t>(config.vocab_size))),
      cpu_threads_(config.cpu_threads.value_or(1)),
      gpu_operations(config.gpu_operations.value_or(0)),
      payload_size_(config.payload_size),
      cache(CacheCapacityBytes(config)),
      index_key(config.index_key),
      logger(&logger_),
      logger_use_(&logger_) {
  logger->info("Creating new index with db: " + LocationText(config.index_location));
  if (!TreeDepthInRange(tree_depth_)) {
    const std::string message = "Tree depth must be between " + std::to_string(kMinTreeDepth) +
                                " and " + std::to_string(kMaxTreeDepth) + ", got " +
                                std::to_string(config.tree_depth);
    logger->error(message);
    throw std::invalid_argument(message);
  }
  RefuseSubkeyName(config.index_name);
  OpenStores(config);
  RefuseNameOfStoredSubkey();
  counter_map.assign(vocab_size_, 0);
  // The name is taken first, in one compare-and-set of the stored parameters: of two creators of
  // one name exactly one goes on, whatever keys they hold.
  ClaimName();
  if (internal::creation_fault_for_testing) internal::creation_fault_for_testing("name claimed");
  try {
    try {
      // What an earlier index of this name and key left behind (a deletion or creation stopped
      // half-way) is no part of this one. No client of that index writes here any more: its
      // identity is gone from the index store, and every write checks it.
      switch (ClaimStores()) {
        case StoresClaim::kInUse: ThrowStoresInUse();
        case StoresClaim::kDeletedMeanwhile: ThrowDeletedWhileCreated();
        case StoresClaim::kTaken: break;
      }
      if (internal::creation_fault_for_testing) internal::creation_fault_for_testing("stores claimed");
      logger->info("Backing stores successfully created");
      // A client still caching entries of an earlier index of this name and key must not serve them.
      RaiseRemovalEpoch();
    } catch (const IndexGoneError&) {
      RethrowGoneWhileCreated();
    }
  } catch (const BackendTimeoutError&) {
    // Releasing the name would wait for the server once more; delete_index frees it.
    logger->error("The name of the index stays taken after the timeout; deleting the index frees it");
    throw;
  } catch (...) {
    ReleaseName();
    throw;
  }
  DeriveKeys();
  logger->info("Index successfully created");
}

Client::Client(ExistingIndexConfig& config, ombrix::Logger& logger_)
    : Client(config, logger_, ParamsOnly{}) {
  LoadMap();
  GuardStores();
  DeriveKeys();
  logger->info("Index successfully loaded");
}

Client::Client(ExistingIndexConfig& config, ombrix::Logger& logger_, ParamsOnly)
    : cpu_threads_(config.cpu_threads.value_or(1)),
      gpu_operations(config.gpu_operations.value_or(0)),
      cache(CacheCapacityBytes(config)),
      index_key(config.index_key),
      logger(&logger_),
      logger_use_(&logger_) {
  logger->info("Loading existing index with db: " + LocationText(config.index_location));
  OpenStores(config);
  logger->info("Backing store successfully created");
  DeserializeIndexConfig(LoadParams());
}

void Client::DeleteStoredIndex(ExistingIndexConfig& config, ombrix::Logger& logger) {
  Client client(config, logger, ParamsOnly{});
  if (internal::deletion_fault_for_testing) internal::deletion_fault_for_testing("loaded");
  client.deleting_ = true;  // its identity may be gone already: the deletion goes on without it
  client.DeleteIndex(true);
}

Client::Client(NewIndexConfig& config) : Client(config, ombrix::Logger::instance()) {}

Client::Client(ExistingIndexConfig& config) : Client(config, ombrix::Logger::instance()) {}

Client::~Client() {
  try {
    RetireContents({}, true);
  } catch (const std::exception& error) {
    logger->warning(std::string("Replaced contents were left in the items store: ") + error.what());
  }
}

void Client::OpenStores(BaseIndexConfig& config) {
  // Before any store is opened: a name whose configuration items the config store cannot hold
  // apart from another index's would reach that index's items.
  internal::backing_store::CheckIndexName(config.index_name, config.config_location.location);
  // A child forked from this thread keeps its thread count.
  ombrix::internal::InstallForkHandlers();
  index_name_ = config.index_name;
  index_name_key = ComputeHMAC256(index_key, NameBytes(index_name_));
  const uint64_t hashed_index_name = HashedIndexName(index_name_key);
  logger->info("Creating backing stores");
  const auto same_backend = [&](const ombrix::DBConfig& location) {
    return location.location == config.index_location.location &&
           location.connection_string == config.index_location.connection_string;
  };
  data_store_guarded_ = same_backend(config.data_location);
  items_store_guarded_ = same_backend(config.items_location);
  index_table_ = config.index_location.table_name.value_or("");
  index_store = CreateKeystore(config.index_location, index_name_, hashed_index_name,
                               BackingStoreType::INDEX);
  index_store_shared_ = config.index_location.location != ombrix::Location::MEMORY;
  data_store = CreateKeystore(config.data_location, index_name_, hashed_index_name,
                              BackingStoreType::DATA);
  config_store = CreateKeystore(config.config_location, index_name_, hashed_index_name,
                                BackingStoreType::CONFIG);
  config_items_kept_ = config.config_location.location != ombrix::Location::MEMORY;
  items_store = CreateKeystore(config.items_location, index_name_, hashed_index_name,
                               BackingStoreType::ITEMS);
}

void Client::RefuseSubkeyName(const std::string& index_name) const {
  for (std::string_view suffix : kSubkeySuffixes) {
    if (!index_name.ends_with(suffix)) continue;
    const std::string message = "Index name cannot end in '" + std::string(suffix) +
                                "': the index key derives the keys of other indexes from such names";
    logger->error(message);
    throw std::invalid_argument(message);
  }
}

void Client::RefuseNameOfStoredSubkey() const {
  for (std::string_view suffix : kSubkeySuffixes) {
    if (!config_store->ConfigItemExists(index_name_ + std::string(suffix) + ".oei")) continue;
    const std::string message = "Index name " + index_name_ + " cannot be created beside the index " +
                                index_name_ + std::string(suffix) +
                                ": the index key would derive a key of the new index from that index's name";
    logger->error(message);
    throw std::invalid_argument(message);
  }
}

void Client::DeriveKeys() {
  data_key = ComputeHMAC256(index_key, NameBytes(index_name_, kDataKeySuffix));
  content_key = ComputeHMAC256(index_key, NameBytes(index_name_, kContentKeySuffix));
  contents_slot_key = ComputeHMAC256(index_key, NameBytes(index_name_, kContentsSlotKeySuffix));
  contents_version_key = ComputeHMAC256(index_key, NameBytes(index_name_, kContentsVersionKeySuffix));
  centroid_metadata_key = ComputeHMAC256(index_key, NameBytes(index_name_, kCentroidMetadataKeySuffix));
}

void Client::ResizeVocabulary(uint64_t new_vocab_size) {
  logger->info("Resizing vocabulary from " + std::to_string(vocab_size_) + " to " +
               std::to_string(new_vocab_size));
  vocab_size_ = new_vocab_size;
  LoadMap();
  if (counter_map.size() == new_vocab_size) {
    logger->info("Loaded existing counter map with correct size (" +
                 std::to_string(new_vocab_size) + ")");
  } else {
    logger->info("Counter map size mismatch (has " + std::to_string(counter_map.size()) +
                 ", needs " + std::to_string(new_vocab_size) + "), creating new empty counter map");
    counter_map.assign(new_vocab_size, 0);
    cluster_marks_ = ClusterMarks();
    cluster_marks_.Resize(new_vocab_size);
  }
  salts_and_seeds.clear();
  GetSaltsAndSeeds();
  logger->info("Vocabulary resized and salts/seeds regenerated");
}

void Client::DeleteIndex(bool delete_all) {
  logger->info("Deleting index " + index_name_);
  // Never the stores of an index created anew under this name and key; a deletion of this client
  // that failed half-way (its identity already gone) is finished.
  const bool identity_checked = !deleting_;
  if (identity_checked) EnsureIndexPresent();
  ombrix::StopIfInterrupted();  // the last point at which a deletion stops with the index whole
  deleting_ = true;
  EmptyCache();
  if (!delete_all) {
    const bool emptied = EmptyStores({index_store.get(), data_store.get()}, !identity_.empty());
    if (!emptied) {
      logger->error("Some items in the data backing store weren't deleted");
      throw std::runtime_error("Some items in the index backing store weren't deleted");
    }
    counter_map.assign(vocab_size_, 0);
    cluster_marks_ = ClusterMarks();
    cluster_marks_.Resize(vocab_size_);
    index_value_size_ = 8;
    StoreParams();
    RaiseRemovalEpoch();
    deleting_ = false;
    return;
  }

  retired_contents_.clear();  // they go with the items store
  // The identity goes first, in one compare-and-set that puts the deletion mark in its place:
  // writes of other clients under way land before it (and are removed below), later ones are
  // refused, and so is a creation of this very index still on its way to storing its identity.
  // The name stays taken (its parameters stay) until the stores are empty, so that an index
  // created anew meanwhile cannot lose anything to this one.
  GuardStores(StoresGuard::kOff);
  const bool held = MarkDeletion(identity_checked);
  if (internal::deletion_fault_for_testing) internal::deletion_fault_for_testing("marked");
  gone_ = true;
  if (held) {
    GuardStoresBy(identity_.empty() ? Bytes() : DeletionMark());
    try {
      if (!EmptyStores({index_store.get(), data_store.get(), items_store.get()}, !identity_.empty())) {
        logger->warning("Other processes kept writing to the deleted index; some of their entries may remain, "
                        "unreachable");
      }
    } catch (const IndexGoneError&) {
      logger->warning("The stores were taken while they were emptied (by another deletion of the index that "
                      "finished first, or an index created anew under the name and key); what a new index "
                      "stored stays");
    }
  } else {
    logger->warning("The stores of index " + index_name_ + " hold another index (created anew, or of another "
                    "config location); only this index's configuration items are removed");
  }
  GuardStores(StoresGuard::kOff);
  RemoveConfigItems();
  if (held) UnmarkDeletion();
}

void Client::GuardStores(StoresGuard guard_kind) {
  if (guard_kind == StoresGuard::kOff || identity_.empty()) {
    GuardStoresBy(std::nullopt);
  } else {
    GuardStoresBy(identity_);
  }
}

void Client::GuardStoresBy(const std::optional<Bytes>& expected) {
  std::optional<internal::backing_store::WriteGuard> guard;
  if (expected) {
    guard = internal::backing_store::WriteGuard{HashedIndexName(index_name_key), INDEX_IDENTITY_KEY, *expected,
                                                index_table_};
  }
  index_store->GuardWrites(guard);
  if (data_store_guarded_) data_store->GuardWrites(guard);
  if (items_store_guarded_) items_store->GuardWrites(guard);
}

void Client::RequireCheckedRecord(bool required) {
  std::optional<internal::backing_store::WriteGuard> entry;
  if (required) {
    entry = internal::backing_store::WriteGuard{HashedIndexName(index_name_key), TRAINING_RECORD_KEY, checked_record_,
                                                index_table_};
  }
  index_store->RequireUnchanged(entry);
  if (data_store_guarded_) data_store->RequireUnchanged(entry);
}

internal::backing_store::IndexStoreEntries Client::IndexStoreEntriesAt(std::vector<uint64_t> keys) const {
  return {HashedIndexName(index_name_key), std::move(keys), index_table_};
}

bool Client::EmptyStores(const std::vector<Keystore*>& stores, bool identity_kept) {
  const auto left_empty = [&](Keystore* store) {
    return store->GetTotalSize() == (identity_kept && store == index_store.get() ? 1u : 0u);
  };
  const auto empty_all = [&] {
    bool empty = true;
    for (Keystore* store : stores) {
      store->DeleteIndex();
      empty = left_empty(store) && empty;
    }
    return empty;
  };
  if (empty_all()) return true;
  for (int round = 1; round < kEmptyingRounds; ++round) {
    std::this_thread::sleep_for(kEmptyingPause);
    // Stopped between rounds, the deletion is left as one that failed here: a next one finishes it.
    ombrix::StopIfInterrupted();
    if (!empty_all()) continue;
    std::this_thread::sleep_for(kEmptyingPause);
    bool still_empty = true;
    for (Keystore* store : stores) still_empty = left_empty(store) && still_empty;
    if (still_empty) return true;
  }
  return false;
}

}  // namespace ombrix_encrypted_index
