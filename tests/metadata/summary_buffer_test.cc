/*
 * Tests the conversion of per-cluster metadata summaries (id, min, max and hash list) to and from
 * FlatBuffers. Write turns one field's map into a single buffer, and ReadSummaryBuffer with
 * ConvertFlatBufferToStructMap reads it back. ConvertBufferToMapOfCentroidMap reads one buffer per
 * field name and skips empty buffers with one warning. It throws on a list that names another
 * field or on bytes it cannot read as a list. Buffers built by hand stand for lists without
 * hashes, without centroids, with a repeated id or without a field name.
 */
#include "metadata/summary_buffer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "encrypted_index/client.h"
#include "metadata/captured_log.h"

namespace ombrix::internal {
namespace {

// As bounds, {S, -S} puts min above max, and {-S, S} is the pair the round-trip test expects to be
// left out of the bytes as schema defaults.
constexpr double S = kSummarySentinel;

// Converts one field's map, expects one table offset per cluster and exactly one finished buffer,
// and returns that buffer.
SummaryBuffer Write(const CentroidSummaries& summaries, const std::string& field = "f") {
  std::vector<flatbuffers::Offset<ombrix::metadata::MetadataCentroid>> offsets;
  std::vector<SummaryBuffer> buffers;
  ConvertStructMapToFlatBuffer(summaries, field, offsets, buffers);
  EXPECT_EQ(offsets.size(), summaries.size());
  EXPECT_EQ(buffers.size(), 1u);
  return buffers.front();
}

// Whether a table holds a field in its bytes (a field equal to its schema default is left out).
bool Written(const ombrix::metadata::MetadataCentroid* table, flatbuffers::voffset_t field) {
  // CheckField is true only when the table's vtable holds an offset for the field, so a value the
  // builder skipped as equal to its default reads false.
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

TEST(SummaryBufferTest, RoundTripLeavesSchemaDefaultsOutOfTheBytes) {
  const CentroidSummaries summaries = {
      {0, {0, -S, S, {}}},
      {3, {3, S, -S, {1, 2, 3}}},
      {7, {7, -1.5, 4, {}}},
  };
  const SummaryBuffer buffer = Write(summaries);
  const auto* list = ombrix::metadata::GetMetadataCentroidList(buffer.data());
  ASSERT_EQ(list->centroids()->size(), 3u);
  using Table = ombrix::metadata::MetadataCentroid;
  const Table* zero = list->centroids()->Get(0);
  // Cluster 0 with bounds -S and S has every scalar at its schema default, so none is stored;
  // cluster 3's id and its bounds S and -S differ from the defaults and are stored.
  EXPECT_FALSE(Written(zero, Table::VT_CENTROID_ID));
  EXPECT_FALSE(Written(zero, Table::VT_MIN));
  EXPECT_FALSE(Written(zero, Table::VT_MAX));
  EXPECT_TRUE(Written(zero, Table::VT_HASHES));  // an empty list still gives an empty vector
  const Table* three = list->centroids()->Get(1);
  EXPECT_TRUE(Written(three, Table::VT_CENTROID_ID));
  EXPECT_TRUE(Written(three, Table::VT_MIN));
  EXPECT_TRUE(Written(three, Table::VT_MAX));

  // Leaving defaults out must not change what is read: the direct list and ReadSummaryBuffer under
  // the name "f" both give back the same map.
  EXPECT_EQ(ConvertFlatBufferToStructMap(list), summaries);
  EXPECT_EQ(ConvertFlatBufferToStructMap(ReadSummaryBuffer(buffer, "f")), summaries);
}

TEST(SummaryBufferTest, EmptyMapAndMissingVectors) {
  const SummaryBuffer empty = Write({});
  const auto* list = ReadSummaryBuffer(empty, "f");
  // Even an empty map yields a list with a centroids vector of size zero, not a missing one.
  ASSERT_NE(list->centroids(), nullptr);
  EXPECT_EQ(list->centroids()->size(), 0u);
  EXPECT_TRUE(ConvertFlatBufferToStructMap(list).empty());

  flatbuffers::FlatBufferBuilder builder;
  // Built without a hashes vector, this table reads back with an empty hash list.
  auto table = ombrix::metadata::CreateMetadataCentroid(builder, 5, 1, 2);  // no hashes vector
  auto centroids = builder.CreateVector(std::vector{table});
  builder.Finish(ombrix::metadata::CreateMetadataCentroidList(builder, centroids));
  EXPECT_EQ(ConvertFlatBufferToStructMap(ombrix::metadata::GetMetadataCentroidList(builder.GetBufferPointer())),
            (CentroidSummaries{{5, {5, 1, 2, {}}}}));

  flatbuffers::FlatBufferBuilder bare;
  // A list with no centroids vector at all reads as an empty map rather than failing.
  bare.Finish(ombrix::metadata::CreateMetadataCentroidList(bare));  // no centroids vector
  EXPECT_TRUE(ConvertFlatBufferToStructMap(ombrix::metadata::GetMetadataCentroidList(bare.GetBufferPointer())).empty());
}

TEST(SummaryBufferTest, LaterTableWithTheSameIdReplacesTheEarlier) {
  flatbuffers::FlatBufferBuilder builder;
  auto first = ombrix::metadata::CreateMetadataCentroid(builder, 2, 1, 1, builder.CreateVector(std::vector<uint32_t>{1}));
  auto second = ombrix::metadata::CreateMetadataCentroid(builder, 2, 5, 6, builder.CreateVector(std::vector<uint32_t>{}));
  // Both tables carry id 2; the map keeps the later one, so bounds 5 and 6 with empty hashes win.
  builder.Finish(ombrix::metadata::CreateMetadataCentroidList(builder, builder.CreateVector(std::vector{first, second})));
  EXPECT_EQ(ConvertFlatBufferToStructMap(ombrix::metadata::GetMetadataCentroidList(builder.GetBufferPointer())),
            (CentroidSummaries{{2, {2, 5, 6, {}}}}));
}

TEST(SummaryBufferTest, FieldsWithoutASummaryAreLeftOutWithOneWarningNamingNoField) {
  testing::CapturedLog log;
  const SummaryBuffer a = Write({{1, {1, 0, 9, {}}}}, "a");
  const SummaryBuffer b = Write({{2, {2, S, -S, {7}}}}, "b");
  ::testing::internal::CaptureStderr();
  // The empty buffers paired with "gone" and "lost" are skipped, not read, and nothing goes to
  // stderr; the result holds only a and b.
  const FieldSummaries read = ConvertBufferToMapOfCentroidMap({"a", "gone", "b", "lost"}, {a, {}, b, {}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read, (FieldSummaries{{"a", {{1, {1, 0, 9, {}}}}}, {"b", {{2, {2, S, -S, {7}}}}}}));
  const std::string warning =
      "[WARNING] A filtered metadata field has no stored summary: no item held it when the summaries were "
      "written, or its summary was removed.\n";
  EXPECT_NE(log.Text().find(warning), std::string::npos) << log.Text();
  // find equal to rfind means the warning text occurs once although two fields lack a summary, and
  // neither missing name appears in the log.
  EXPECT_EQ(log.Text().find(warning), log.Text().rfind(warning));
  EXPECT_EQ(log.Text().find("gone"), std::string::npos);
  EXPECT_EQ(log.Text().find("lost"), std::string::npos);
}

// A list names its field: one stored under another field's name is damage. Lists written before
// they named their field are read under any name.
TEST(SummaryBufferTest, AListReadForAnotherFieldIsDamaged) {
  testing::CapturedLog log;
  const SummaryBuffer colour = Write({{1, {1, S, -S, {7}}}}, "colour");
  // Read under its own name, the colour list gives back its one hash.
  EXPECT_EQ(ConvertBufferToMapOfCentroidMap({"colour"}, {colour}).at("colour").at(1).hashes,
            std::vector<uint32_t>{7});
  try {
    // The second name, size, is paired with the list written for colour, while age reads its own
    // empty list.
    ConvertBufferToMapOfCentroidMap({"age", "size"}, {Write({}, "age"), colour});
    ADD_FAILURE() << "read the summary of another field";
  } catch (const ombrix_encrypted_index::DamagedStoredValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The stored metadata summary of field 'size' of this index holds the summary of another field: it "
              "was damaged outside this library. An IVF-Flat index rewrites its summaries when trained again; an IVF or "
              "IVF-PQ index, which trains only once, gets them anew when its items are stored into a new index.");
  }
  // The thrown message names size, but the log carries only the general text, with neither field
  // name.
  EXPECT_EQ(log.Text().find("size"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("colour"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("holds the summary of another field"), std::string::npos) << log.Text();

  flatbuffers::FlatBufferBuilder earlier;
  // A list built without a field name reads back under the name "any".
  auto table = ombrix::metadata::CreateMetadataCentroid(earlier, 2, 1, 3);
  earlier.Finish(ombrix::metadata::CreateMetadataCentroidList(earlier, earlier.CreateVector(std::vector{table})));
  const SummaryBuffer unnamed(earlier.GetBufferPointer(), earlier.GetBufferPointer() + earlier.GetSize());
  EXPECT_EQ(ConvertBufferToMapOfCentroidMap({"any"}, {unnamed}).at("any"), (CentroidSummaries{{2, {2, 1, 3, {}}}}));
}

TEST(SummaryBufferTest, MalformedBufferFailsTheConversion) {
  testing::CapturedLog log;
  SummaryBuffer garbage = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
  try {
    ConvertBufferToMapOfCentroidMap({"age"}, {garbage});
    ADD_FAILURE() << "a malformed buffer was read";
  } catch (const std::runtime_error& e) {
    // The outer message wraps the per-field one that names the field, and a CRITICAL line with the
    // outer prefix goes to the log.
    EXPECT_EQ(std::string(e.what()),
              "Error while converting buffer to map of centroid map: "
              "Malformed metadata summary buffer for field 'age'.");
  }
  EXPECT_NE(log.Text().find("[CRITICAL] Error while converting buffer to map of centroid map: "),
            std::string::npos);
  // With two names and only this one malformed buffer, the call still throws runtime_error.
  EXPECT_THROW(ConvertBufferToMapOfCentroidMap({"a", "b"}, {garbage}), std::runtime_error);
}

}  // namespace
}  // namespace ombrix::internal
