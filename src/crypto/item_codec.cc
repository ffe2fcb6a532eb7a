/*
 * Builds item records from batches and reads them back, either into a retrieval result or into
 * items with chosen fields. Writers check list sizes, payload width and field lengths, then
 * WriteRecord lays each record out with its flags. Every reader first calls ReadLayout, whose
 * RecordLayout derives field offsets in 64 bits and checks with its holds_ tests that the record
 * holds a field before TextAt, memcpy or a copy touches it. The contents-mark helpers add or strip
 * an 8-byte little-endian prefix. No state is shared between calls.
 */
#include "crypto/item_codec.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "crypto/log_and_throw.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

// The header is M at bytes 0..3, then L at bytes 4..7.
constexpr uint64_t kHeaderBytes = 8;    // M and L
constexpr uint64_t kCentroidBytes = 4;  // the centroid id after the id bytes
constexpr uint64_t kMarkBytes = 8;      // the contents mark after the metadata, when flagged
// kMarkFlag and kNoContentsFlag have the same bit value but live in different words, L and M.
constexpr uint32_t kMarkFlag = 0x80000000u;        // in L: a contents mark ends the record
// In M: the item has no contents; with kMarkFlag: its contents lie under a key of their version.
constexpr uint32_t kNoContentsFlag = 0x80000000u;

// Assembles four bytes little-endian; the caller must guarantee that all four bytes lie inside the
// record.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint8_t* WriteU32(uint8_t* p, uint32_t value) {
  for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(value >> (8 * b));
  return p + 4;
}

// Offsets of a record's fields, from its header, in 64 bits. The holds_ checks compare what is
// left of the record with each field's length, so that no payload size, however large, can wrap
// an offset back inside the record.
struct RecordLayout {
  uint64_t size;             // bytes the record actually holds
  uint64_t id_length;        // L without the mark's flag
  uint64_t metadata_length;  // M
  uint64_t mark_length;      // kMarkBytes when L flags a mark, else 0
  bool no_contents;          // M flags an item without contents (with a mark: contents under a version key)

  // Worked layout: with an id of 5 bytes, a payload of 16, metadata of 3 and a mark, the centroid
  // starts at 13, the payload at 17, the metadata at 33, and full_size is 44.
  uint64_t id_offset() const { return kHeaderBytes; }
  uint64_t centroid_offset() const { return kHeaderBytes + id_length; }
  uint64_t payload_offset() const { return centroid_offset() + kCentroidBytes; }
  uint64_t metadata_offset(uint64_t payload_size) const { return payload_offset() + payload_size; }
  uint64_t full_size(uint64_t payload_size) const {
    return metadata_offset(payload_size) + metadata_length + mark_length;
  }

  bool holds_id() const { return size >= centroid_offset(); }
  bool holds_centroid() const { return size >= payload_offset(); }
  bool holds_payload(uint64_t payload_size) const {
    // The subtraction cannot wrap, because holds_centroid has already ensured that size is at
    // least payload_offset.
    return holds_centroid() && size - payload_offset() >= payload_size;
  }
  bool holds_metadata(uint64_t payload_size) const {
    return holds_payload(payload_size) && size - metadata_offset(payload_size) >= metadata_length;
  }
};

// The layout of a record long enough for its header; none for a shorter one.
std::optional<RecordLayout> ReadLayout(std::span<const uint8_t> record) {
  // A record shorter than the 8-byte header has no layout.
  if (record.size() < kHeaderBytes) return std::nullopt;
  const uint32_t id_field = ReadU32(record.data() + 4);
  const uint32_t metadata_field = ReadU32(record.data());
  // Masking the flags off leaves lengths of at most 0x7FFFFFFF, so the offset sums in RecordLayout
  // fit easily in 64 bits.
  return RecordLayout{record.size(), id_field & ~kMarkFlag, metadata_field & ~kNoContentsFlag,
                      (id_field & kMarkFlag) != 0 ? kMarkBytes : 0, (metadata_field & kNoContentsFlag) != 0};
}

// Returns a view into the record, not a copy; it stays valid only while the record's bytes live.
std::string_view TextAt(std::span<const uint8_t> record, uint64_t offset, uint64_t length) {
  return std::string_view(reinterpret_cast<const char*>(record.data()) + offset, length);
}

void CheckPayloadWidth(const ombrix::Array2D<uint8_t>& payloads, uint64_t payload_size) {
  if (payloads.cols != payload_size) {
    LogAndThrow<std::invalid_argument>(
        std::string("Payload column size does not match expected payload size.\n") +
            "Payload columns: " + std::to_string(payloads.cols) + "\n" +
            "Expected payload size: " + std::to_string(payload_size),
        "Payload column size does not match expected payload size");
  }
}

// Lengths are stored in 31 bits (the top bits are flags): a longer id or metadata text would be
// cut and corrupt the record.
void CheckFieldLengths(const std::vector<std::string>& item_ids, const ByteVectors& metadata,
                       uint64_t num_rows) {
  for (uint64_t i = 0; i < num_rows; ++i) {
    // Only the first num_rows entries are checked, and the caller has already verified that both
    // lists hold exactly that many.
    if (item_ids[i].size() > kMaxFieldLength || metadata[i].size() > kMaxFieldLength) {
      LogAndThrow<std::invalid_argument>(
          "Item id or metadata too long for an item record.\nItem index: " + std::to_string(i),
          "Item id or metadata too long for an item record");
    }
  }
}

uint8_t* WriteU64(uint8_t* p, uint64_t value) {
  for (int b = 0; b < 8; ++b) p[b] = static_cast<uint8_t>(value >> (8 * b));
  return p + 8;
}

uint64_t ReadU64(const uint8_t* p) {
  uint64_t value = 0;
  // Reads from byte 7 down to byte 0, so byte 0 ends up least significant, mirroring WriteU64.
  for (int b = 7; b >= 0; --b) value = value << 8 | p[b];
  return value;
}

std::vector<uint8_t> WriteRecord(const std::string& item_id, uint32_t centroid_id,
                                 const uint8_t* payload, uint64_t payload_size,
                                 const std::vector<uint8_t>& metadata, uint64_t contents_mark,
                                 bool under_version_key) {
  // Case choice: kUnmarked writes no mark and no flags, whatever under_version_key says.
  // kNoContents alone sets only M's flag and writes no mark bytes. kNoContents with a version key
  // sets both flags and writes 8 mark bytes holding 0. A mark such as 5 is written and flags L,
  // and also flags M when version-keyed.
  const bool no_contents = contents_mark == kNoContents;
  const bool version_keyed = under_version_key && contents_mark != kUnmarked;
  const bool marked = version_keyed || (contents_mark != kUnmarked && !no_contents);
  std::vector<uint8_t> record(kHeaderBytes + item_id.size() + kCentroidBytes + payload_size +
                              metadata.size() + (marked ? kMarkBytes : 0));
  uint8_t* out = record.data();
  const bool flagged = no_contents || version_keyed;
  // The cast cannot lose bits or collide with the flag, because CheckFieldLengths capped the
  // length at 0x7FFFFFFF.
  out = WriteU32(out, static_cast<uint32_t>(metadata.size()) | (flagged ? kNoContentsFlag : 0));
  out = WriteU32(out, static_cast<uint32_t>(item_id.size()) | (marked ? kMarkFlag : 0));
  out = std::copy(item_id.begin(), item_id.end(), out);
  out = WriteU32(out, centroid_id);
  // A zero payload width skips the copy entirely, so the payload pointer is never read.
  if (payload_size > 0) out = std::copy(payload, payload + payload_size, out);
  out = std::copy(metadata.begin(), metadata.end(), out);
  // The mark always fills the last 8 bytes, which lets readers find it without knowing the payload
  // width.
  if (marked) WriteU64(out, contents_mark);
  return record;
}

bool HasField(uint32_t mask, ItemField field) {
  // Any mask of 15 or more counts as every field, so ALL selects everything even if it is widened.
  return mask >= static_cast<uint32_t>(ItemField::ALL) || (mask & static_cast<uint32_t>(field)) != 0;
}

}  // namespace

ByteVectors CreateDataBuffersWithSpan(const std::vector<std::string>& item_ids,
                                      const std::vector<uint32_t>& input_tokens,
                                      const ombrix::Array2D<uint8_t>& payloads, uint64_t start_row,
                                      uint64_t num_rows, const ByteVectors& metadata,
                                      uint64_t payload_size,
                                      const std::vector<uint64_t>& contents_marks,
                                      const std::vector<uint8_t>& under_version_keys) {
  // Written as a subtraction so that start_row + num_rows cannot overflow: with 10 rows, start 4
  // and num 7, 7 > 6 makes the range out of bounds.
  const bool rows_out_of_range = start_row > payloads.rows || num_rows > payloads.rows - start_row;
  // An empty marks list or an empty version-key list is allowed and means the default for every
  // row.
  const bool marks_mismatch = (!contents_marks.empty() && contents_marks.size() != num_rows) ||
                              (!under_version_keys.empty() && under_version_keys.size() != num_rows);
  if (num_rows != item_ids.size() || num_rows != metadata.size() ||
      num_rows != input_tokens.size() || rows_out_of_range || marks_mismatch) {
    LogAndThrow<std::invalid_argument>(
        std::string("Mismatched sizes for inputs or invalid row range.\n") +
            "num_rows: " + std::to_string(num_rows) + "\n" +
            "item_ids.size(): " + std::to_string(item_ids.size()) + "\n" +
            "metadata.size(): " + std::to_string(metadata.size()) + "\n" +
            "input_tokens.size(): " + std::to_string(input_tokens.size()) + "\n" +
            "start_row: " + std::to_string(start_row) + "\n" +
            "payloads.rows(): " + std::to_string(payloads.rows),
        "Mismatched sizes for inputs or invalid row range");
  }
  CheckPayloadWidth(payloads, payload_size);
  CheckFieldLengths(item_ids, metadata, num_rows);

  ByteVectors records(num_rows);
  for (uint64_t i = 0; i < num_rows; ++i) {
    records[i] = WriteRecord(item_ids[i], input_tokens[i], payloads.row(start_row + i),
                             payload_size, metadata[i],
                             contents_marks.empty() ? kUnmarked : contents_marks[i],
                             !under_version_keys.empty() && under_version_keys[i] != 0);
  }
  return records;
}

ByteVectors CreateDataBuffers(const std::vector<std::string>& item_ids,
                              const std::vector<uint32_t>& input_tokens,
                              const ombrix::Array2D<uint8_t>& payloads, const ByteVectors& metadata,
                              uint64_t payload_size) {
  // Here the matrix must have exactly one row per id; the whole range is then handed to
  // CreateDataBuffersWithSpan.
  if (item_ids.size() != payloads.rows || metadata.size() != item_ids.size() ||
      input_tokens.size() != item_ids.size()) {
    LogAndThrow<std::invalid_argument>(
        std::string("Mismatched sizes for inputs:\n") + std::to_string(item_ids.size()) +
            " item_ids\n" + std::to_string(input_tokens.size()) + " input_tokens\n" +
            std::to_string(payloads.rows) + " payloads\n" + std::to_string(metadata.size()) +
            " metadata",
        "Mismatched sizes for inputs");
  }
  return CreateDataBuffersWithSpan(item_ids, input_tokens, payloads, 0, item_ids.size(), metadata,
                                   payload_size);
}

uint64_t ReadContentsMark(std::span<const uint8_t> record) {
  const auto layout = ReadLayout(record);
  if (!layout) return kUnmarked;
  // Without mark bytes, M's flag alone means the item has no contents.
  if (layout->mark_length == 0) return layout->no_contents ? kNoContents : kUnmarked;
  // full_size(0) is at least 16, so a record that passes this test can hold the trailing 8 mark
  // bytes; a shorter one reads as unmarked.
  if (record.size() < layout->full_size(0)) return kUnmarked;
  return ReadU64(record.data() + record.size() - kMarkBytes);
}

bool ContentsUnderVersionKey(std::span<const uint8_t> record) {
  const auto layout = ReadLayout(record);
  return layout && layout->mark_length != 0 && layout->no_contents && record.size() >= layout->full_size(0);
}

std::vector<uint8_t> MarkContents(uint64_t mark, const std::vector<uint8_t>& contents) {
  std::vector<uint8_t> marked(kMarkBytes + contents.size());
  // WriteU64 returns the position just past the mark, which is where the contents are copied.
  std::copy(contents.begin(), contents.end(), WriteU64(marked.data(), mark));
  return marked;
}

bool UnmarkContents(uint64_t mark, std::vector<uint8_t>& opened) {
  // On a short buffer or a different mark, `opened` is left unchanged and the call returns false.
  if (opened.size() < kMarkBytes || ReadU64(opened.data()) != mark) return false;
  opened.erase(opened.begin(), opened.begin() + kMarkBytes);
  return true;
}

uint64_t RecordPayloadWidth(std::span<const uint8_t> record) {
  const auto layout = ReadLayout(record);
  // The width is whatever the fixed fields leave over: the 44-byte example above, with
  // full_size(0) = 28, gives 16. A record no longer than its fixed fields gives 0.
  return layout && layout->size > layout->full_size(0) ? layout->size - layout->full_size(0) : 0;
}

ombrix_encrypted_index::QueryResult ParseMergedData(const ByteVectors& records,
                                                    uint64_t payload_size) {
  uint64_t p = payload_size;
  // A width of 0 is inferred from the first record with bytes beyond its fixed fields; if no
  // record has such bytes, no payload matrix is made.
  if (p == 0) {
    for (const auto& record : records) {
      const auto layout = ReadLayout(record);
      if (layout && layout->size > layout->full_size(0)) {
        p = layout->size - layout->full_size(0);
        break;
      }
    }
  }

  ombrix_encrypted_index::QueryResult result;
  const uint64_t n = records.size();
  result.item_ids.reserve(n);
  result.token_indices.reserve(n);
  result.metadata.reserve(n);
  if (p > 0) result.payloads = ombrix::Array2D<uint8_t>(n, p);

  for (uint64_t i = 0; i < n; ++i) {
    // Each field is bounds-checked against this record on its own, so one short record does not
    // affect the rows of the others.
    const RecordFields fields = ReadRecordFields(records[i], p);
    result.item_ids.emplace_back(fields.id);
    result.token_indices.push_back(fields.centroid);
    // A row is copied only when the record holds the whole payload; otherwise that row is left as
    // the matrix made it.
    if (fields.payload != nullptr) std::memcpy(result.payloads.row(i), fields.payload, p);
    result.metadata.emplace_back(fields.metadata);
  }
  return result;
}

RecordFields ReadRecordFields(std::span<const uint8_t> record, uint64_t payload_size) {
  RecordFields fields;
  const auto layout = ReadLayout(record);
  // A record too short for its id and centroid returns the default-initialised placeholder fields.
  if (!layout || !layout->holds_centroid()) return fields;
  fields.id = TextAt(record, layout->id_offset(), layout->id_length);
  fields.centroid = ReadU32(record.data() + layout->centroid_offset());
  if (payload_size > 0 && layout->holds_payload(payload_size)) {
    fields.payload = record.data() + layout->payload_offset();
  }
  // The metadata offset depends on payload_size, so reading it with the wrong width yields the
  // wrong text or none at all.
  if (layout->holds_metadata(payload_size)) {
    fields.metadata = TextAt(record, layout->metadata_offset(payload_size), layout->metadata_length);
  }
  return fields;
}

ItemField EnumArrayToItemField(const std::vector<ombrix::ItemFields>& fields) {
  if (fields.empty()) return ItemField::ALL;
  // The id bit is always set: {METADATA, VECTOR} gives 1 | 2 | 8 = 11.
  uint32_t mask = static_cast<uint32_t>(ItemField::ID);
  for (ombrix::ItemFields field : fields) {
    // A value outside the three cases adds no bit.
    switch (field) {
      case ombrix::ItemFields::METADATA: mask |= static_cast<uint32_t>(ItemField::METADATA); break;
      case ombrix::ItemFields::CONTENTS: mask |= static_cast<uint32_t>(ItemField::CONTENTS); break;
      case ombrix::ItemFields::VECTOR: mask |= static_cast<uint32_t>(ItemField::VECTOR); break;
    }
  }
  return static_cast<ItemField>(mask);
}

std::vector<ombrix_encrypted_index::Item> DispatchParseCreateItems(ItemField mask,
                                                                   const ByteVectors& records,
                                                                   ByteVectors& contents,
                                                                   uint64_t payload_size) {
  const uint32_t bits = static_cast<uint32_t>(mask);
  std::vector<ombrix_encrypted_index::Item> items;
  items.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    const auto layout = ReadLayout(record);
    if (!layout) continue;  // 7 bytes or fewer: no item

    ombrix_encrypted_index::Item item;
    // Unlike ReadRecordFields, this takes the id whenever the id bytes fit, even if the centroid
    // is cut off.
    if (HasField(bits, ItemField::ID) && layout->holds_id()) {
      item.item_id = TextAt(record, layout->id_offset(), layout->id_length);
    }
    if (HasField(bits, ItemField::METADATA) && layout->holds_metadata(payload_size)) {
      item.metadata =
          TextAt(record, layout->metadata_offset(payload_size), layout->metadata_length);
    }
    if (HasField(bits, ItemField::VECTOR) && payload_size > 0 &&
        layout->holds_payload(payload_size)) {
      const auto first = record.begin() + static_cast<std::ptrdiff_t>(layout->payload_offset());
      item.payload.assign(first, first + static_cast<std::ptrdiff_t>(payload_size));
    }
    // Contents are matched by record index, not by item index: skipped short records make the item
    // list shorter, so item k need not come from record k.
    if (HasField(bits, ItemField::CONTENTS) && i < contents.size() && !contents[i].empty()) {
      item.contents = std::move(contents[i]);
      // Clearing after the move leaves the caller's slot in a known empty state.
      contents[i].clear();
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace ombrix_encrypted_index::internal::encrypted_index
