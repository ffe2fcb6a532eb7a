// The identity of an index: how a client notices that the index it opened is gone. Creation draws
// 16 random bytes, kept in plain in the index store (read with every counter-map load, in the same
// request as the removal epoch) and sealed in the stored parameters. Deleting the index removes
// both; creating it anew draws new ones; a backend that lost its data has none.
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

void Client::StoreNewIdentity() {
  identity_ = RandomIdentity();
  RestoreIdentity();
}

void Client::RestoreIdentity() {
  if (!identity_.empty()) index_store->PushItem(INDEX_IDENTITY_KEY, identity_);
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

void Client::RemoveWrittenAfterDeletion(std::vector<uint64_t> labels, const std::vector<uint64_t>& data_keys,
                                        const std::vector<uint64_t>& content_keys) {
  logger->warning("The index was deleted while entries were being written; they are removed");
  labels.push_back(REMOVAL_EPOCH_KEY);
  DeleteInSlices(*index_store, labels);
  DeleteInSlices(*data_store, data_keys);
  DeleteInSlices(*items_store, content_keys);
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
