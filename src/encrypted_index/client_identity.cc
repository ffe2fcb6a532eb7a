// The identity of an index: how a client notices that the index it opened is gone. Creation draws
// 16 random bytes, sealed in the stored parameters (whose compare-and-set from none takes the
// name) and kept in plain in the index store (read with every counter-map load, in the same
// request as the removal epoch). Every write of a client to the index, data and items stores
// checks it there in the same atomic step (Keystore::GuardWrites). Deleting the index replaces it
// in the index store by its deletion mark first, removes the parameters last and then the mark,
// each by compare-and-set on the identity it loaded, so that it removes nothing of an index created
// anew meanwhile; a creation whose parameters a deletion read before the creation stored its
// identity finds the mark in its place (or its parameters gone) and fails; creating the index anew
// draws new ones; a backend that lost its data has none. The stores derive from the name and key
// alone: an identity in them that no parameters of this config location carry is another
// location's, while a mark left behind by a deletion that died is taken over by the next creation.
#include <algorithm>
#include <random>
#include <stdexcept>
#include <string_view>

#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

namespace {

constexpr size_t kIdentityBytes = 16;
// Keys deleted by one statement.
constexpr uint64_t kDeleteSliceKeys = 10000;
// Attempts to remove the configuration items while clients of the index replace its parameters.
constexpr int kConfigRemovalAttempts = 100;
// Attempts to mark or claim the index store's identity while other processes change it.
constexpr int kIdentityAttempts = 100;
// What a deletion puts in place of the identity it removes: the prefix, then that identity.
constexpr std::string_view kDeletionMarkPrefix = "deleting:";

bool IsDeletionMark(const Client::Bytes& stored) {
  return stored.size() == kDeletionMarkPrefix.size() + kIdentityBytes &&
         std::equal(kDeletionMarkPrefix.begin(), kDeletionMarkPrefix.end(), stored.begin());
}

[[noreturn]] void ThrowIdentityKeptChanging(const std::string& index_name) {
  throw std::runtime_error("The identity of index " + index_name + " in its index store kept changing; it was "
                           "left as it was");
}

Client::Bytes RandomIdentity() {
  std::random_device random;
  Client::Bytes identity(kIdentityBytes);
  for (size_t i = 0; i < identity.size(); i += 4) {
    const uint32_t word = random();
    for (size_t b = 0; b < 4; ++b) identity[i + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  return identity;
}

}  // namespace

Client::Bytes Client::DeletionMark() const {
  Bytes mark(kDeletionMarkPrefix.begin(), kDeletionMarkPrefix.end());
  mark.insert(mark.end(), identity_.begin(), identity_.end());
  return mark;
}

void Client::ClaimName() {
  identity_ = RandomIdentity();
  if (!config_store->SwapConfigItem(ParamsItemName(), {}, SealedParams())) {
    const std::string message = "Index name " + index_name_ + " already exists";
    logger->error(message);
    throw std::runtime_error(message);
  }
}

void Client::ReleaseName() {
  try {
    GuardStores(StoresGuard::kOff);
    const bool held = MarkDeletion(false);
    RemoveConfigItems();
    if (held) UnmarkDeletion();
  } catch (const std::exception& e) {
    logger->error(std::string("The name of the index could not be released: ") + e.what());
  }
}

Client::StoresClaim Client::ClaimStores() {
  const Bytes own_mark = DeletionMark();
  for (int attempt = 0; attempt < kIdentityAttempts; ++attempt) {
    GuardStores(StoresGuard::kOff);
    const Bytes stored = index_store->GetItem(INDEX_IDENTITY_KEY);
    if (stored == own_mark) return StoresClaim::kDeletedMeanwhile;
    if (!stored.empty() && !IsDeletionMark(stored)) return StoresClaim::kInUse;
    // What an earlier index of this name and key left behind is no part of this one; the writes
    // of a deletion still emptying it stop once the identity below replaces its mark.
    GuardStoresBy(stored);
    try {
      for (Keystore* store : {index_store.get(), data_store.get(), items_store.get()}) {
        if (store->GetTotalSize() != 0) store->DeleteIndex();
      }
    } catch (const IndexGoneError&) {
      continue;  // the identity changed meanwhile: look again
    }
    index_store->GuardWrites(std::nullopt);  // it checks the very entry stored here
    if (!index_store->SwapItem(INDEX_IDENTITY_KEY, stored, identity_)) continue;
    // A deletion that read the parameters may have removed them, and its mark, before the
    // identity was stored: then the index it deleted was this one.
    if (config_items_kept_ && !HeldParams()) {
      index_store->BatchSwapVariable({INDEX_IDENTITY_KEY}, {identity_}, {Bytes()});
      return StoresClaim::kDeletedMeanwhile;
    }
    GuardStores();
    return StoresClaim::kTaken;
  }
  ThrowIdentityKeptChanging(index_name_);
}

void Client::ThrowStoresInUse() const {
  const std::string message = "Index name " + index_name_ +
                              " and this index key are in use by another config location, whose index of them "
                              "the same index, data and items stores hold; nothing was created";
  logger->error(message);
  throw std::invalid_argument(message);
}

void Client::ThrowDeletedWhileCreated() const {
  const std::string message = "Index name " + index_name_ +
                              " was deleted by another process while it was being created; nothing was created";
  logger->error(message);
  throw std::runtime_error(message);
}

void Client::RethrowGoneWhileCreated() {
  bool deleted = false;
  try {
    deleted = index_store->GetItem(INDEX_IDENTITY_KEY) == DeletionMark() || (config_items_kept_ && !HeldParams());
  } catch (const std::exception&) {
    // Unreadable: the handled error says what is known.
  }
  if (deleted) ThrowDeletedWhileCreated();
  throw;
}

bool Client::MarkDeletion(bool checked) {
  if (identity_.empty()) return index_store->GetItem(INDEX_IDENTITY_KEY).empty();
  const Bytes mark = DeletionMark();
  for (int attempt = 0; attempt < kIdentityAttempts; ++attempt) {
    if (index_store->SwapItem(INDEX_IDENTITY_KEY, identity_, mark)) return true;
    if (checked) ThrowIndexGone();  // another deletion marked it first
    const Bytes stored = index_store->GetItem(INDEX_IDENTITY_KEY);
    if (stored == mark) return true;
    if (stored == identity_) continue;  // stored between the two reads
    if (!stored.empty() && !IsDeletionMark(stored)) return false;
    // Another deletion's mark holds no index: the creator of this one, which holds the name, may
    // take it over at any moment, so the mark goes in its place (as where no identity is).
    if (index_store->SwapItem(INDEX_IDENTITY_KEY, stored, mark)) return true;
  }
  ThrowIdentityKeptChanging(index_name_);
}

void Client::UnmarkDeletion() {
  if (!identity_.empty()) index_store->BatchSwapVariable({INDEX_IDENTITY_KEY}, {DeletionMark()}, {Bytes()});
}

std::optional<Client::Bytes> Client::HeldParams() {
  const std::string params_item = ParamsItemName();
  Bytes stored;
  try {
    if (!config_store->ConfigItemExists(params_item)) return std::nullopt;
    stored = config_store->LoadConfigItem(params_item);
  } catch (const BackendTimeoutError&) {
    throw;  // asking again would wait once more
  } catch (const std::runtime_error&) {
    if (!config_store->ConfigItemExists(params_item)) return std::nullopt;  // removed between the two reads
    throw;
  }
  if (StoredIdentity(stored) != identity_) return std::nullopt;
  return stored;
}

void Client::RemoveConfigItems() {
  if (!config_items_kept_) {
    config_store->DeleteIndex();
    return;
  }
  for (int attempt = 1; attempt <= kConfigRemovalAttempts; ++attempt) {
    const std::optional<Bytes> stored = HeldParams();
    if (!stored || config_store->DeleteConfigItemsWhile(*stored)) return;
  }
  const char* message = "Some items in the config backing store weren't deleted";
  logger->error(message);
  throw std::runtime_error(message);
}

void Client::VerifyIdentity(const Bytes& stored) {
  if (gone_) ThrowIndexGone();
  if (!identity_.empty()) {
    if (stored != identity_) ThrowIndexGone();
    return;
  }
  // An index stored before identities existed is gone once another one (which has an identity)
  // took its place, or once its parameters are no longer stored.
  if (!stored.empty() || !config_store->ConfigItemExists(ParamsItemName())) ThrowIndexGone();
}

void Client::EnsureIndexPresent() {
  if (gone_) ThrowIndexGone();
  VerifyIdentity(index_store->GetItem(INDEX_IDENTITY_KEY));
}

void Client::DeleteInSlices(Keystore& store, const std::vector<uint64_t>& keys) {
  for (uint64_t begin = 0; begin < keys.size(); begin += kDeleteSliceKeys) {
    const uint64_t end = std::min<uint64_t>(keys.size(), begin + kDeleteSliceKeys);
    store.BatchDeleteItems({keys.begin() + begin, keys.begin() + end});
  }
}

void Client::ThrowIndexGone() {
  gone_ = true;
  EmptyCache();
  logger->error(internal::backing_store::kIndexGoneMessage);
  throw IndexGoneError(internal::backing_store::kIndexGoneMessage);
}

}  // namespace ombrix_encrypted_index
