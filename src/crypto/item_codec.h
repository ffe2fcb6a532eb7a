// The item record: the flat byte string stored (sealed) in the data store for every item.
// Little-endian, packed: M:u32 | L:u32 | id[L] | centroid:u32 | payload[P] | metadata[M] [| mark:u64],
// where P (the index's payload size) is not stored. The top bit of L says that the record ends in
// a contents mark, the top bit of M alone that the item has no contents (the contents mark
// kNoContents, which takes no bytes), both bits that its contents lie under a key of their version;
// the bits below them are the lengths. Records written before marks existed carry neither bit.
// Writers build records from a batch; readers turn opened records into a retrieval result or into
// items with chosen fields.
//
// The contents mark ties an item's record to the version of its contents: kNoContents says the
// item has none; any other mark says its contents are stored in contents slot (mark & 1), sealed
// with the mark in front of them (MarkContents). A record without a mark keeps its contents, if
// any, unmarked in slot 0. A record whose contents lie under a key of their version instead of a
// slot (ContentsUnderVersionKey) sets both flags and always ends in its mark, kNoContents included:
// readers that know no such records read its mark all the same.
//
// Free functions without state; safe to call from any thread. Readers never read past a record:
// a record too short for what its header claims yields placeholders or empty fields instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "encrypted_index/records.h"

namespace ombrix {

// Optional fields a read by id returns; the id is always returned.
enum class ItemFields : int32_t { VECTOR = 0, METADATA = 1, CONTENTS = 2 };

}  // namespace ombrix

namespace ombrix_encrypted_index::internal::encrypted_index {

// Bit set of the fields that DispatchParseCreateItems fills.
enum class ItemField : uint32_t { ID = 1, METADATA = 2, CONTENTS = 4, VECTOR = 8, ALL = 15 };

using ByteVectors = std::vector<std::vector<uint8_t>>;

// The mark of a record that carries none, and the mark of an item without contents.
inline constexpr uint64_t kUnmarked = ~uint64_t{0};
inline constexpr uint64_t kNoContents = 0;
// The longest id and metadata text a record holds: the top bits of their length fields are flags.
inline constexpr uint64_t kMaxFieldLength = 0x7FFFFFFF;

// The contents slot (0 or 1) that a mark other than kUnmarked and kNoContents names.
constexpr uint32_t ContentsSlot(uint64_t mark) { return static_cast<uint32_t>(mark & 1); }

// The contents mark a record ends in; kUnmarked for a record without one or too short for it.
uint64_t ReadContentsMark(std::span<const uint8_t> record);

// Whether a record was written with its contents (if any) under a key of their version, never in a
// contents slot.
bool ContentsUnderVersionKey(std::span<const uint8_t> record);

// The plaintext stored for contents under `mark`: the mark (8 bytes) and then the contents.
std::vector<uint8_t> MarkContents(uint64_t mark, const std::vector<uint8_t>& contents);

// Whether opened contents were stored under `mark`; if so, the mark is taken off their front.
bool UnmarkContents(uint64_t mark, std::vector<uint8_t>& opened);

// Record i from item_ids[i], input_tokens[i], payload row start_row + i, metadata[i],
// contents_marks[i] (none: every record unmarked) and under_version_keys[i] (none: no record's
// contents lie under a version key; ignored for an unmarked record), for i < num_rows. The payload
// matrix is read in place. Refuses (std::invalid_argument) lists that do not hold num_rows entries,
// a row range past the matrix, a matrix whose width is not payload_size, and ids or metadata longer
// than kMaxFieldLength.
ByteVectors CreateDataBuffersWithSpan(const std::vector<std::string>& item_ids,
                                      const std::vector<uint32_t>& input_tokens,
                                      const ombrix::Array2D<uint8_t>& payloads, uint64_t start_row,
                                      uint64_t num_rows, const ByteVectors& metadata,
                                      uint64_t payload_size,
                                      const std::vector<uint64_t>& contents_marks = {},
                                      const std::vector<uint8_t>& under_version_keys = {});

// One record per id, from row i of a matrix with one row per id.
ByteVectors CreateDataBuffers(const std::vector<std::string>& item_ids,
                              const std::vector<uint32_t>& input_tokens,
                              const ombrix::Array2D<uint8_t>& payloads, const ByteVectors& metadata,
                              uint64_t payload_size);

// The payload width a record carries (0 for a record too short to hold a header).
uint64_t RecordPayloadWidth(std::span<const uint8_t> record);

// The fields of one record read with a payload of `payload_size` bytes, as views into it. A
// record too short for its fixed fields and id reads as a placeholder: empty id, centroid 0, no
// payload, empty metadata. `payload` is null when the size is 0 or the record does not hold it
// all, and `metadata` empty when the record does not hold it all.
struct RecordFields {
  std::string_view id;
  uint32_t centroid = 0;
  const uint8_t* payload = nullptr;
  std::string_view metadata;
};
RecordFields ReadRecordFields(std::span<const uint8_t> record, uint64_t payload_size);

// One entry per record, in order; token_indices holds each record's centroid id. A payload size
// of 0 is inferred from the first record that carries payload bytes. An empty record, or one
// too short for its fixed fields and id, becomes a placeholder (empty id, centroid 0, zero
// payload row, empty metadata); a record too short for its payload or metadata gets a zero
// payload row or empty metadata.
ombrix_encrypted_index::QueryResult ParseMergedData(const ByteVectors& records,
                                                    uint64_t payload_size);

// An empty list selects all fields; otherwise the id plus the listed fields.
ItemField EnumArrayToItemField(const std::vector<ombrix::ItemFields>& fields);

// One item per record longer than 7 bytes, with the fields of `mask` that the record holds
// completely. contents[i] (when present and not empty) is moved into the item of record i.
std::vector<ombrix_encrypted_index::Item> DispatchParseCreateItems(ItemField mask,
                                                                   const ByteVectors& records,
                                                                   ByteVectors& contents,
                                                                   uint64_t payload_size);

}  // namespace ombrix_encrypted_index::internal::encrypted_index
