// The core's stored state: the sealed index parameters and configuration items in the config
// store, and the sealed, versioned counter map in the index store with its retrying update.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "crypto/aes_gcm.h"
#include "encrypted_index/client.h"
#include "index_params_generated.h"

namespace ombrix_encrypted_index {

namespace {

namespace cryptography = internal::cryptography;

constexpr int kMapUpdateAttempts = 100;

constexpr const char* kWrongIndexKey =
    "The index key does not open this index (or the index's stored parameters are damaged); "
    "nothing stored was changed";

// A stored configuration item that holds no bytes at all: no key could ever have sealed it.
constexpr const char* kEmptyStoredItem =
    "The index's stored data is damaged: a stored configuration item of the index is empty";

// One AES-256-GCM blob of `bytes` (a one-row matrix sealed as a batch). Empty input is refused
// with "Data size must be a multiple of the number of columns".
Client::Bytes Seal(const Client::Bytes& bytes, const Client::Key& key) {
  const ombrix::Array2D<uint8_t> row(Client::Bytes(bytes), bytes.size());
  return cryptography::EncryptBatch(row, key).data;
}

// The leading bytes of a sealed value (a counter map, a metadata summary) that tell it from every
// other value sealed: the random nonce it was sealed under (crypto/aes_gcm.h) and a few bytes past it.
constexpr size_t kStampBytes = 16;
Client::Bytes SealedStamp(const Client::Bytes& sealed) {
  return Client::Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(std::min(sealed.size(), kStampBytes)));
}

// Opens one blob; a blob that does not open under `key` fails with the decryption error.
Client::Bytes Open(const Client::Bytes& blob, const Client::Key& key) {
  if (blob.empty()) throw std::runtime_error(kEmptyStoredItem);
  std::string error;
  return cryptography::Decrypt<Client::Bytes>(blob, key, error);
}

// A counter map holds whole 4-byte counts: a value of another length is none. A bound one is
// followed by the 8-byte version it was stored as. A marked one (kBoundMarkedMapTag) holds, for n
// clusters, n counts, then n removed counts, n change marks and n pending writes (ClusterMarks),
// each 4 bytes, before its version; a leased one (kBoundLeasedMapTag) then n rounds (4 bytes) and
// n leases (8 bytes) as well.
constexpr size_t kCountBytes = 4;
constexpr size_t kLeaseBytes = 8;
constexpr size_t kMarkedClusterBytes = 4 * kCountBytes;
constexpr size_t kLeasedClusterBytes = 5 * kCountBytes + kLeaseBytes;
constexpr size_t kVersionBytes = 8;

template <typename Number>
void AppendLittleEndian(Client::Bytes& bytes, Number value) {
  for (size_t b = 0; b < sizeof(Number); ++b) bytes.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

template <typename Number>
Number DecodeLittleEndian(const Client::Bytes& bytes, size_t at) {
  Number value = 0;
  for (size_t b = 0; b < sizeof(Number); ++b) value |= static_cast<Number>(bytes[at + b]) << (8 * b);
  return value;
}

// Waits 30 to 70 ms before the next attempt and returns the pause.
int PauseBeforeRetry() {
  const int pause_ms = std::rand() % 41 + 30;
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  return pause_ms;
}

// 8 random bytes: an epoch no other raise stores.
std::vector<uint8_t> NewEpoch() {
  std::random_device random;
  std::vector<uint8_t> epoch(8);
  for (size_t i = 0; i < epoch.size(); i += 4) {
    const uint32_t word = random();
    for (size_t b = 0; b < 4; ++b) epoch[i + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  return epoch;
}

}  // namespace

Client::Bytes Client::SerializeIndexConfig() {
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto version = builder.CreateString(version_);
  const auto identity = identity_.empty() ? 0 : builder.CreateVector(identity_);
  schema::IndexParamsBuilder params(builder);
  params.add_index_value_size(index_value_size_);
  params.add_payload_size(payload_size_);
  params.add_vocab_size(vocab_size_);
  params.add_tree_depth(tree_depth_);
  params.add_version(version);
  if (!identity_.empty()) params.add_identity(identity);
  builder.Finish(params.Finish());
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

void Client::DeserializeIndexConfig(const Bytes& buffer) {
  if (buffer.empty()) {
    const std::string message = "Could not deserialize index config: buffer is empty";
    logger->error(message);
    throw std::invalid_argument(message);
  }
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  if (!schema::VerifyIndexParamsBuffer(verifier)) {
    const std::string message = "Could not deserialize index config: buffer is invalid";
    logger->error(message);
    throw std::runtime_error(message);
  }
  const schema::IndexParams* params = schema::GetIndexParams(buffer.data());
  if (!TreeDepthInRange(params->tree_depth())) {
    const std::string message = "Could not deserialize index config: tree depth " +
                                std::to_string(params->tree_depth()) + " is outside 1..32";
    logger->error(message);
    throw std::runtime_error(message);
  }
  if (params->vocab_size() > std::numeric_limits<uint32_t>::max()) {
    const std::string message = "Could not deserialize index config: " +
                                std::to_string(params->vocab_size()) + " clusters, more than cluster ids can name";
    logger->error(message);
    throw std::runtime_error(message);
  }
  tree_depth_ = params->tree_depth();
  vocab_size_ = params->vocab_size();
  payload_size_ = params->payload_size();
  index_value_size_ = params->index_value_size();
  version_ = params->version() ? params->version()->str() : std::string();
  identity_ = params->identity() ? Bytes(params->identity()->begin(), params->identity()->end())
                                 : Bytes();
  index_store->SetValueSize(index_value_size_);
}

void Client::StoreConfig(const std::string& name, const Bytes& bytes) {
  config_store->PushConfigItem(name, Seal(bytes, index_key));
}

Client::Bytes Client::LoadConfig(const std::string& name) {
  const Bytes sealed = config_store->LoadConfigItem(name);
  if (sealed.empty()) {
    logger->error(kEmptyStoredItem);
    throw std::runtime_error(kEmptyStoredItem);
  }
  try {
    return Open(sealed, index_key);
  } catch (const std::runtime_error&) {
    // Every blob of the index is sealed under this key: the first one read shows whether it is
    // the index's key. Nothing has been written.
    logger->error(kWrongIndexKey);
    throw std::runtime_error(kWrongIndexKey);
  }
}

void Client::StoreIndexConfig(const Bytes& bytes) {
  EnsureIndexPresent();
  Bytes sealed = Seal(Bound(bytes, kBoundIndexConfigTag), index_key);
  config_store->PushConfigItem(IndexConfigItemName(), sealed);
  seen_index_config_ = std::move(sealed);
}

Client::Bytes Client::LoadIndexConfig() {
  Bytes sealed = config_store->LoadConfigItem(IndexConfigItemName());
  Bytes opened = Unbound(OpenStored(sealed, index_key, "index configuration"), kBoundIndexConfigTag,
                         &kIndexConfigTag, "index configuration");
  seen_index_config_ = std::move(sealed);
  return opened;
}

bool Client::SwapIndexConfig(const Bytes& bytes) {
  EnsureIndexPresent();
  Bytes sealed = Seal(Bound(bytes, kBoundIndexConfigTag), index_key);
  if (!config_store->SwapConfigItem(IndexConfigItemName(), seen_index_config_, sealed)) return false;
  seen_index_config_ = std::move(sealed);
  return true;
}

Client::Bytes Client::SealUnderIndexKey(const Bytes& bytes) const { return Seal(bytes, index_key); }

Client::Bytes Client::OpenUnderIndexKey(const Bytes& blob) const { return Open(blob, index_key); }

Client::Bytes Client::SealedParams() { return SealUnderIndexKey(Bound(SerializeIndexConfig(), kBoundParamsTag)); }

Client::Bytes Client::LoadParams() {
  Bytes params = Unbound(LoadConfig(ParamsItemName()), kBoundParamsTag, &kParamsTag, "parameters");
  flatbuffers::Verifier verifier(params.data(), params.size());
  if (!schema::VerifyIndexParamsBuffer(verifier)) ThrowDamaged("parameters", "do not parse");
  return params;
}

bool Client::EndsWith(const Bytes& plain, const ValueTag& tag) {
  return plain.size() >= tag.size() && std::equal(tag.begin(), tag.end(), plain.end() - tag.size());
}

Client::Bytes Client::Bound(Bytes bytes, const ValueTag& tag) const {
  bytes.insert(bytes.end(), index_name_key.begin(), index_name_key.begin() + kStoreIdBytes);
  bytes.insert(bytes.end(), tag.begin(), tag.end());
  return bytes;
}

Client::Bytes Client::Unbound(Bytes plain, const ValueTag& tag, const ValueTag* unbound_tag,
                              const char* what) const {
  if (EndsWith(plain, tag) && plain.size() >= tag.size() + kStoreIdBytes) {
    const auto store_id = plain.end() - tag.size() - kStoreIdBytes;
    if (!std::equal(store_id, store_id + kStoreIdBytes, index_name_key.begin())) {
      ThrowDamaged(what, "came from another index");
    }
    plain.erase(store_id, plain.end());
    return plain;
  }
  if (unbound_tag != nullptr && EndsWith(plain, *unbound_tag)) {
    plain.resize(plain.size() - unbound_tag->size());
    return plain;
  }
  // "parameters" is the one plural among the values read here.
  const char* holds = std::string_view(what) == "parameters" ? "hold" : "holds";
  for (const ValueTag* other :
       {&kParamsTag, &kIndexConfigTag, &kBoundParamsTag, &kBoundIndexConfigTag, &kBoundMapTag, &kBoundMarkedMapTag,
        &kBoundLeasedMapTag}) {
    if (EndsWith(plain, *other)) ThrowDamaged(what, std::string(holds) + " another of its stored values");
  }
  return plain;  // stored before values were tagged
}

void Client::ThrowDamaged(const std::string& what, const std::string& why) const {
  const std::string message = DamagedValueMessage(what, why);
  logger->error(message);
  throw DamagedStoredValueError(message);
}

Client::Bytes Client::OpenStored(const Bytes& sealed, const Key& key, const char* what) const {
  try {
    return Open(sealed, key);
  } catch (const std::runtime_error&) {
    if (sealed.empty()) throw;
    ThrowDamaged(what, "does not open under the index key");
  }
}

void ClusterMarks::Resize(size_t clusters) {
  removed.resize(clusters, 0);
  changes.resize(clusters, 0);
  pending.resize(clusters, 0);
  rounds.resize(clusters, 0);
  leases.resize(clusters, 0);
}

bool ClusterMarks::WritesUnderWay(uint32_t cluster, int64_t now_ms) const {
  if (cluster >= pending.size() || pending[cluster] == 0) return false;
  return leases[cluster] == 0 || static_cast<int64_t>(leases[cluster]) > now_ms;
}

std::vector<uint32_t> Client::ReadCounterMap(Bytes plain, uint64_t version, ClusterMarks& marks) const {
  if (version == internal::backing_store::kUnreadableMapVersion) {
    ThrowDamaged("counter map", "carries a version the map does not hold");
  }
  const bool leased = EndsWith(plain, kBoundLeasedMapTag);
  const bool marked = leased || EndsWith(plain, kBoundMarkedMapTag);
  if (marked || EndsWith(plain, kBoundMapTag)) {
    plain = Unbound(std::move(plain), leased ? kBoundLeasedMapTag : marked ? kBoundMarkedMapTag : kBoundMapTag,
                    nullptr, "counter map");
    if (plain.size() < kVersionBytes || DecodeLittleEndian<uint64_t>(plain, plain.size() - kVersionBytes) != version) {
      ThrowDamaged("counter map", "carries a version the map does not hold");
    }
    plain.resize(plain.size() - kVersionBytes);
  } else {
    plain = Unbound(std::move(plain), kBoundMapTag, nullptr, "counter map");
  }
  const size_t cluster_bytes = leased ? kLeasedClusterBytes : marked ? kMarkedClusterBytes : kCountBytes;
  if (plain.size() % cluster_bytes != 0) {
    ThrowDamaged("counter map", "holds " + std::to_string(plain.size()) + " bytes, not whole " +
                                    (marked ? std::to_string(cluster_bytes) + "-byte cluster entries" : "4-byte counts"));
  }
  const uint64_t capacity = uint64_t{1} << tree_depth_;
  const size_t n = plain.size() / cluster_bytes;
  std::vector<uint32_t> counts(n);
  for (size_t i = 0; i < counts.size(); ++i) {
    counts[i] = DecodeLittleEndian<uint32_t>(plain, kCountBytes * i);
    if (counts[i] > capacity) {
      ThrowDamaged("counter map", "counts " + std::to_string(counts[i]) + " items in cluster " + std::to_string(i) +
                                      ", more than the " + std::to_string(capacity) + " of tree depth " +
                                      std::to_string(tree_depth_));
    }
  }
  marks = ClusterMarks();
  marks.Resize(n);
  if (marked) {
    for (size_t i = 0; i < n; ++i) {
      marks.removed[i] = DecodeLittleEndian<uint32_t>(plain, kCountBytes * (n + i));
      marks.changes[i] = DecodeLittleEndian<uint32_t>(plain, kCountBytes * (2 * n + i));
      marks.pending[i] = DecodeLittleEndian<uint32_t>(plain, kCountBytes * (3 * n + i));
    }
  }
  if (leased) {
    for (size_t i = 0; i < n; ++i) {
      marks.rounds[i] = DecodeLittleEndian<uint32_t>(plain, kCountBytes * (4 * n + i));
      marks.leases[i] = DecodeLittleEndian<uint64_t>(plain, kCountBytes * 5 * n + kLeaseBytes * i);
    }
  }
  return counts;
}

void Client::StoreParams() {
  const Bytes sealed = SealedParams();
  if (!config_items_kept_) {
    config_store->PushConfigItem(ParamsItemName(), sealed);
    return;
  }
  // Only over this index's own parameters: never over those of an index created anew under the
  // name, nor after a deletion removed them (which would take the name again).
  for (int attempt = 1; attempt <= kMapUpdateAttempts; ++attempt) {
    if (!config_store->ConfigItemExists(ParamsItemName())) ThrowIndexGone();
    const Bytes stored = config_store->LoadConfigItem(ParamsItemName());
    if (StoredIdentity(stored) != identity_) ThrowIndexGone();
    if (config_store->SwapConfigItem(ParamsItemName(), stored, sealed)) return;
  }
  const std::string message = "The index parameters kept being replaced by other processes; they were not stored";
  logger->error(message);
  throw std::runtime_error(message);
}

std::optional<Client::Bytes> Client::StoredIdentity(const Bytes& sealed) const {
  Bytes buffer;
  try {
    buffer = Unbound(Open(sealed, index_key), kBoundParamsTag, &kParamsTag, "parameters");
  } catch (const DamagedStoredValueError&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;  // sealed under another key: another index's
  }
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  if (!schema::VerifyIndexParamsBuffer(verifier)) return std::nullopt;
  const schema::IndexParams* params = schema::GetIndexParams(buffer.data());
  return params->identity() ? Bytes(params->identity()->begin(), params->identity()->end()) : Bytes();
}

void Client::payload_size(uint64_t size) {
  EnsureIndexPresent();
  payload_size_ = size;
  StoreParams();
}

void Client::StoreIndexValueSizeToConfig(const uint64_t&) {
  EnsureIndexPresent();
  index_value_size_ = 8;
  StoreParams();
  index_store->SetValueSize(8);
}

bool Client::StoreMap() { return PushCounterMap(counter_map, cluster_marks_); }

bool Client::PushCounterMap(const std::vector<uint32_t>& map, const ClusterMarks& marks) {
  ClusterMarks sized = marks;
  sized.Resize(map.size());
  Bytes plain;
  plain.reserve(map.size() * kLeasedClusterBytes + kVersionBytes + kStoreIdBytes + kBoundLeasedMapTag.size());
  for (const std::vector<uint32_t>* values : {&map, &std::as_const(sized.removed), &std::as_const(sized.changes),
                                              &std::as_const(sized.pending), &std::as_const(sized.rounds)}) {
    for (uint32_t value : *values) AppendLittleEndian(plain, value);
  }
  for (uint64_t lease : sized.leases) AppendLittleEndian(plain, lease);
  // The version the map is stored as: a map read with another one was not stored with it.
  AppendLittleEndian(plain, counter_map_version + 1);
  const Bytes sealed = Seal(Bound(std::move(plain), kBoundLeasedMapTag), index_key);
  if (!index_store->PushMap(COUNTER_MAP_KEY, sealed, COUNTER_MAP_VERSION_KEY, counter_map_version)) return false;
  held_map_stamp_ = SealedStamp(sealed);
  return true;
}

void Client::HoldMap(std::vector<uint32_t> map, ClusterMarks marks, uint64_t version, bool own_write) {
  marks.Resize(map.size());
  if (cache.capacity() != 0) {
    if (version < highest_map_version_) {
      // A map put back to an earlier one, or the index emptied: nothing cached is known current.
      logger->warning("The stored counter map's version went back from " + std::to_string(highest_map_version_) +
                      " to " + std::to_string(version) + "; the cluster cache is emptied");
      EmptyCache();
    } else {
      const size_t n = std::max(marks.changes.size(), cluster_marks_.changes.size());
      for (size_t c = 0; c < n; ++c) {
        const uint32_t now = c < marks.changes.size() ? marks.changes[c] : 0;
        const uint32_t before = c < cluster_marks_.changes.size() ? cluster_marks_.changes[c] : 0;
        if (now == before || (!own_write && read_marks_.Find(static_cast<uint32_t>(c)) != nullptr)) continue;
        cache.forget(static_cast<uint32_t>(c));
        read_marks_.Forget(static_cast<uint32_t>(c));
      }
    }
  }
  highest_map_version_ = version;
  counter_map = std::move(map);
  cluster_marks_ = std::move(marks);
  counter_map_version = version;
  if (cache.capacity() != 0) read_marks_.NoteMap(counter_map, cluster_marks_, SystemClockMs());
}

void Client::EmptyCache() {
  cache.clear();
  read_marks_.Clear();
  remembered_records_.Clear();
  known_dead_keys_.Clear();
}

void Client::LoadMap(bool whole) { LoadMapAndSummaries(whole, {}); }

void Client::LoadMapAndSummaries(bool whole, const std::vector<std::string>& summary_fields) {
  // The map itself only when it is not the one opened last: a warm read of a quiet index reads a
  // few bytes whatever the number of clusters. The identity read with it shows that the map read
  // was this index's. The epochs are read before anything is fetched under the map, so that an
  // entry cached afterwards was fetched after every change they stand for.
  // So are the summaries: each is sent only when it is not the one received last.
  internal::backing_store::Keystore::HeldMap held =
      whole ? internal::backing_store::Keystore::HeldMap()
            : internal::backing_store::Keystore::HeldMap{opened_map_version_, SealedStamp(opened_map_sealed_), {}};
  std::vector<uint64_t> keys = {REMOVAL_EPOCH_KEY, INDEX_IDENTITY_KEY, TRAINING_RECORD_KEY, WRITE_EPOCH_KEY};
  const size_t summaries_at = keys.size();
  if (!summary_fields.empty()) {
    const std::vector<uint64_t> summary_keys = SummaryKeys(summary_fields);
    keys.insert(keys.end(), summary_keys.begin(), summary_keys.end());
    held.value_stamps.resize(keys.size());
    for (size_t i = summaries_at; i < keys.size(); ++i) {
      const auto received = summaries_received_.find(keys[i]);
      if (received != summaries_received_.end()) held.value_stamps[i] = SealedStamp(received->second);
    }
  }
  internal::backing_store::Keystore::MapRead read =
      index_store->GetMapUnlessHeld(COUNTER_MAP_KEY, COUNTER_MAP_VERSION_KEY, held, keys);
  std::vector<Bytes>& marks = read.values;
  VerifyIdentity(marks[1]);
  record_read_with_map_ = std::move(marks[2]);
  summary_fields_read_with_map_ = summary_fields;
  summaries_read_with_map_ = SummariesReceived(keys, summaries_at, read);
  // Held with or without a cache: dead keys are masked with it (StoreDeadKeys).
  if (marks[0] != removal_epoch_) {
    EmptyCache();
    removal_epoch_ = std::move(marks[0]);
  }
  if (cache.capacity() != 0 && marks[3] != write_epoch_) {
    cache.forgetPlaceholderClusters();
    write_epoch_ = std::move(marks[3]);
  }
  if (read.unchanged) {
    held_map_stamp_ = SealedStamp(opened_map_sealed_);
    HoldMap(opened_map_, opened_marks_, read.version);
    return;
  }
  if (read.map.empty()) {
    // A map once stored leaves its version above 0: gone with the version still there, it was
    // removed outside the library, and counts started again from nothing could never be stored.
    if (read.version != 0) {
      ThrowDamaged("counter map", "is missing although version " + std::to_string(read.version) + " of it was stored");
    }
    logger->warning("No map data found in the backing store. Creating a new map.");
    opened_map_sealed_.clear();
    held_map_stamp_.clear();
    HoldMap(std::vector<uint32_t>(vocab_size_, 0), ClusterMarks(), 0);
    return;
  }
  if (read.map != opened_map_sealed_ || read.version != opened_map_version_) {
    opened_map_ = ReadCounterMap(OpenStored(read.map, index_key, "counter map"), read.version, opened_marks_);
    opened_map_sealed_ = std::move(read.map);
    opened_map_version_ = read.version;
  }
  const Bytes stamp = SealedStamp(opened_map_sealed_);
  if (read.version == highest_map_version_ && !held_map_stamp_.empty() && stamp != held_map_stamp_) {
    // The version held, stored again with other counts: the map was put back and written past
    // since, and a cluster's change marks may have come back to the same numbers over other writes.
    logger->warning("The stored counter map's version " + std::to_string(read.version) +
                    " came back with other contents; the cluster cache is emptied");
    EmptyCache();
  }
  held_map_stamp_ = stamp;
  HoldMap(opened_map_, opened_marks_, read.version);
  logger->info("Current counter_map version: " + std::to_string(read.version));
}

std::vector<Client::Bytes> Client::SummariesReceived(const std::vector<uint64_t>& keys, size_t from,
                                                     internal::backing_store::Keystore::MapRead& read) {
  // Few fields are ever filtered on; a client that meets many keeps the summaries of the latest.
  constexpr size_t kKeptSummaries = 64;
  std::vector<Bytes> summaries;
  summaries.reserve(keys.size() - from);
  for (size_t i = from; i < keys.size(); ++i) {
    const auto received = summaries_received_.find(keys[i]);
    // Only a summary whose stamp was sent can come back held.
    const bool held = read.held_values[i] != 0 && received != summaries_received_.end();
    summaries.push_back(held ? received->second : std::move(read.values[i]));
  }
  for (size_t i = from; i < keys.size(); ++i) {
    const Bytes& summary = summaries[i - from];
    if (summary.empty()) {
      summaries_received_.erase(keys[i]);
      continue;
    }
    if (summaries_received_.size() >= kKeptSummaries && !summaries_received_.contains(keys[i])) {
      summaries_received_.clear();
    }
    summaries_received_[keys[i]] = summary;
  }
  return summaries;
}

TrainingRecord Client::LoadMapWithTrainingRecord(const std::vector<std::string>& summary_fields) {
  LoadMapAndSummaries(false, summary_fields);
  return RecordReadWithMap();
}

void Client::RaiseRemovalEpoch() {
  EmptyCache();
  Bytes epoch = NewEpoch();
  index_store->PushItem(REMOVAL_EPOCH_KEY, epoch);
  removal_epoch_ = std::move(epoch);
}

void Client::RaiseWriteEpoch() {
  // Another writer's epoch, raised since the last map read, is written over: the clusters it
  // stands for go here all the same.
  cache.forgetPlaceholderClusters();
  Bytes epoch = NewEpoch();
  index_store->PushItem(WRITE_EPOCH_KEY, epoch);
  write_epoch_ = std::move(epoch);
}

void Client::GrowCounterMapToVocabulary() {
  if (counter_map.size() < vocab_size_) counter_map.resize(vocab_size_, 0);
  cluster_marks_.Resize(counter_map.size());
}

void Client::CheckClusterCapacity(const std::vector<uint32_t>& ids,
                                  const std::vector<uint32_t>& counts) const {
  std::unordered_map<uint32_t, uint64_t> added;
  for (uint32_t id : ids) ++added[id];
  const uint64_t capacity = uint64_t{1} << tree_depth_;
  for (const auto& [id, count] : added) {
    if (counts[id] + count > capacity) {
      const std::string message =
          "Cluster " + std::to_string(id) + " would hold " +
          std::to_string(counts[id] + count) + " items, more than the " +
          std::to_string(capacity) + " that tree depth " + std::to_string(tree_depth_) + " allows";
      logger->error(message);
      throw std::length_error(message);
    }
  }
}

void Client::CheckClusterIds(const std::vector<uint32_t>& ids, const char* what) const {
  for (uint32_t id : ids) {
    if (id >= vocab_size_) {
      const std::string message = std::string(what) + " " + std::to_string(id) +
                                  " is out of range for a vocabulary of " +
                                  std::to_string(vocab_size_) + " clusters";
      logger->error(message);
      throw std::out_of_range(message);
    }
  }
}

std::vector<uint32_t> Client::UpdateMap(std::vector<uint32_t>& input_tokens) {
  MapChange change;
  change.added = input_tokens;
  return ChangeMap(change);
}

void Client::BeginWrites(const std::vector<uint32_t>& clusters, const std::vector<uint32_t>& dead,
                         const std::vector<uint64_t>& dead_keys) {
  MapChange change;
  change.dead = dead;
  const auto begun = [&](uint32_t cluster) {
    return std::any_of(begun_writes_.begin(), begun_writes_.end(),
                       [&](const BegunWrite& write) { return write.cluster == cluster; });
  };
  for (uint32_t cluster : clusters) {
    if (cluster == kNoCluster || begun(cluster)) continue;
    if (std::find(change.begun.begin(), change.begun.end(), cluster) != change.begun.end()) continue;
    change.begun.push_back(cluster);
  }
  if (change.begun.empty() && change.dead.empty()) return;
  ChangeMap(change);
  StoreDeadKeys(dead, dead_keys);
}

void Client::EndWrites(bool move_version) {
  if (begun_writes_.empty() && !move_version) return;
  MapChange change;
  change.ended = begun_writes_;
  ChangeMap(change);
}

void Client::KeepWritesAlive() {
  if (begun_writes_.empty() ||
      std::chrono::steady_clock::now() - writes_renewed_ < std::chrono::milliseconds(kWriteLeaseMs / 3)) {
    return;
  }
  MapChange change;
  change.renewed = begun_writes_;
  ChangeMap(change);
}

int64_t SystemClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// How much earlier than a reader's clock a writer takes its lease to have run out: clocks of
// processes on other machines differ a little.
constexpr int64_t kLeaseClockMarginMs = 1000;

// Applies the begun, renewed and ended writes of `change` to `marks` at `now_ms`; returns the
// writes begun (their clusters and rounds) and sets `overran` when a renewed or ended write was no
// longer counted as under way (its round moved, or its lease ran out): the clusters it changed may
// have been read as settled meanwhile.
std::vector<BegunWrite> MarkWrites(const MapChange& change, ClusterMarks& marks, int64_t now_ms, bool& overran) {
  const auto within = [&](uint32_t cluster) { return cluster < marks.pending.size(); };
  const auto lease_ran_out = [&](uint32_t cluster, int64_t margin) {
    return marks.leases[cluster] != 0 && static_cast<int64_t>(marks.leases[cluster]) <= now_ms + margin;
  };
  std::vector<BegunWrite> begun;
  const auto begin = [&](uint32_t cluster) {
    // Writes whose lease ran out no longer count: the count starts again in a round of its own.
    if (marks.pending[cluster] != 0 && lease_ran_out(cluster, 0)) {
      marks.pending[cluster] = 0;
      ++marks.rounds[cluster];
    }
    ++marks.changes[cluster];
    ++marks.pending[cluster];
    marks.leases[cluster] = std::max<uint64_t>(marks.leases[cluster], now_ms + kWriteLeaseMs);
    begun.push_back({cluster, marks.rounds[cluster]});
  };
  const auto still_counted = [&](const BegunWrite& write) {
    return marks.rounds[write.cluster] == write.round && !lease_ran_out(write.cluster, kLeaseClockMarginMs);
  };
  for (uint32_t cluster : change.begun) {
    if (within(cluster)) begin(cluster);
  }
  for (const BegunWrite& write : change.renewed) {
    if (!within(write.cluster)) continue;
    if (still_counted(write)) {
      marks.leases[write.cluster] = std::max<uint64_t>(marks.leases[write.cluster], now_ms + kWriteLeaseMs);
      begun.push_back(write);
    } else {
      overran = true;
      begin(write.cluster);
    }
  }
  for (const BegunWrite& write : change.ended) {
    if (!within(write.cluster)) continue;
    ++marks.changes[write.cluster];
    overran = overran || !still_counted(write);
    if (marks.rounds[write.cluster] == write.round && marks.pending[write.cluster] != 0) --marks.pending[write.cluster];
  }
  return begun;
}

}  // namespace

std::vector<uint32_t> Client::ChangeMap(const MapChange& change) {
  const std::vector<uint32_t>& input_tokens = change.added;
  CheckClusterIds(input_tokens, "Centroid id");
  uint8_t attempts = 0;
  bool relaid_elsewhere = false;
  std::string last_failure;  // of the last attempt that raised; empty when every write was refused
  do {
    logger->info("Updating Map. Num retries: " + std::to_string(attempts));
    try {
      LoadMap(true);  // the counts written over, whole
      // Marks alone go into whatever layout is stored: a write under way marks the clusters it
      // meets there (a re-layout starts every mark again), and counts nothing.
      const bool counts = !input_tokens.empty();
      if (counts) CheckLayoutNotMoved();
      relaid_elsewhere = counts && counter_map.size() > vocab_size_;
      if (relaid_elsewhere) break;
      GrowCounterMapToVocabulary();
      CheckClusterCapacity(input_tokens, counter_map);
      // Counted on a copy: the held map never holds counts that were not stored.
      std::vector<uint32_t> counted = counter_map;
      std::vector<uint32_t> positions = internal::encrypted_index::CountCentroids(input_tokens, counted);
      ClusterMarks marks = cluster_marks_;
      for (uint32_t cluster : change.dead) {
        if (cluster < counted.size()) ++marks.removed[cluster];
      }
      bool overran = false;
      std::vector<BegunWrite> begun = MarkWrites(change, marks, SystemClockMs(), overran);
      const bool stored = PushCounterMap(counted, marks);
      ++attempts;
      if (stored) {
        HoldMap(std::move(counted), std::move(marks), counter_map_version + 1, true);
        if (!change.renewed.empty() || !change.ended.empty()) begun_writes_.clear();
        if (change.ended.empty() && !begun.empty()) {
          // The lease of the writes under way runs from the first of them (or their renewal).
          if (begun_writes_.empty()) writes_renewed_ = std::chrono::steady_clock::now();
          begun_writes_.insert(begun_writes_.end(), begun.begin(), begun.end());
        }
        // What the write changed after its lease ran out, other clients may hold as settled.
        if (overran) RaiseRemovalEpoch();
        logger->info("Map update succeeded.");
        return positions;
      }
      PauseBeforeRetry();
      logger->warning("Map update failed. Retrying...");
    } catch (const std::length_error&) {
      throw;  // a full cluster stays full: retrying cannot help
    } catch (const LayoutMovedError&) {
      throw;  // the caller must pick up the new layout first
    } catch (const IndexGoneError&) {
      throw;  // nor does a gone index come back
    } catch (const InheritedConnectionError&) {
      throw;  // nor does a forked process get the parent's connection
    } catch (const DamagedStoredValueError&) {
      throw;  // nor does a damaged map or training record mend itself
    } catch (const BackendTimeoutError&) {
      throw;  // a backend that does not answer would be waited for once more on every attempt
    } catch (const std::exception& e) {
      ++attempts;
      last_failure = e.what();
      const int pause_ms = PauseBeforeRetry();
      logger->warning(std::string("Map update failed: ") + e.what() + ". Retrying after " +
                      std::to_string(pause_ms) + "ms...");
    }
  } while (attempts < kMapUpdateAttempts);
  if (relaid_elsewhere) {
    // Counting into it with the clusters of the old layout would place items where the new
    // layout never looks for them.
    const std::string message = "The index was re-clustered by another process (stored map of " +
                                std::to_string(counter_map.size()) + " clusters, " +
                                std::to_string(vocab_size_) +
                                " expected); nothing was stored. Retry the upsert.";
    logger->error(message);
    throw std::runtime_error(message);
  }
  // The cause goes with the count: a refused connection must not read like a busy map.
  const std::string message =
      "Failed to update map in " + std::to_string(attempts) + " retries." +
      (last_failure.empty() ? " Every write was refused: the stored version kept differing from "
                              "the one read, or the store failed the write (see the log)."
                            : " Last failure: " + last_failure);
  logger->error(message);
  throw std::runtime_error(message);
}

uint64_t Client::num_vectors() {
  LoadMap();
  return counted_vectors();
}

uint64_t Client::counted_vectors() const { return std::accumulate(counter_map.begin(), counter_map.end(), uint64_t{0}); }

}  // namespace ombrix_encrypted_index
