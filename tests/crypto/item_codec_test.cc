/*
 * Tests the record codec that packs each item (id, centroid, a fixed-width payload row, metadata
 * and an optional contents mark) into one byte record and reads it back. CreateDataBuffers writes
 * a whole matrix and CreateDataBuffersWithSpan a row range of it. ParseMergedData reads records
 * into column-wise results, while DispatchParseCreateItems builds one item per readable record
 * with only the requested fields and takes the matching contents entry. The tests pin the byte
 * layout, how the payload width is inferred, bounds on truncated or overflowing input, the mark
 * and version-key flags, and the logged errors for inconsistent inputs.
 */
#include "crypto/item_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "crypto/expect_logged_failure.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

using Bytes = std::vector<uint8_t>;
using ombrix_test::ExpectLoggedFailure;

// Copies the characters of text as raw bytes with no terminator, for metadata in inputs and
// expected values.
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds a matrix of rows.size() rows and cols columns and copies each given row to the start of
// its row.
ombrix::Array2D<uint8_t> Rows(const std::vector<Bytes>& rows, uint64_t cols) {
  ombrix::Array2D<uint8_t> matrix(rows.size(), cols);
  for (size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), matrix.row(r));
  return matrix;
}

// The record of id "a", centroid 3, payload DE AD BE EF and metadata "{}".
const Bytes kExampleRecord = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x61, 0x03,
                              0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x7B, 0x7D};

// Layout read off kExampleRecord: a 4-byte little-endian metadata length (2), a 4-byte id length
// (1), the id byte, the 4-byte centroid (3), the payload, then the metadata, 19 bytes in all.
TEST(ItemCodecTest, ExampleRecordIsWrittenByteForByteAndReadBack) {
  const auto records = CreateDataBuffers({"a"}, {3}, Rows({{0xDE, 0xAD, 0xBE, 0xEF}}, 4),
                                         {ToBytes("{}")}, 4);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], kExampleRecord);

  for (uint64_t payload_size : {4, 0}) {  // given, and inferred
    // With 0 the width is inferred: 19 bytes minus 13 of header, id and centroid, minus 2 of
    // metadata, leaves the 4 payload bytes.
    const QueryResult parsed = ParseMergedData(records, payload_size);
    EXPECT_EQ(parsed.item_ids, std::vector<std::string>{"a"});
    EXPECT_EQ(parsed.token_indices, std::vector<uint64_t>{3});
    EXPECT_EQ(parsed.metadata, std::vector<std::string>{"{}"});
    EXPECT_EQ(parsed.payloads.rows, 1u);
    EXPECT_EQ(parsed.payloads.data, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  }

  // Contents are indexed by record, and the dispatcher moves entry 0 into item 0, which is why
  // contents[0] is empty afterwards.
  ByteVectors contents = {{9, 9}};
  const auto items = DispatchParseCreateItems(ItemField::ALL, records, contents, 4);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item_id, "a");
  EXPECT_EQ(items[0].metadata, "{}");
  EXPECT_EQ(items[0].payload, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(items[0].contents, (Bytes{9, 9}));
  EXPECT_TRUE(contents[0].empty());
}

TEST(ItemCodecTest, SpanWriterReadsItsRowsOfTheWholeMatrix) {
  const auto payloads = Rows({{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 2);
  // start_row 1 and num_rows 2 pick rows {2, 2} and {3, 3} of the four-row matrix; the second
  // centroid has its top bit set and must still read back whole.
  const auto records = CreateDataBuffersWithSpan({"x", "yy"}, {7, 0x80000001u}, payloads, 1, 2,
                                                 {ToBytes(""), ToBytes("[1]")}, 2);
  const QueryResult parsed = ParseMergedData(records, 2);
  EXPECT_EQ(parsed.item_ids, (std::vector<std::string>{"x", "yy"}));
  EXPECT_EQ(parsed.token_indices, (std::vector<uint64_t>{7, 0x80000001u}));
  EXPECT_EQ(parsed.payloads.data, (Bytes{2, 2, 3, 3}));
  EXPECT_EQ(parsed.metadata, (std::vector<std::string>{"", "[1]"}));
  // Without metadata the record ends with its payload.
  EXPECT_EQ(records[0].size(), 12u + 1 + 2);

  // A start_row equal to payloads.rows() with zero rows is accepted and yields no records, unlike
  // the "span rows" case below where the range runs past the matrix.
  EXPECT_TRUE(CreateDataBuffersWithSpan({}, {}, payloads, 4, 0, {}, 2).empty());
}

TEST(ItemCodecTest, ContentsMarksFollowTheMetadataAndLeaveEveryFieldAsItWas) {
  const uint64_t mark = 0x0123456789ABCDEFull;
  const auto records = CreateDataBuffers({"a", "b", "c"}, {3, 4, 5}, Rows({{0xDE, 0xAD, 0xBE, 0xEF}, {1, 2, 3, 4},
                                                                          {5, 6, 7, 8}}, 4),
                                         {ToBytes("{}"), ToBytes(""), ToBytes("[]")}, 4);
  // The last argument gives one mark per record, so the three records try a real mark, kNoContents
  // and kUnmarked in turn; all other inputs match records.
  const auto marked = CreateDataBuffersWithSpan({"a", "b", "c"}, {3, 4, 5},
                                                Rows({{0xDE, 0xAD, 0xBE, 0xEF}, {1, 2, 3, 4}, {5, 6, 7, 8}}, 4), 0,
                                                3, {ToBytes("{}"), ToBytes(""), ToBytes("[]")}, 4,
                                                {mark, kNoContents, kUnmarked});
  // The mark's flag is the id length's top bit; the mark ends the record, least significant first.
  Bytes expected = kExampleRecord;
  expected[7] = 0x80;
  // b = 0 appends 0xEF and b = 7 appends 0x01.
  for (int b = 0; b < 8; ++b) expected.push_back(static_cast<uint8_t>(mark >> (8 * b)));
  EXPECT_EQ(marked[0], expected);
  // No contents: the metadata length's top bit, and no mark bytes.
  expected = records[1];
  expected[3] = 0x80;
  EXPECT_EQ(marked[1], expected);
  EXPECT_EQ(marked[2], records[2]);  // kUnmarked writes the record of old
  // ReadContentsMark returns the trailing mark when the id-length flag is set, kNoContents for the
  // metadata-length flag, and kUnmarked for a record with neither, such as kExampleRecord.
  EXPECT_EQ(ReadContentsMark(marked[0]), mark);
  EXPECT_EQ(ReadContentsMark(marked[1]), kNoContents);
  EXPECT_EQ(ReadContentsMark(marked[2]), kUnmarked);
  EXPECT_EQ(ReadContentsMark(kExampleRecord), kUnmarked);
  // Shorter than its fields and mark even without a payload: no mark.
  EXPECT_EQ(ReadContentsMark(Bytes(marked[0].begin(), marked[0].end() - 5)), kUnmarked);

  for (uint64_t payload_size : {4, 0}) {  // given, and inferred past the mark
    const QueryResult plain = ParseMergedData(records, payload_size);
    // Every field of the marked records must equal the unmarked parse, so neither the length flags
    // nor the trailing eight bytes may leak into ids, metadata or the inferred width.
    const QueryResult parsed = ParseMergedData(marked, payload_size);
    EXPECT_EQ(parsed.item_ids, plain.item_ids);
    EXPECT_EQ(parsed.token_indices, plain.token_indices);
    EXPECT_EQ(parsed.metadata, plain.metadata);
    EXPECT_EQ(parsed.payloads.data, plain.payloads.data);
  }
  // The width leaves the mark out: 27 bytes minus 8 of mark, 13 of fixed fields and 2 of metadata
  // gives 4.
  EXPECT_EQ(RecordPayloadWidth(marked[0]), 4u);
  ByteVectors contents;
  const auto items = DispatchParseCreateItems(ItemField::ALL, marked, contents, 4);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].item_id, "b");
  EXPECT_EQ(items[1].payload, (Bytes{1, 2, 3, 4}));

  // MarkContents stores the 8-byte mark with the contents (10 = 8 + 2). UnmarkContents returns
  // false on a wrong mark, leaving stored as it was so the next call still matches, and false on
  // data shorter than a mark; on a match it strips the mark back to {9, 8}.
  Bytes stored = MarkContents(mark, {9, 8});
  EXPECT_EQ(stored.size(), 10u);
  EXPECT_FALSE(UnmarkContents(mark + 2, stored));
  EXPECT_TRUE(UnmarkContents(mark, stored));
  EXPECT_EQ(stored, (Bytes{9, 8}));
  Bytes short_contents = {1, 2, 3};
  EXPECT_FALSE(UnmarkContents(mark, short_contents));
  // Adjacent marks fall in different slots, 1 and 0.
  EXPECT_EQ(ContentsSlot(mark), 1u);
  EXPECT_EQ(ContentsSlot(mark - 1), 0u);
}

// Records whose contents lie under a version key set both flags and always carry their mark, so
// that a reader that knows only the flags of old reads their mark, and every field, the same.
TEST(ItemCodecTest, RecordsWithContentsUnderVersionKeysCarryBothFlags) {
  const uint64_t mark = 0x0123456789ABCDEFull;
  const ByteVectors metadata = {ToBytes("{}"), ToBytes(""), ToBytes("[]")};
  const auto payloads = Rows({{0xDE, 0xAD, 0xBE, 0xEF}, {1, 2, 3, 4}, {5, 6, 7, 8}}, 4);
  const auto slotted = CreateDataBuffersWithSpan({"a", "b", "c"}, {3, 4, 5}, payloads, 0, 3, metadata, 4,
                                                 {mark, kNoContents, kUnmarked});
  // The extra list gives one version key per record, all 1 here.
  const auto keyed = CreateDataBuffersWithSpan({"a", "b", "c"}, {3, 4, 5}, payloads, 0, 3, metadata, 4,
                                               {mark, kNoContents, kUnmarked}, {1, 1, 1});
  Bytes expected = slotted[0];
  // Record a already has the id-length flag and its mark; a version key adds the metadata-length
  // flag.
  expected[3] |= 0x80;
  EXPECT_EQ(keyed[0], expected);
  expected = slotted[1];  // the no-contents flag, then the mark's flag and a mark of 0
  expected[7] |= 0x80;
  expected.insert(expected.end(), 8, 0);
  EXPECT_EQ(keyed[1], expected);
  EXPECT_EQ(keyed[2], slotted[2]);  // an unmarked record names no key at all
  EXPECT_EQ(ReadContentsMark(keyed[0]), mark);
  EXPECT_EQ(ReadContentsMark(keyed[1]), kNoContents);
  for (size_t i = 0; i < 3; ++i) {
    // Only records carrying both flags report a version key: a and b here, never the slotted
    // records, nor a truncated copy whose mark no longer fits.
    EXPECT_EQ(ContentsUnderVersionKey(keyed[i]), i < 2) << i;
    EXPECT_FALSE(ContentsUnderVersionKey(slotted[i])) << i;
  }
  EXPECT_FALSE(ContentsUnderVersionKey(kExampleRecord));
  EXPECT_FALSE(ContentsUnderVersionKey(Bytes(keyed[0].begin(), keyed[0].end() - 5)));
  for (uint64_t payload_size : {4, 0}) {
    const QueryResult parsed = ParseMergedData(keyed, payload_size);
    EXPECT_EQ(parsed.item_ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(parsed.metadata, (std::vector<std::string>{"{}", "", "[]"}));
    EXPECT_EQ(parsed.payloads.data, payloads.data);
  }
}

TEST(ItemCodecTest, PayloadSizeIsInferredFromTheFirstRecordWithPayload) {
  const auto with_payload = CreateDataBuffers({"id1", "id2"}, {1, 2}, Rows({{5, 6, 7}, {8, 9, 10}}, 3),
                                              {ToBytes("m"), ToBytes("")}, 3);
  // A zero-width matrix with payload size 0 gives a record with no payload bytes: 13 fixed bytes
  // plus the metadata "q", 14 in all.
  const auto no_payload = CreateDataBuffers({"z"}, {4}, ombrix::Array2D<uint8_t>(1, 0), {ToBytes("q")}, 0);
  // Width 0 is inferred from the first record with payload bytes: the empty record and z give
  // none, id1 gives 19 - 15 - 1 = 3, so all four rows are 3 wide.
  const QueryResult parsed = ParseMergedData({{}, no_payload[0], with_payload[0], with_payload[1]}, 0);
  EXPECT_EQ(parsed.payloads.cols, 3u);
  EXPECT_EQ(parsed.payloads.rows, 4u);
  EXPECT_EQ(parsed.payloads.data, (Bytes{0, 0, 0, 0, 0, 0, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(parsed.item_ids, (std::vector<std::string>{"", "z", "id1", "id2"}));
  // The payload-less record is too short for 3 payload bytes: zero row, no metadata.
  EXPECT_EQ(parsed.metadata, (std::vector<std::string>{"", "", "m", ""}));

  // When no record yields a width, the payload matrix is 0 by 0 even though ids, centroids and
  // metadata still come back one per record.
  const QueryResult only_empty = ParseMergedData({{}, {}}, 0);
  EXPECT_EQ(only_empty.item_ids, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(only_empty.token_indices, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(only_empty.metadata, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(only_empty.payloads.rows, 0u);
  EXPECT_EQ(only_empty.payloads.cols, 0u);
}

// Every prefix of the example record: the readers must take from it only what it holds.
TEST(ItemCodecTest, TruncatedRecordsAreNeverReadPastTheirEnd) {
  for (size_t length = 0; length <= kExampleRecord.size(); ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    const Bytes record(kExampleRecord.begin(), kExampleRecord.begin() + length);
    const bool has_fixed_fields = length >= 13;  // header, 1 id byte, centroid
    // The 13 fixed bytes plus 4 payload bytes.
    const bool has_payload = length >= 17;
    // Metadata is read only when both of its bytes are present.
    const bool has_metadata = length == 19;
    const Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF};

    const QueryResult parsed = ParseMergedData({record}, 4);
    EXPECT_EQ(parsed.item_ids[0], has_fixed_fields ? "a" : "");
    EXPECT_EQ(parsed.token_indices[0], has_fixed_fields ? 3u : 0u);
    EXPECT_EQ(parsed.payloads.data, has_payload ? payload : Bytes(4, 0));
    EXPECT_EQ(parsed.metadata[0], has_metadata ? "{}" : "");

    ByteVectors contents;
    const auto items = DispatchParseCreateItems(ItemField::ALL, {record}, contents, 4);
    // The dispatcher needs only the full 8-byte header to emit an item and the id byte (length 9)
    // to fill item_id, whereas ParseMergedData needs all 13 fixed bytes.
    ASSERT_EQ(items.size(), length > 7 ? 1u : 0u);
    if (items.empty()) continue;
    EXPECT_EQ(items[0].item_id, length >= 9 ? "a" : "");
    EXPECT_EQ(items[0].payload, has_payload ? payload : Bytes());
    EXPECT_EQ(items[0].metadata, has_metadata ? "{}" : "");
  }

  // A header that claims lengths near 2^32 must not overflow the bounds arithmetic.
  const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x61, 0x62};
  // The claimed lengths run far past the 10-byte record, so the two bytes after the header must
  // not be taken as the id.
  EXPECT_EQ(ParseMergedData({huge}, 0).item_ids[0], "");
  ByteVectors contents;
  const auto items = DispatchParseCreateItems(ItemField::ALL, {huge}, contents, 4);
  // The full 8-byte header still yields an item, with an empty id.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item_id, "");

  // Nor must a payload size near 2^64 wrap the field offsets back inside the record.
  for (uint64_t below_top : {0, 5, 12}) {
    SCOPED_TRACE("payload size 2^64-1-" + std::to_string(below_top));
    // With payload size 2^64 - 1 - k, the payload end sum 13 + size wraps (k = 12 makes it exactly
    // 0), yet the reader must still give id "a" and no payload or metadata.
    const auto wrapped = DispatchParseCreateItems(ItemField::ALL, {kExampleRecord}, contents,
                                                  ~uint64_t{0} - below_top);
    ASSERT_EQ(wrapped.size(), 1u);
    EXPECT_EQ(wrapped[0].item_id, "a");
    EXPECT_TRUE(wrapped[0].payload.empty());
    EXPECT_TRUE(wrapped[0].metadata.empty());
  }
}

TEST(ItemCodecTest, ItemsCarryOnlyTheRequestedFields) {
  const auto records = CreateDataBuffers({"a", "b", "c"}, {0, 1, 2}, Rows({{1}, {2}, {3}}, 1),
                                         {ToBytes("ma"), ToBytes("mb"), ToBytes("mc")}, 1);
  // A 7-byte record, shorter than the header, sits at index 1 and is skipped, so four records give
  // three items.
  const ByteVectors with_short = {records[0], Bytes(7, 0), records[1], records[2]};

  ByteVectors contents = {{10}, {11}, {12}};
  // ItemField::ID fills only item_id.
  auto items = DispatchParseCreateItems(ItemField::ID, with_short, contents, 1);
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    EXPECT_TRUE(item.metadata.empty() && item.payload.empty() && item.contents.empty());
  }
  EXPECT_EQ(items[2].item_id, "c");
  EXPECT_EQ(contents[0], Bytes{10});  // not requested, not taken

  // Contents are indexed by record: record 1 (skipped) owns contents[1]; record 3 has none.
  items = DispatchParseCreateItems(static_cast<ItemField>(31), with_short, contents, 1);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].contents, Bytes{10});
  EXPECT_EQ(items[1].contents, Bytes{12});
  EXPECT_TRUE(items[2].contents.empty());
  // Mask 31 also fills payload and metadata alongside contents.
  EXPECT_EQ(items[1].payload, Bytes{2});
  EXPECT_EQ(items[1].metadata, "mb");
  EXPECT_EQ(contents[1], Bytes{11});

  // An empty mask still yields one item per readable record, with no field filled.
  items = DispatchParseCreateItems(static_cast<ItemField>(0), with_short, contents, 1);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].item_id.empty());
}

TEST(ItemCodecTest, FieldMaskFromTheFieldList) {
  using ombrix::ItemFields;
  // An empty list selects all fields (15). In every case shown bit 1 stays set, VECTOR adds 8,
  // METADATA 2 and CONTENTS 4; a repeated field counts once and an unknown value adds nothing.
  const std::vector<std::pair<std::vector<ItemFields>, uint32_t>> cases = {
      {{}, 15},
      {{ItemFields::VECTOR}, 9},
      {{ItemFields::METADATA, ItemFields::CONTENTS}, 7},
      {{ItemFields::CONTENTS, ItemFields::CONTENTS}, 5},
      {{static_cast<ItemFields>(7)}, 1},
  };
  for (const auto& [fields, mask] : cases) {
    EXPECT_EQ(static_cast<uint32_t>(EnumArrayToItemField(fields)), mask);
  }
}

TEST(ItemCodecTest, WritersRefuseInconsistentInputs) {
  const auto payloads = Rows({{1, 1}, {2, 2}}, 2);
  const std::string span_thrown = "Mismatched sizes for inputs or invalid row range";
  const std::string width_thrown = "Payload column size does not match expected payload size";
  // Each case pairs an action with its exact what() text and the text that must follow "[ERROR] "
  // on stderr.
  struct Case {
    std::string name;
    std::function<void()> action;
    std::string thrown;
    std::string logged;
  };
  // "span marks" is refused even though every size it logs agrees; "span width, no rows" shows the
  // width is checked even when no row would be written.
  const std::vector<Case> cases = {
      {"span ids", [&] { CreateDataBuffersWithSpan({"a"}, {0, 0}, payloads, 0, 2, {{}, {}}, 2); },
       span_thrown,
       "Mismatched sizes for inputs or invalid row range.\nnum_rows: 2\nitem_ids.size(): 1\n"
       "metadata.size(): 2\ninput_tokens.size(): 2\nstart_row: 0\npayloads.rows(): 2"},
      {"span rows", [&] { CreateDataBuffersWithSpan({"a"}, {0}, payloads, 2, 1, {{}}, 2); },
       span_thrown,
       "Mismatched sizes for inputs or invalid row range.\nnum_rows: 1\nitem_ids.size(): 1\n"
       "metadata.size(): 1\ninput_tokens.size(): 1\nstart_row: 2\npayloads.rows(): 2"},
      {"span marks", [&] { CreateDataBuffersWithSpan({"a"}, {0}, payloads, 0, 1, {{}}, 2, {1, 2}); },
       span_thrown,
       "Mismatched sizes for inputs or invalid row range.\nnum_rows: 1\nitem_ids.size(): 1\n"
       "metadata.size(): 1\ninput_tokens.size(): 1\nstart_row: 0\npayloads.rows(): 2"},
      {"span row overflow",
       [&] { CreateDataBuffersWithSpan({"a"}, {0}, payloads, ~uint64_t{0}, 1, {{}}, 2); },
       span_thrown, span_thrown + "."},
      {"span width, no rows", [&] { CreateDataBuffersWithSpan({}, {}, payloads, 0, 0, {}, 3); },
       width_thrown,
       "Payload column size does not match expected payload size.\nPayload columns: 2\n"
       "Expected payload size: 3"},
      {"whole tokens", [&] { CreateDataBuffers({"a", "b"}, {0}, payloads, {{}, {}}, 2); },
       "Mismatched sizes for inputs",
       "Mismatched sizes for inputs:\n2 item_ids\n1 input_tokens\n2 payloads\n2 metadata"},
      {"whole width", [&] { CreateDataBuffers({"a", "b"}, {0, 0}, payloads, {{}, {}}, 4); },
       width_thrown, width_thrown + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each failure must throw std::invalid_argument and log at ERROR.
    ExpectLoggedFailure<std::invalid_argument>(c.action, c.thrown, c.logged);
  }
}

}  // namespace
}  // namespace ombrix_encrypted_index::internal::encrypted_index
