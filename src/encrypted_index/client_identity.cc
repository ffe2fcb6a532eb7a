// The identity of an index: how a client notices that the index it opened is gone. Creation draws
// 16 random bytes, sealed in the stored parameters (whose compare-and-set from none takes the
// name) and kept in plain in the index store (read with every counter-map load, in the same
// request as the removal epoch). Every write of a client to the index, data and items stores
// checks it there in the same atomic step (Keystore::GuardWrites). Deleting the index removes it
// from the index store first and the parameters last, each by compare-and-set on the identity it
// loaded, so that it removes nothing of an index created anew meanwhile; creating it anew draws
// new ones; a backend that lost its data has none. The stores derive from the name and key alone:
// an identity in them that no parameters of this config location carry is another location's.
#include <algorithm>
#include <random>
#include <stdexcept>

#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

namespace {

constexpr size_t kIdentityBytes = 16;
// Keys deleted by one statement.
constexpr uint64_t kDeleteSliceKeys = 10000;
// Attempts to remove the configuration items while clients of the index replace its parameters.
constexpr int kConfigRemovalAttempts = 100;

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
    ReleaseIdentity(false);
    RemoveConfigItems();
  } catch (const std::exception& e) {
    logger->error(std::string("The name of the index could not be released: ") + e.what());
  }
}

bool Client::ClaimStores() {
  GuardStores(StoresGuard::kNoIdentity);
  try {
    for (Keystore* store : {index_store.get(), data_store.get(), items_store.get()}) {
      if (store->GetTotalSize() != 0) store->DeleteIndex();
    }
  } catch (const IndexGoneError&) {
    return false;  // the index store holds an identity
  }
  index_store->GuardWrites(std::nullopt);  // it checks the very entry stored here
  const bool taken = index_store->SwapItem(INDEX_IDENTITY_KEY, {}, identity_);
  GuardStores();
  return taken;
}

void Client::ThrowStoresInUse() const {
  const std::string message = "Index name " + index_name_ +
                              " and this index key are in use by another config location, whose index of them "
                              "the same index, data and items stores hold; nothing was created";
  logger->error(message);
  throw std::invalid_argument(message);
}

bool Client::ReleaseIdentity(bool checked) {
  if (!identity_.empty()) {
    if (index_store->BatchSwapVariable({INDEX_IDENTITY_KEY}, {identity_}, {Bytes()})[0] != 0) return true;
    if (checked) ThrowIndexGone();  // another deletion removed it first
  }
  return index_store->GetItem(INDEX_IDENTITY_KEY).empty();
}

void Client::RemoveConfigItems() {
  if (!config_items_kept_) {
    config_store->DeleteIndex();
    return;
  }
  const std::string params_item = ParamsItemName();
  for (int attempt = 1; attempt <= kConfigRemovalAttempts; ++attempt) {
    Bytes stored;
    try {
      if (!config_store->ConfigItemExists(params_item)) return;
      stored = config_store->LoadConfigItem(params_item);
    } catch (const BackendTimeoutError&) {
      throw;  // asking again would wait once more
    } catch (const std::runtime_error&) {
      if (!config_store->ConfigItemExists(params_item)) return;  // removed between the two reads
      throw;
    }
    if (StoredIdentity(stored) != identity_) return;
    if (config_store->DeleteConfigItemsWhile(stored)) return;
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
  cache.clear();
  logger->error(internal::backing_store::kIndexGoneMessage);
  throw IndexGoneError(internal::backing_store::kIndexGoneMessage);
}

}  // namespace ombrix_encrypted_index
