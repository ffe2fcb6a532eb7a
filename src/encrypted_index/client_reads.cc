// Direct reads of the core: items by id with chosen fields, every stored record, and the sealed
// per-field cluster metadata summaries kept in the index store.
#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "crypto/item_encryption.h"
#include "crypto/sha3.h"
#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

namespace {
namespace encrypted_index = internal::encrypted_index;
using internal::cryptography::ComputeSHA3256String;

// Stored records opened together when every record is read.
constexpr uint64_t kOpenSliceRecords = 10000;
// Merges of one field's summary refused because other processes kept changing it.
constexpr int kSummaryMergeAttempts = 1000;

// Leaves out the parsed records that hold no id: gone since their keys were listed (read back
// empty), or damaged. `parsed` is as ParseMergedData gives it (one centroid id per entry).
void DropIdless(QueryResult& parsed) {
  const auto idless = [](const std::string& id) { return id.empty(); };
  if (std::none_of(parsed.item_ids.begin(), parsed.item_ids.end(), idless)) return;
  const uint64_t width = parsed.payloads.cols;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < parsed.item_ids.size(); ++i) {
    if (parsed.item_ids[i].empty()) continue;
    if (kept != i) {
      parsed.item_ids[kept] = std::move(parsed.item_ids[i]);
      parsed.token_indices[kept] = parsed.token_indices[i];
      parsed.metadata[kept] = std::move(parsed.metadata[i]);
      if (width != 0) std::copy_n(parsed.payloads.row(i), width, parsed.payloads.row(kept));
    }
    ++kept;
  }
  parsed.item_ids.resize(kept);
  parsed.token_indices.resize(kept);
  parsed.metadata.resize(kept);
  if (width != 0) {
    parsed.payloads.data.resize(kept * width);
    parsed.payloads.rows = kept;
  }
}
}  // namespace

std::vector<Item> Client::RetrieveItems(const std::vector<std::string>& item_ids,
                                        const std::vector<ombrix::ItemFields>& fields) {
  logger->info("Retrieving " + std::to_string(item_ids.size()) + " items");
  if (item_ids.empty()) return {};
  EnsureIndexPresent();
  const encrypted_index::ItemField mask = encrypted_index::EnumArrayToItemField(fields);
  const bool with_contents = (static_cast<uint32_t>(mask) & static_cast<uint32_t>(encrypted_index::ItemField::CONTENTS)) != 0;
  encrypted_index::ByteVectors contents;
  const encrypted_index::ByteVectors records = ReadVersions(item_ids, with_contents, contents);
  std::vector<Item> items;
  items.reserve(records.size());
  // Each record is read with the payload width it carries: one of another layout (written before
  // or during a re-layout that this client has not picked up, or by a writer that lays it out
  // anew) keeps its metadata where it lies, and its payload, which is not one of this layout, is
  // left out. Such a read is counted (records_of_other_layouts), so that the caller reads again.
  for (size_t i = 0; i < records.size(); ++i) {
    const uint64_t width = encrypted_index::RecordPayloadWidth(records[i]);
    encrypted_index::ByteVectors own_contents(i < contents.size() ? 1 : 0);
    if (!own_contents.empty()) own_contents[0] = std::move(contents[i]);
    std::vector<Item> parsed = encrypted_index::DispatchParseCreateItems(mask, {records[i]}, own_contents, width);
    if (parsed.empty()) continue;
    if (width != payload_size_) {
      ++other_layout_records_;
      parsed[0].payload.clear();
    }
    items.push_back(std::move(parsed[0]));
  }
  // A record that holds no id is damaged: no item.
  std::erase_if(items, [](const Item& item) { return item.item_id.empty(); });
  return items;
}

OmbrixQuantizedVector& Client::RetrieveAllEmbeddings() {
  static thread_local OmbrixQuantizedVector all;
  logger->info("Retrieving all embeddings from data backing store");
  const std::vector<uint64_t> keys = data_store->GetAllKeys();
  if (keys.empty()) {
    logger->warning("No embeddings found in data backing store");
    all.item_ids.clear();
    all.input_tokens.clear();
    all.payloads = ombrix::Array2D<uint8_t>();
    all.metadata.clear();
    all.record_versions.clear();
    return all;
  }
  logger->info("Found " + std::to_string(keys.size()) + " embeddings");
  all = ReadRecords(keys);
  logger->info("Retrieved " + std::to_string(all.item_ids.size()) + " embeddings");
  return all;
}

OmbrixQuantizedVector Client::RetrieveRecordsOtherThan(const std::vector<std::string>& item_ids) {
  const std::vector<uint64_t> known_keys = ComputeSHA3256String(item_ids, data_key);
  const std::unordered_set<uint64_t> known(known_keys.begin(), known_keys.end());
  std::vector<uint64_t> other_keys;
  for (uint64_t key : data_store->GetAllKeys()) {
    if (known.count(key) == 0) other_keys.push_back(key);
  }
  if (other_keys.empty()) return {};
  logger->info("Found " + std::to_string(other_keys.size()) + " other stored records");
  return ReadRecords(other_keys);
}

OmbrixQuantizedVector Client::RetrieveRecords(const std::vector<std::string>& item_ids) {
  if (item_ids.empty()) return {};
  return ReadRecords(ComputeSHA3256String(item_ids, data_key));
}

std::map<uint64_t, OmbrixQuantizedVector> Client::RetrieveAllEmbeddingsByWidth() {
  const std::vector<uint64_t> keys = data_store->GetAllKeys();
  std::vector<uint8_t> unopened;
  const encrypted_index::ByteVectors sealed = data_store->BatchGetVariable(keys);
  const encrypted_index::ByteVectors opened = encrypted_index::OpenEachItem(sealed, data_key, unopened);
  std::vector<std::string> ids;
  ids.reserve(opened.size());
  for (const Bytes& record : opened) ids.emplace_back(encrypted_index::ReadRecordFields(record, 0).id);
  PassOverDamagedRecords(ids, 0, keys, unopened);
  std::map<uint64_t, encrypted_index::ByteVectors> groups;
  std::map<uint64_t, std::vector<uint64_t>> versions;
  for (size_t i = 0; i < opened.size(); ++i) {
    // Gone since the keys were listed, or damaged: no item.
    if (ids[i].empty()) continue;
    const uint64_t width = encrypted_index::RecordPayloadWidth(opened[i]);
    groups[width].push_back(opened[i]);
    versions[width].push_back(RecordVersion(sealed[i]));
  }
  std::map<uint64_t, OmbrixQuantizedVector> by_width;
  for (const auto& [width, records] : groups) {
    QueryResult parsed = encrypted_index::ParseMergedData(records, width);
    OmbrixQuantizedVector& read = by_width[width];
    read.record_versions = std::move(versions[width]);
    read.item_ids = std::move(parsed.item_ids);
    read.input_tokens.assign(parsed.token_indices.begin(), parsed.token_indices.end());
    read.metadata = std::move(parsed.metadata);
    read.payloads = std::move(parsed.payloads);
    if (width == 0) read.payloads = ombrix::Array2D<uint8_t>();
  }
  return by_width;
}

std::vector<bool> Client::HasRecords(const std::vector<std::string>& item_ids) {
  const std::vector<uint64_t> all = data_store->GetAllKeys();
  const std::unordered_set<uint64_t> stored(all.begin(), all.end());
  std::vector<bool> has;
  has.reserve(item_ids.size());
  for (uint64_t key : ComputeSHA3256String(item_ids, data_key)) has.push_back(stored.count(key) != 0);
  return has;
}

OmbrixQuantizedVector Client::ReadRecords(const std::vector<uint64_t>& keys) {
  std::vector<Bytes> sealed = data_store->BatchGetVariable(keys);
  const uint64_t n = sealed.size();
  OmbrixQuantizedVector read;
  read.item_ids.reserve(n);
  read.input_tokens.reserve(n);
  read.metadata.reserve(n);
  read.record_versions.reserve(n);
  std::vector<uint8_t> payload_bytes;
  uint64_t width = 0;  // the payload size, from the first record that carries one
  // Opened and parsed a slice at a time, each sealed record released as its slice is opened, so
  // that every record is not held sealed, opened and parsed at once.
  for (uint64_t begin = 0; begin < n; begin += kOpenSliceRecords) {
    const uint64_t end = std::min(n, begin + kOpenSliceRecords);
    encrypted_index::ByteVectors opened;
    std::vector<uint8_t> unopened;
    std::vector<uint64_t> versions;
    for (uint64_t i = begin; i < end; ++i) versions.push_back(RecordVersion(sealed[i]));
    {
      const encrypted_index::ByteVectors slice(std::make_move_iterator(sealed.begin() + begin),
                                               std::make_move_iterator(sealed.begin() + end));
      opened = encrypted_index::OpenEachItem(slice, data_key, unopened);
    }
    QueryResult parsed = encrypted_index::ParseMergedData(opened, width);
    PassOverDamagedRecords(parsed.item_ids, 0, std::span<const uint64_t>(keys).subspan(begin, end - begin), unopened);
    if (width == 0 && parsed.payloads.cols != 0) {
      width = parsed.payloads.cols;
      payload_bytes.reserve(n * width);
      payload_bytes.assign(read.item_ids.size() * width, 0);  // earlier records carried none: zero rows
    }
    for (size_t i = 0; i < versions.size(); ++i) {
      if (!parsed.item_ids[i].empty()) read.record_versions.push_back(versions[i]);
    }
    DropIdless(parsed);
    std::move(parsed.item_ids.begin(), parsed.item_ids.end(), std::back_inserter(read.item_ids));
    read.input_tokens.insert(read.input_tokens.end(), parsed.token_indices.begin(),
                             parsed.token_indices.end());
    std::move(parsed.metadata.begin(), parsed.metadata.end(), std::back_inserter(read.metadata));
    payload_bytes.insert(payload_bytes.end(), parsed.payloads.data.begin(), parsed.payloads.data.end());
  }
  if (width != 0) read.payloads = ombrix::Array2D<uint8_t>(std::move(payload_bytes), width);
  return read;
}

void Client::PassOverDamagedRecords(std::vector<std::string>& ids, size_t first, std::span<const uint64_t> keys,
                                    const std::vector<uint8_t>& unopened) const {
  const std::vector<std::string> read(ids.begin() + first, ids.begin() + first + keys.size());
  const std::vector<uint64_t> keys_of_ids = ComputeSHA3256String(read, data_key);
  for (size_t i = 0; i < keys.size(); ++i) {
    const bool did_not_open = i < unopened.size() && unopened[i] != 0;
    if (!did_not_open && (read[i].empty() || keys_of_ids[i] == keys[i])) continue;
    ids[first + i].clear();
    logger->warning(DamagedValueMessage("item record under data key " + std::to_string(keys[i]),
                                           did_not_open ? "does not open under the index key"
                                                        : "holds the record of another item") +
                    " It is passed over; get of its item names it, and delete removes it.");
  }
}

void Client::AddCentroidMetadata(const std::vector<std::string>& field_names,
                                 const std::vector<Bytes>& summaries) {
  index_store->BatchPushVariable(ComputeSHA3256String(field_names, centroid_metadata_key),
                                 encrypted_index::EncryptItems(summaries, centroid_metadata_key));
}

std::vector<Client::Bytes> Client::RetrieveCentroidMetadata(const std::vector<std::string>& field_names,
                                                            bool read_with_map) {
  return OpenSummaries(field_names, RetrieveSealedCentroidMetadata(field_names, read_with_map));
}

std::vector<Client::Bytes> Client::RetrieveSealedCentroidMetadata(const std::vector<std::string>& field_names,
                                                                  bool read_with_map) {
  if (read_with_map && !field_names.empty() && field_names == summary_fields_read_with_map_) {
    return summaries_read_with_map_;
  }
  return index_store->BatchGetVariable(SummaryKeys(field_names));
}

std::vector<uint64_t> Client::SummaryKeys(const std::vector<std::string>& field_names) {
  // Few fields are ever filtered on; a client that meets many keeps the keys of the latest.
  constexpr size_t kKeptKeys = 1024;
  std::vector<uint64_t> keys(field_names.size());
  std::vector<std::string> unknown;
  std::vector<size_t> unknown_at;
  for (size_t i = 0; i < field_names.size(); ++i) {
    const auto kept = summary_keys_.find(field_names[i]);
    if (kept != summary_keys_.end()) {
      keys[i] = kept->second;
    } else {
      unknown.push_back(field_names[i]);
      unknown_at.push_back(i);
    }
  }
  if (unknown.empty()) return keys;
  if (summary_keys_.size() + unknown.size() > kKeptKeys) summary_keys_.clear();
  const std::vector<uint64_t> hashed = ComputeSHA3256String(unknown, centroid_metadata_key);
  for (size_t u = 0; u < unknown.size(); ++u) {
    keys[unknown_at[u]] = hashed[u];
    summary_keys_[unknown[u]] = hashed[u];
  }
  return keys;
}

std::vector<Client::Bytes> Client::OpenSummaries(const std::vector<std::string>& field_names,
                                                 const std::vector<Bytes>& sealed) const {
  std::vector<uint8_t> unopened;
  std::vector<Bytes> opened = encrypted_index::OpenEachItem(sealed, centroid_metadata_key, unopened);
  for (size_t i = 0; i < opened.size(); ++i) {
    if (unopened[i] != 0) {
      ThrowDamaged("metadata summary of field '" + field_names[i] + "'", "metadata summary of a field",
                   "does not open under the index key",
                   kSummariesRewrittenBy);
    }
  }
  return opened;
}

void Client::MergeCentroidMetadata(const std::vector<std::string>& field_names,
                                   const std::function<Bytes(size_t, const Bytes&)>& merge) {
  const std::vector<uint64_t> keys = ComputeSHA3256String(field_names, centroid_metadata_key);
  std::vector<Bytes> sealed = index_store->BatchGetVariable(keys);
  for (size_t i = 0; i < keys.size(); ++i) {
    for (int attempt = 1;; ++attempt) {
      const Bytes stored = OpenSummaries({field_names[i]}, {sealed[i]}).front();
      const Bytes merged = merge(i, stored);
      if (merged == stored) break;
      const Bytes sealed_merged = encrypted_index::EncryptItems({merged}, centroid_metadata_key).front();
      if (index_store->SwapItem(keys[i], sealed[i], sealed_merged)) break;
      const Bytes now_stored = index_store->GetItem(keys[i]);
      // Sealed values carry a fresh nonce each time they are written: a value that reads back as it
      // was, yet did not match, is held in a form the backend does not compare as it reads (a NULL
      // that reads as empty), not changed by another process.
      if (now_stored == sealed[i]) {
        ThrowDamaged("metadata summary of field '" + field_names[i] + "'", "metadata summary of a field",
                     "holds no value that can be replaced (such as NULL)",
                     kSummariesRewrittenBy);
      }
      if (attempt == kSummaryMergeAttempts) {
        throw std::runtime_error("The summary of metadata field '" + field_names[i] +
                                 "' kept changing; it was not updated in " + std::to_string(attempt) +
                                 " attempts");
      }
      sealed[i] = now_stored;
    }
  }
}

}  // namespace ombrix_encrypted_index
