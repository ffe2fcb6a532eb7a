// Versions of stored items: an ingest of stored ids writes each new version whole before it
// removes anything of the earlier one, and a read by id takes an item's record and contents from
// one version. Contents live in two slots per id; a record's contents mark (crypto/item_codec.h)
// names the slot of its version and is stored in front of the contents, so that a reader tells
// contents of another version from its record's own.
#include <random>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "crypto/aes_gcm.h"
#include "crypto/item_codec.h"
#include "crypto/item_encryption.h"
#include "crypto/sha3.h"
#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

namespace {

namespace encrypted_index = internal::encrypted_index;
using internal::cryptography::ComputeSHA3256String;
using encrypted_index::kNoContents;
using encrypted_index::kUnmarked;

// Reads of one item that may find its contents replaced by another process each time.
constexpr int kVersionReadAttempts = 100;
// How a damaged record or damaged contents of an item go.
constexpr const char* kReplaceTheItem = "Delete the item, or store it again, to replace it.";

// Fresh contents marks, none of them kNoContents or kUnmarked, each in the slot it is asked for.
class MarkSource {
 public:
  MarkSource() : state_(std::random_device{}() | uint64_t{std::random_device{}()} << 32) {}

  uint64_t Next(uint32_t slot) {
    for (;;) {
      // SplitMix64: a different mark each call from one seed drawn per ingest.
      uint64_t mark = (state_ += 0x9E3779B97F4A7C15ull);
      mark = (mark ^ (mark >> 30)) * 0xBF58476D1CE4E5B9ull;
      mark = (mark ^ (mark >> 27)) * 0x94D049BB133111EBull;
      mark = ((mark ^ (mark >> 31)) & ~uint64_t{1}) | slot;
      if (mark != kNoContents && mark != kUnmarked) return mark;
    }
  }

 private:
  uint64_t state_;
};

// The slot holding the contents of a stored record with this mark, if it may hold any (an
// unmarked record keeps contents, if it has any, in slot 0).
std::optional<uint32_t> SlotInUse(uint64_t mark) {
  if (mark == kNoContents) return std::nullopt;
  return mark == kUnmarked ? 0 : encrypted_index::ContentsSlot(mark);
}

}  // namespace

std::array<std::vector<uint64_t>, 2> Client::ContentsSlotKeys(const std::vector<std::string>& item_ids) const {
  return {ComputeSHA3256String(item_ids, content_key), ComputeSHA3256String(item_ids, contents_slot_key)};
}

std::vector<uint64_t> Client::AllContentsKeys(const std::vector<std::string>& item_ids) const {
  std::array<std::vector<uint64_t>, 2> slot_keys = ContentsSlotKeys(item_ids);
  slot_keys[0].insert(slot_keys[0].end(), slot_keys[1].begin(), slot_keys[1].end());
  return std::move(slot_keys[0]);
}

std::vector<std::optional<uint64_t>> Client::StoredContentsMarks(const std::vector<uint64_t>& data_keys) {
  std::vector<std::optional<uint64_t>> marks(data_keys.size());
  if (data_keys.empty()) return marks;
  internal::cryptography::OpenedBlobs opened;
  std::vector<const char*> failures;
  data_store->BatchReadVariable(data_keys, [&](const std::vector<internal::backing_store::ValueView>& sealed) {
    if (sealed.size() != data_keys.size()) {
      throw std::runtime_error("The data store returned " + std::to_string(sealed.size()) + " records for " +
                               std::to_string(data_keys.size()) + " keys");
    }
    opened.Open(sealed, data_key, failures);
    for (size_t i = 0; i < sealed.size(); ++i) {
      if (sealed[i].empty()) continue;
      marks[i] = failures[i] != nullptr ? kUnmarked : encrypted_index::ReadContentsMark(opened[i]);
    }
  });
  return marks;
}

void Client::WriteNewVersions(std::vector<uint64_t>& data_keys, OmbrixQuantizedVector& batch,
                              const EncryptedTokens& tokens) {
  const uint64_t n = batch.item_ids.size();
  const std::vector<std::optional<uint64_t>> stored = StoredContentsMarks(data_keys);
  const std::array<std::vector<uint64_t>, 2> slot_keys = ContentsSlotKeys(batch.item_ids);

  // Each new version's contents go where its stored version keeps none.
  MarkSource source;
  std::vector<uint64_t> marks(n, kNoContents);
  std::vector<uint64_t> contents_keys;
  encrypted_index::ByteVectors marked_contents;
  for (uint64_t i = 0; i < n && !batch.contents.empty(); ++i) {
    if (batch.contents[i].empty()) continue;
    const std::optional<uint32_t> in_use = stored[i] ? SlotInUse(*stored[i]) : std::nullopt;
    marks[i] = source.Next(in_use ? 1 - *in_use : 0);
    contents_keys.push_back(slot_keys[encrypted_index::ContentsSlot(marks[i])][i]);
    marked_contents.push_back(encrypted_index::MarkContents(marks[i], batch.contents[i]));
  }
  if (!contents_keys.empty()) {
    items_store->BatchPushVariable(contents_keys, encrypted_index::EncryptItems(marked_contents, content_key));
  }
  marked_contents.clear();
  UpdateIndexes(data_keys, batch, tokens, &marks);

  // Only now that every new record is stored may earlier contents go, and only those of items
  // whose new version has none. Contents of the version just replaced stay in the other slot until
  // the next version overwrites them: a reader that read the replaced record a moment ago still
  // finds its contents, instead of losing a race with every rewrite of a busy writer.
  std::vector<uint64_t> stale;
  bool replaced = false;
  for (uint64_t i = 0; i < n; ++i) {
    if (!stored[i]) continue;
    replaced = true;
    if (SlotInUse(marks[i])) continue;
    stale.push_back(slot_keys[0][i]);
    stale.push_back(slot_keys[1][i]);
  }
  if (!stale.empty()) items_store->BatchDeleteItems(stale);
  // The replaced versions may still be cached, here or elsewhere, under their earlier clusters.
  if (replaced) RaiseRemovalEpoch();
}

std::vector<Client::Bytes> Client::ReadVersions(const std::vector<std::string>& item_ids, bool with_contents,
                                                std::vector<Bytes>& contents) {
  const std::vector<uint64_t> data_keys = ComputeSHA3256String(item_ids, data_key);
  std::vector<Bytes> sealed = data_store->BatchGetVariable(data_keys);
  std::vector<Bytes> records = OpenRecordsOf(item_ids, sealed);
  contents.assign(with_contents ? item_ids.size() : 0, Bytes());
  if (!with_contents) return records;
  const std::array<std::vector<uint64_t>, 2> slot_keys = ContentsSlotKeys(item_ids);

  std::unordered_set<size_t> contents_unopened;  // items whose contents last read did not open
  std::vector<size_t> pending(item_ids.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  for (int attempt = 1; !pending.empty(); ++attempt) {
    if (attempt > kVersionReadAttempts) {
      throw std::runtime_error("Items kept being replaced by other processes while they were read; " +
                               std::to_string(pending.size()) + " of them were not read in " +
                               std::to_string(kVersionReadAttempts) + " attempts");
    }
    std::vector<size_t> reading;
    std::vector<uint64_t> keys;
    std::vector<uint64_t> marks;
    for (size_t i : pending) {
      if (records[i].empty()) continue;
      const uint64_t mark = encrypted_index::ReadContentsMark(records[i]);
      const std::optional<uint32_t> slot = SlotInUse(mark);
      if (!slot) continue;
      reading.push_back(i);
      keys.push_back(slot_keys[*slot][i]);
      marks.push_back(mark);
    }
    if (reading.empty()) break;
    std::vector<uint8_t> unopened;
    encrypted_index::ByteVectors opened =
        encrypted_index::OpenEachItem(items_store->BatchGetVariable(keys), content_key, unopened);
    // Contents missing, or of another version: the record may have been replaced meanwhile (an
    // unmarked record says nothing of whether it has contents at all).
    std::vector<size_t> doubtful;
    for (size_t r = 0; r < reading.size(); ++r) {
      const bool own = marks[r] == kUnmarked ? !opened[r].empty()
                                              : encrypted_index::UnmarkContents(marks[r], opened[r]);
      if (own) {
        contents[reading[r]] = std::move(opened[r]);
      } else {
        doubtful.push_back(reading[r]);
        if (unopened[r] != 0) contents_unopened.insert(reading[r]);
      }
    }
    pending.clear();
    if (doubtful.empty()) break;
    std::vector<uint64_t> doubtful_keys;
    for (size_t i : doubtful) doubtful_keys.push_back(data_keys[i]);
    std::vector<Bytes> again = data_store->BatchGetVariable(doubtful_keys);
    for (size_t d = 0; d < doubtful.size(); ++d) {
      const size_t i = doubtful[d];
      if (again[d] == sealed[i]) {
        // The same record: its contents are gone or damaged, not replaced. A record written
        // before records carried marks says nothing of whether it has contents at all.
        if (encrypted_index::ReadContentsMark(records[i]) == kUnmarked) continue;
        ThrowDamaged("contents of item '" + item_ids[i] + "'",
                     contents_unopened.contains(i) ? "do not open under the index key"
                                                   : "are missing or belong to another version of the item",
                     kReplaceTheItem);
      }
      sealed[i] = std::move(again[d]);
      records[i] = OpenRecordsOf({item_ids[i]}, {sealed[i]}).front();
      contents_unopened.erase(i);
      pending.push_back(i);
    }
  }
  return records;
}

std::vector<Client::Bytes> Client::OpenRecordsOf(const std::vector<std::string>& item_ids,
                                                 const std::vector<Bytes>& sealed) const {
  std::vector<uint8_t> unopened;
  std::vector<Bytes> records = encrypted_index::OpenEachItem(sealed, data_key, unopened);
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string item = "record of item '" + item_ids[i] + "'";
    if (unopened[i] != 0) ThrowDamaged(item, "does not open under the index key", kReplaceTheItem);
    if (records[i].empty()) continue;
    const std::string_view id = encrypted_index::ReadRecordFields(records[i], 0).id;
    // A record without an id is no item (see RetrieveItems); one with another id was moved or
    // copied from that item's key.
    if (!id.empty() && id != item_ids[i]) ThrowDamaged(item, "holds the record of another item", kReplaceTheItem);
  }
  return records;
}

void Client::ThrowDamaged(const std::string& value, const std::string& why, const std::string& remedy) const {
  const std::string message = DamagedValueMessage(value, why) + " " + remedy;
  logger->error(message);
  throw DamagedStoredValueError(message);
}

}  // namespace ombrix_encrypted_index
