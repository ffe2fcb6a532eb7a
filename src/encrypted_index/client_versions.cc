// Versions of stored items: an ingest of stored ids writes each new version whole before it
// removes anything of the earlier one, and a read by id takes an item's record and contents from
// one version. The contents of a replaced version stay readable for kRetiredContentsGrace after
// its successor is stored: a reader needs its record and contents read within that time, whatever
// the pace of the writers replacing the item. Each version's contents sit under a key of their
// own, derived from the id and the record's contents mark (crypto/item_codec.h), and are sealed
// with the mark in front of them. Records are written by compare-and-set on the version read (the leading bytes of the sealed
// record, part of its random nonce; all of a damaged record too short to carry one), so that of two processes writing or removing one id each
// acts on the version the other left, never on one that is gone. Records stored before per-version
// keys existed name one of two contents slots per id instead (an unmarked record slot 0), where
// their contents stay readable.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "core/interruption.h"
#include "crypto/aes_gcm.h"
#include "crypto/item_codec.h"
#include "crypto/item_encryption.h"
#include "crypto/sha3.h"
#include "encrypted_index/client.h"
#include "encrypted_index/retry_pause.h"

namespace ombrix_encrypted_index {

namespace {

namespace encrypted_index = internal::encrypted_index;
using internal::cryptography::ComputeSHA3256String;
using encrypted_index::kNoContents;
using encrypted_index::kUnmarked;

// Reads of one item that may find its contents replaced by another process each time. A read gives
// up only once it has made this many attempts and kept trying for this long: on a loaded machine a
// slowed reader can meet another writer's replacement on almost every attempt for a while.
constexpr int kVersionReadAttempts = 100;
constexpr std::chrono::seconds kVersionReadPatience{30};
// How a damaged record or damaged contents of an item go.
constexpr const char* kReplaceTheItem = "Delete the item, or store it again, to replace it.";
// Compare-and-sets of one record that keep finding it changed by other processes.
constexpr int kVersionWriteAttempts = 100;
// How long the contents of a replaced version stay readable: longer than a reader, even a slowed
// one, takes between reading a record and reading the contents it names.
constexpr std::chrono::seconds kRetiredContentsGrace{5};

// Fresh contents marks, none of them kNoContents or kUnmarked.
class MarkSource {
 public:
  MarkSource() : state_(std::random_device{}() | uint64_t{std::random_device{}()} << 32) {}

  uint64_t Next() {
    for (;;) {
      // SplitMix64: a different mark each call from one seed drawn per ingest.
      uint64_t mark = (state_ += 0x9E3779B97F4A7C15ull);
      mark = (mark ^ (mark >> 30)) * 0xBF58476D1CE4E5B9ull;
      mark = (mark ^ (mark >> 27)) * 0x94D049BB133111EBull;
      mark ^= mark >> 31;
      if (mark != kNoContents && mark != kUnmarked) return mark;
    }
  }

 private:
  uint64_t state_;
};

bool NamesContents(uint64_t mark) { return mark != kNoContents && mark != kUnmarked; }

// The legacy slot holding the contents of a stored record with this mark, if it may hold any (an
// unmarked record keeps contents, if it has any, in slot 0).
std::optional<uint32_t> LegacySlot(uint64_t mark) {
  if (mark == kNoContents) return std::nullopt;
  return mark == kUnmarked ? 0 : encrypted_index::ContentsSlot(mark);
}

// The error of a write or removal that gave up on `count` items after its last attempt; `changed`:
// their stored records changed between attempts (else the backend kept refusing records that did
// not change).
WriteGaveUpError GaveUp(size_t count, const std::string& done, bool changed) {
  return WriteGaveUpError(
      std::to_string(count) + " of the items were not " + done + " in " + std::to_string(kVersionWriteAttempts) +
      " attempts: " +
      (changed ? "other processes kept writing or removing them"
               : "the backend kept refusing to change their stored records, which did not change meanwhile") +
      ". They keep the versions stored; the other items were " + done + ".");
}

}  // namespace

Client::Bytes Client::RecordStamp(std::span<const uint8_t> sealed) {
  return Bytes(sealed.begin(), sealed.begin() + std::min(sealed.size(), sizeof(uint64_t)));
}

Client::Bytes Client::VersionStamp(uint64_t version) {
  Bytes bytes;
  if (version == 0) return bytes;
  bytes.resize(sizeof version);
  std::memcpy(bytes.data(), &version, sizeof version);
  return bytes;
}

uint64_t Client::RecordVersion(std::span<const uint8_t> sealed) {
  uint64_t version = 0;
  if (sealed.size() >= sizeof version) std::memcpy(&version, sealed.data(), sizeof version);
  return version;
}

std::array<std::vector<uint64_t>, 2> Client::ContentsSlotKeys(const std::vector<std::string>& item_ids) const {
  return {ComputeSHA3256String(item_ids, content_key), ComputeSHA3256String(item_ids, contents_slot_key)};
}

std::vector<uint64_t> Client::AllContentsKeys(const std::vector<std::string>& item_ids) const {
  std::array<std::vector<uint64_t>, 2> slot_keys = ContentsSlotKeys(item_ids);
  slot_keys[0].insert(slot_keys[0].end(), slot_keys[1].begin(), slot_keys[1].end());
  return std::move(slot_keys[0]);
}

std::vector<uint64_t> Client::VersionContentsKeys(const std::vector<std::string>& item_ids,
                                                  const std::vector<uint64_t>& marks) const {
  std::vector<std::string> texts(item_ids.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    for (int b = 0; b < 8; ++b) texts[i].push_back(static_cast<char>(marks[i] >> (8 * b)));  // as records store it
    texts[i] += item_ids[i];
  }
  return ComputeSHA3256String(texts, contents_version_key);
}

Client::StoredVersions Client::ReadStoredVersions(const std::vector<uint64_t>& data_keys) {
  StoredVersions stored{std::vector<Bytes>(data_keys.size()), std::vector<uint64_t>(data_keys.size(), kUnmarked),
                        std::vector<uint8_t>(data_keys.size(), 0), std::vector<uint32_t>(data_keys.size(), kNoCluster)};
  if (data_keys.empty()) return stored;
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
      stored.stamps[i] = RecordStamp(sealed[i]);
      if (failures[i] != nullptr) continue;
      stored.marks[i] = encrypted_index::ReadContentsMark(opened[i]);
      stored.under_version_keys[i] = encrypted_index::ContentsUnderVersionKey(opened[i]);
      const encrypted_index::RecordFields fields =
          encrypted_index::ReadRecordFields(opened[i], encrypted_index::RecordPayloadWidth(opened[i]));
      if (!fields.id.empty()) stored.clusters[i] = fields.centroid;
    }
  });
  return stored;
}

std::vector<uint8_t> Client::SwapRecords(const std::vector<uint64_t>& keys, const std::vector<Bytes>& sealed,
                                         const std::vector<Bytes>& expected) {
  std::vector<uint8_t> written(keys.size(), 0);
  std::unordered_set<uint64_t> taken;
  std::vector<uint64_t> swap_keys;
  std::vector<Bytes> swap_expected, swap_values;
  std::vector<size_t> positions;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!taken.insert(keys[i]).second) continue;  // a repeated key waits for the caller's next round
    swap_keys.push_back(keys[i]);
    swap_expected.push_back(expected[i]);
    swap_values.push_back(sealed[i]);
    positions.push_back(i);
  }
  if (swap_keys.empty()) return written;
  const std::vector<uint8_t> swapped = data_store->BatchSwapVariable(swap_keys, swap_expected, swap_values);
  for (size_t s = 0; s < positions.size(); ++s) written[positions[s]] = swapped[s];
  return written;
}

void Client::WriteNewVersions(std::vector<uint64_t>& data_keys, OmbrixQuantizedVector& batch,
                              const EncryptedTokens& tokens, StoredVersions read) {
  const uint64_t n = batch.item_ids.size();

  // Each new version's contents go under a key of their own, before its record names them.
  MarkSource source;
  std::vector<uint64_t> marks(n, kNoContents);
  std::vector<std::string> marked_ids;
  std::vector<uint64_t> marked_marks;
  encrypted_index::ByteVectors marked_contents;
  for (uint64_t i = 0; i < n && !batch.contents.empty(); ++i) {
    if (batch.contents[i].empty()) continue;
    marks[i] = source.Next();
    marked_ids.push_back(batch.item_ids[i]);
    marked_marks.push_back(marks[i]);
    marked_contents.push_back(encrypted_index::MarkContents(marks[i], batch.contents[i]));
  }
  const std::vector<uint64_t> own_contents_keys = VersionContentsKeys(marked_ids, marked_marks);
  marked_ids.clear();
  std::vector<uint8_t> unwritten_at_last(n, 0);
  std::optional<WriteGaveUpError> gave_up;
  bool relaid = false;  // the writes stopped because another process began or ended a re-layout
  try {
    if (!own_contents_keys.empty()) {
      items_store->BatchPushVariable(own_contents_keys, encrypted_index::EncryptItems(marked_contents, content_key));
    }
    marked_contents.clear();
    UnwrittenRecords unwritten = UpdateIndexes(data_keys, batch, tokens, &marks, &read.stamps);
    relaid = unwritten.layout_moved;
    // Records another process wrote or removed since they were read: each is read again and
    // replaced as it now stands, until every one of them is written.
    bool changed = false;  // whether a record not written was found changed when read again
    for (int attempt = 1; !unwritten.items.empty() && !relaid; ++attempt) {
      if (attempt > kVersionWriteAttempts) {
        for (uint64_t i : unwritten.items) unwritten_at_last[i] = 1;
        gave_up = GaveUp(unwritten.items.size(), "written", changed);
        break;
      }
      PauseBeforeAttempt(attempt);
      KeepWritesAlive();
      std::vector<uint64_t> keys;
      for (uint64_t i : unwritten.items) keys.push_back(data_keys[i]);
      StoredVersions now = ReadStoredVersions(keys);
      // Read after the records: a record that a re-layout wrote is never replaced from the layout
      // it replaced, which would leave its item out of the new layout's entries.
      relaid = LayoutMovedSinceCheck();
      if (relaid) break;
      // A record another process stored since it was read is replaced too: its cluster's writes
      // begin before it is.
      std::vector<uint32_t> found;
      std::vector<uint64_t> found_keys;
      for (size_t u = 0; u < unwritten.items.size(); ++u) {
        const bool changed_since = now.stamps[u] != RecordStamp(unwritten.sealed[u]) &&
                                   now.stamps[u] != read.stamps[unwritten.items[u]];
        if (!changed_since || now.clusters[u] == kNoCluster) continue;
        found.push_back(now.clusters[u]);
        found_keys.push_back(keys[u]);
      }
      BeginWrites(found, found, found_keys);
      UnwrittenRecords again;
      std::vector<uint64_t> again_keys;
      std::vector<Bytes> again_expected;
      for (size_t u = 0; u < unwritten.items.size(); ++u) {
        const uint64_t i = unwritten.items[u];
        // Written after all (the answer was lost to a dropped connection and the write sent again).
        if (now.stamps[u] == RecordStamp(unwritten.sealed[u])) continue;
        changed = changed || now.stamps[u] != read.stamps[i];
        read.stamps[i] = std::move(now.stamps[u]);
        read.marks[i] = now.marks[u];
        read.under_version_keys[i] = now.under_version_keys[u];
        again.items.push_back(i);
        again.sealed.push_back(std::move(unwritten.sealed[u]));
        again_keys.push_back(keys[u]);
        again_expected.push_back(read.stamps[i]);
      }
      std::vector<uint8_t> written;
      if (!WrittenInCheckedLayout([&] { written = SwapRecords(again_keys, again.sealed, again_expected); })) {
        relaid = true;
        unwritten = std::move(again);
        break;
      }
      unwritten = UnwrittenRecords();
      for (size_t a = 0; a < again.items.size(); ++a) {
        if (written[a] != 0) continue;
        unwritten.items.push_back(again.items[a]);
        unwritten.sealed.push_back(std::move(again.sealed[a]));
      }
    }
    // Left as they stand: the caller writes them again under the new layout. Those of a write
    // refused part-way that landed before the layout moved are stored.
    if (relaid) {
      const std::vector<uint8_t> landed = LandedAfterAll(data_keys, unwritten);
      for (size_t u = 0; u < unwritten.items.size(); ++u) {
        if (landed[u] == 0) unwritten_at_last[unwritten.items[u]] = 1;
      }
    }
  } catch (const IndexGoneError&) {
    DeleteInSlices(*items_store, own_contents_keys);
    throw;
  }

  // Only now that every new record is stored may the contents of the versions they replaced be
  // retired; the contents of the records not written, which no record names, go at once.
  std::vector<std::string> slotted_ids;
  std::vector<uint64_t> replaced_marks;
  std::vector<uint64_t> stale;
  for (uint64_t i = 0, own = 0; i < n; ++i) {
    const bool own_contents = NamesContents(marks[i]);
    if (own_contents) ++own;
    if (unwritten_at_last[i] != 0) {
      if (own_contents) stale.push_back(own_contents_keys[own - 1]);
      continue;
    }
    if (read.stamps[i].empty()) continue;
    if (NamesContents(read.marks[i])) {
      marked_ids.push_back(batch.item_ids[i]);
      replaced_marks.push_back(read.marks[i]);
    }
    // The slots of an item whose record was stored before per-version keys; no record written
    // since names them.
    if (read.under_version_keys[i] == 0) slotted_ids.push_back(batch.item_ids[i]);
  }
  std::vector<uint64_t> replaced_keys = VersionContentsKeys(marked_ids, replaced_marks);
  const std::vector<uint64_t> slots = AllContentsKeys(slotted_ids);
  replaced_keys.insert(replaced_keys.end(), slots.begin(), slots.end());
  DeleteInSlices(*items_store, stale);
  RetireContents(std::move(replaced_keys));
  if (relaid) ThrowRelaidWhileWritten();
  if (gave_up) {
    logger->error(gave_up->what());
    throw *gave_up;
  }
}

void Client::RetireContents(std::vector<uint64_t> keys, bool all) {
  const auto now = std::chrono::steady_clock::now();
  if (!keys.empty()) retired_contents_.emplace_back(now + kRetiredContentsGrace, std::move(keys));
  std::vector<uint64_t> due;
  auto kept = retired_contents_.begin();
  for (; kept != retired_contents_.end() && (all || kept->first <= now); ++kept) {
    due.insert(due.end(), kept->second.begin(), kept->second.end());
  }
  if (due.empty()) return;
  DeleteInSlices(*items_store, due);
  retired_contents_.erase(retired_contents_.begin(), kept);
}

std::vector<uint8_t> Client::LandedAfterAll(const std::vector<uint64_t>& data_keys, const UnwrittenRecords& unwritten) {
  std::vector<size_t> sent;
  std::vector<uint64_t> keys;
  for (size_t u = 0; u < unwritten.items.size(); ++u) {
    if (unwritten.sealed[u].empty()) continue;
    sent.push_back(u);
    keys.push_back(data_keys[unwritten.items[u]]);
  }
  const StoredVersions now = ReadStoredVersions(keys);
  std::vector<uint8_t> landed(unwritten.items.size(), 0);
  for (size_t k = 0; k < sent.size(); ++k) landed[sent[k]] = now.stamps[k] == RecordStamp(unwritten.sealed[sent[k]]);
  return landed;
}

std::optional<WriteGaveUpError> Client::RemoveRecords(const std::vector<std::string>& item_ids,
                                                      const std::vector<uint64_t>& data_keys) {
  std::vector<uint64_t> stale;
  std::vector<size_t> pending(item_ids.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  std::vector<Bytes> last_read(item_ids.size());
  bool changed = false;  // whether a record not removed was found changed when read again
  std::optional<WriteGaveUpError> gave_up;
  for (int attempt = 1; !pending.empty(); ++attempt) {
    if (attempt > kVersionWriteAttempts) {
      gave_up = GaveUp(pending.size(), "removed", changed);
      logger->error(gave_up->what());
      break;
    }
    PauseBeforeAttempt(attempt);
    KeepWritesAlive();
    std::vector<uint64_t> keys;
    for (size_t i : pending) keys.push_back(data_keys[i]);
    StoredVersions now = ReadStoredVersions(keys);
    // Other clients read the clusters of the records found again before any of them goes.
    std::vector<uint32_t> found;
    std::vector<uint64_t> found_keys;
    for (size_t p = 0; p < pending.size(); ++p) {
      const bool newly_found = attempt == 1 || now.stamps[p] != last_read[pending[p]];
      if (now.stamps[p].empty() || !newly_found || now.clusters[p] == kNoCluster) continue;
      found.push_back(now.clusters[p]);
      found_keys.push_back(keys[p]);
    }
    BeginWrites(found, found, found_keys);
    std::vector<size_t> present;
    std::vector<uint64_t> present_keys;
    std::vector<Bytes> expected;
    for (size_t p = 0; p < pending.size(); ++p) {
      if (now.stamps[p].empty()) continue;
      if (attempt > 1) changed = changed || now.stamps[p] != last_read[pending[p]];
      last_read[pending[p]] = now.stamps[p];
      present.push_back(p);
      present_keys.push_back(keys[p]);
      expected.push_back(std::move(now.stamps[p]));
    }
    const std::vector<uint8_t> removed = SwapRecords(present_keys, std::vector<Bytes>(present.size()), expected);
    std::vector<size_t> left;
    std::vector<std::string> marked_ids;
    std::vector<uint64_t> marks;
    for (size_t r = 0; r < present.size(); ++r) {
      const size_t i = pending[present[r]];
      if (removed[r] == 0) {
        left.push_back(i);
      } else if (NamesContents(now.marks[present[r]])) {
        marked_ids.push_back(item_ids[i]);
        marks.push_back(now.marks[present[r]]);
      }
    }
    const std::vector<uint64_t> version_keys = VersionContentsKeys(marked_ids, marks);
    stale.insert(stale.end(), version_keys.begin(), version_keys.end());
    pending = std::move(left);
  }
  // The legacy slots of every item whose record is gone; those of records left may still be theirs.
  std::vector<uint8_t> left_stored(item_ids.size(), 0);
  for (size_t i : pending) left_stored[i] = 1;
  std::vector<std::string> gone_ids;
  for (size_t i = 0; i < item_ids.size(); ++i) {
    if (left_stored[i] == 0) gone_ids.push_back(item_ids[i]);
  }
  const std::vector<uint64_t> slots = AllContentsKeys(gone_ids);
  stale.insert(stale.end(), slots.begin(), slots.end());
  DeleteInSlices(*items_store, stale);
  return gave_up;
}

std::vector<Client::Bytes> Client::ReadContentsOf(const std::vector<std::string>& item_ids,
                                                  const std::vector<uint64_t>& marks,
                                                  std::vector<uint8_t>& unopened) {
  // Per-version keys first; a marked record whose key holds nothing may be one stored before them.
  std::vector<std::string> marked_ids;
  std::vector<uint64_t> marked_marks;
  std::vector<size_t> marked;
  std::vector<uint64_t> keys(item_ids.size());
  for (size_t r = 0; r < item_ids.size(); ++r) {
    if (!NamesContents(marks[r])) continue;
    marked.push_back(r);
    marked_ids.push_back(item_ids[r]);
    marked_marks.push_back(marks[r]);
  }
  const std::vector<uint64_t> version_keys = VersionContentsKeys(marked_ids, marked_marks);
  for (size_t m = 0; m < marked.size(); ++m) keys[marked[m]] = version_keys[m];
  std::optional<std::array<std::vector<uint64_t>, 2>> slot_keys;  // hashed on first need
  const auto legacy_key = [&](size_t r) {
    if (!slot_keys) slot_keys = ContentsSlotKeys(item_ids);
    return (*slot_keys)[*LegacySlot(marks[r])][r];
  };
  for (size_t r = 0; r < item_ids.size(); ++r) {
    if (marks[r] == kUnmarked) keys[r] = legacy_key(r);
  }
  std::vector<Bytes> sealed = items_store->BatchGetVariable(keys);
  std::vector<size_t> missing;
  std::vector<uint64_t> missing_keys;
  for (size_t r : marked) {
    if (!sealed[r].empty()) continue;
    missing.push_back(r);
    missing_keys.push_back(legacy_key(r));
  }
  if (!missing.empty()) {
    std::vector<Bytes> legacy = items_store->BatchGetVariable(missing_keys);
    for (size_t m = 0; m < missing.size(); ++m) sealed[missing[m]] = std::move(legacy[m]);
  }
  return encrypted_index::OpenEachItem(sealed, content_key, unopened);
}

std::vector<Client::Bytes> Client::ReadVersions(const std::vector<std::string>& item_ids, bool with_contents,
                                                std::vector<Bytes>& contents) {
  const std::vector<uint64_t> data_keys = ComputeSHA3256String(item_ids, data_key);
  std::vector<Bytes> sealed = data_store->BatchGetVariable(data_keys);
  std::vector<Bytes> records = OpenRecordsOf(item_ids, sealed);
  contents.assign(with_contents ? item_ids.size() : 0, Bytes());
  if (!with_contents) return records;

  std::unordered_set<size_t> contents_unopened;  // items whose contents last read did not open
  std::vector<size_t> pending(item_ids.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  const auto first_attempt = std::chrono::steady_clock::now();
  for (int attempt = 1; !pending.empty(); ++attempt) {
    if (attempt > 1) ombrix::StopIfInterrupted();  // a read stopped here has changed nothing
    const auto tried = std::chrono::steady_clock::now() - first_attempt;
    if (attempt > kVersionReadAttempts && tried >= kVersionReadPatience) {
      throw std::runtime_error("Items kept being replaced by other processes while they were read; " +
                               std::to_string(pending.size()) + " of them were not read in " +
                               std::to_string(attempt - 1) + " attempts over " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(tried).count()) +
                               " seconds");
    }
    std::vector<size_t> reading;
    std::vector<std::string> ids;
    std::vector<uint64_t> marks;
    for (size_t i : pending) {
      if (records[i].empty()) continue;
      const uint64_t mark = encrypted_index::ReadContentsMark(records[i]);
      if (!LegacySlot(mark)) continue;
      reading.push_back(i);
      ids.push_back(item_ids[i]);
      marks.push_back(mark);
    }
    if (reading.empty()) break;
    std::vector<uint8_t> unopened;
    std::vector<Bytes> opened = ReadContentsOf(ids, marks, unopened);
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
    // The records are read again right before their contents: a pause goes before both.
    PauseBeforeAttempt(attempt + 1);
    std::vector<uint64_t> doubtful_keys;
    for (size_t i : doubtful) doubtful_keys.push_back(data_keys[i]);
    std::vector<Bytes> again = data_store->BatchGetVariable(doubtful_keys);
    for (size_t d = 0; d < doubtful.size(); ++d) {
      const size_t i = doubtful[d];
      if (again[d] == sealed[i]) {
        // The same record: its contents are gone or damaged, not replaced. A record written
        // before records carried marks says nothing of whether it has contents at all.
        if (encrypted_index::ReadContentsMark(records[i]) == kUnmarked) continue;
        ThrowDamaged("contents of item '" + item_ids[i] + "'", "contents of an item",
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
    if (unopened[i] != 0) ThrowDamaged(item, "record of an item", "does not open under the index key", kReplaceTheItem);
    if (records[i].empty()) continue;
    const std::string_view id = encrypted_index::ReadRecordFields(records[i], 0).id;
    // A record without an id is no item (see RetrieveItems); one with another id was moved or
    // copied from that item's key.
    if (!id.empty() && id != item_ids[i]) {
      ThrowDamaged(item, "record of an item", "holds the record of another item", kReplaceTheItem);
    }
  }
  return records;
}

void Client::ThrowDamaged(const std::string& value, const std::string& logged_as, const std::string& why,
                          const std::string& remedy) const {
  logger->error(DamagedValueMessage(logged_as, why) + " " + remedy);
  throw DamagedStoredValueError(DamagedValueMessage(value, why) + " " + remedy);
}

}  // namespace ombrix_encrypted_index
