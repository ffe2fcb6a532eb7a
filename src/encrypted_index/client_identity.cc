// The identity of an index: how a client notices that the index it opened is gone. Creation draws
// 16 random bytes, sealed in the stored parameters (whose compare-and-set from none takes the
// name) and kept in plain in the index store (read with every counter-map load, in the same
// request as the removal epoch). Every write of a client to the index, data and items stores
// checks it there in the same atomic step (Keystore::GuardWrites). Deleting the index removes it
// from the index store first and the parameters last; creating it anew draws new ones; a backend
// that lost its data has none.
#include <algorithm>
#include <random>
#include <stdexcept>

#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

namespace {

constexpr size_t kIdentityBytes = 16;
// Keys deleted by one statement.
constexpr uint64_t kDeleteSliceKeys = 10000;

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
    config_store->DeleteIndex();
  } catch (const std::exception& e) {
    logger->error(std::string("The name of the index could not be released: ") + e.what());
  }
}

void Client::RestoreIdentity() {
  if (identity_.empty()) return;
  index_store->GuardWrites(std::nullopt);  // it checks the very entry stored here
  index_store->PushItem(INDEX_IDENTITY_KEY, identity_);
  GuardStores();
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
