/*
 * Checks two halves of metadata summaries. RetrieveKeysAndMetadataCentroidMap turns a JSON
 * document into dotted field names, with one MetadataCentroid per occurrence tagged with the given
 * cluster. UpdateFlatbuffer merges those occurrences into per-field stored buffers. Write and Read
 * round-trip CentroidSummaries through the flatbuffer conversion, so merged results compare as
 * structs. Numbers record their value as both bounds, while objects, arrays and strings record S
 * and -S and carry a CRC32 in the last slot.
 */
#include "metadata/summary_update.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "encrypted_index/client.h"
#include "metadata/captured_log.h"

namespace ombrix::internal {
namespace {

using nlohmann::json;

// Shorthand for the sentinel that non-numeric occurrences carry as minimum, and negated as
// maximum.
constexpr double S = kSummarySentinel;

// Both outputs of one walk: the set of field names and, for each name, its occurrences in the
// order walked.
struct Walk {
  std::set<std::string> fields;
  IncomingSummaries incoming;
};

Walk WalkDocument(const std::string& text, uint32_t cluster) {
  Walk walk;
  // The walk starts at an empty prefix, so top-level keys get no leading dot.
  RetrieveKeysAndMetadataCentroidMap(json::parse(text), walk.fields, cluster, walk.incoming, "");
  return walk;
}

TEST(SummaryUpdateTest, WalkNamesNestedFieldsAndRecordsEveryOccurrence) {
  Walk nested = WalkDocument(R"({"a": {"b": 1}})", 7);
  EXPECT_EQ(nested.fields, (std::set<std::string>{"a", "a.b"}));
  EXPECT_EQ(nested.incoming["a"], (std::vector<MetadataCentroid>{{7, S, -S, {}}}));
  EXPECT_EQ(nested.incoming["a.b"], (std::vector<MetadataCentroid>{{7, 1, 1, {}}}));

  Walk in_array = WalkDocument(R"({"a": [{"b": "v"}]})", 2);
  // The hash covers the compact re-serialized array, not the spaced input text.
  EXPECT_EQ(in_array.incoming["a"],
            (std::vector<MetadataCentroid>{{2, S, -S, {ComputeCRC32(R"([{"b":"v"}])")}}}));
  EXPECT_EQ(in_array.incoming["a.b"], (std::vector<MetadataCentroid>{{2, S, -S, {ComputeCRC32("v")}}}));

  EXPECT_EQ(WalkDocument(R"([{"a": 1}, {"a": 2}])", 0).incoming["a"],
            (std::vector<MetadataCentroid>{{0, 1, 1, {}}, {0, 2, 2, {}}}));
  // Object keys are walked in sorted order, so the nested "a" path is recorded before the literal
  // "a.b" key, though both name the same field.
  EXPECT_EQ(WalkDocument(R"({"a.b": 1, "a": {"b": 2}})", 0).incoming["a.b"],
            (std::vector<MetadataCentroid>{{0, 2, 2, {}}, {0, 1, 1, {}}}));
  // Only object keys name fields, so scalars, a top-level array of scalars and an empty object
  // yield none.
  for (const std::string text : {"5", "[1,2]", "{}", R"("text")", "null"}) {
    EXPECT_TRUE(WalkDocument(text, 0).fields.empty()) << text;
  }
}

// Every step of a path keeps its dot, an empty key's too, as filters name the path.
TEST(SummaryUpdateTest, EmptyKeysKeepTheirStepInFieldNames) {
  Walk top = WalkDocument(R"({"": {"b": 1}, "b": 2})", 1);
  EXPECT_EQ(top.fields, (std::set<std::string>{"", ".b", "b"}));
  EXPECT_EQ(top.incoming[".b"], (std::vector<MetadataCentroid>{{1, 1, 1, {}}}));
  EXPECT_EQ(top.incoming["b"], (std::vector<MetadataCentroid>{{1, 2, 2, {}}}));
  EXPECT_EQ(WalkDocument(R"({"a": {"": {"": 1}}})", 1).fields, (std::set<std::string>{"a", "a.", "a.."}));
  EXPECT_EQ(WalkDocument(R"({"": {"": {"c": 1}}})", 1).fields, (std::set<std::string>{"", ".", "..c"}));
  // A top-level array adds no step, so its elements' keys are named as if they were at the top.
  EXPECT_EQ(WalkDocument(R"([{"": {"b": 1}}])", 1).fields, (std::set<std::string>{"", ".b"}));
}

SummaryBuffer Write(const CentroidSummaries& summaries, const std::string& field) {
  std::vector<flatbuffers::Offset<ombrix::metadata::MetadataCentroid>> offsets;
  std::vector<SummaryBuffer> buffers;
  ConvertStructMapToFlatBuffer(summaries, field, offsets, buffers);
  return buffers.front();
}

// ReadSummaryBuffer checks the field stored in the buffer, which the throw at the end of the next
// test relies on.
CentroidSummaries Read(const SummaryBuffer& buffer, const std::string& field) {
  return ConvertFlatBufferToStructMap(ReadSummaryBuffer(buffer, field));
}

TEST(SummaryUpdateTest, MergesChangedFieldsAndKeepsTheStoredBytesOfUnchangedOnes) {
  testing::CapturedLog log;
  const SummaryBuffer stored_age = Write({{1, {1, 10, 20, {}}}}, "age");
  // A buffer whose tables repeat a cluster: a rewrite would drop the repeat, a copy keeps it.
  flatbuffers::FlatBufferBuilder builder;
  auto first = ombrix::metadata::CreateMetadataCentroid(builder, 1, 10, 20);
  auto repeat = ombrix::metadata::CreateMetadataCentroid(builder, 1, 10, 20);
  builder.Finish(ombrix::metadata::CreateMetadataCentroidList(builder, builder.CreateVector(std::vector{first, repeat})));
  const SummaryBuffer stored_size(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());

  // A list table with no centroid vector at all, which merging must still accept.
  flatbuffers::FlatBufferBuilder bare;
  bare.Finish(ombrix::metadata::CreateMetadataCentroidList(bare));
  const SummaryBuffer without_vector(bare.GetBufferPointer(), bare.GetBufferPointer() + bare.GetSize());

  IncomingSummaries incoming = {
      {"age", {{1, 25, 25, {}}, {2, 3, 3, {}}}},
      {"size", {{1, 15, 15, {}}}},
      {"new", {{1, S, -S, {ComputeCRC32("x")}}}},
      {"bare", {{4, 1, 1, {}}}},
  };
  const std::vector<SummaryBuffer> updated =
      UpdateFlatbuffer({"age", "size", "new", "bare"}, {stored_age, stored_size, {}, without_vector}, incoming);
  ASSERT_EQ(updated.size(), 4u);
  // Cluster 1 widens from [10, 20] to [10, 25], and cluster 2 had nothing stored, so it takes its
  // single value.
  EXPECT_EQ(Read(updated[0], "age"), (CentroidSummaries{{1, {1, 10, 25, {}}}, {2, {2, 3, 3, {}}}}));
  // 15 falls inside [10, 20], so nothing changes for size.
  EXPECT_EQ(updated[1], stored_size);
  EXPECT_EQ(Read(updated[2], "new"), (CentroidSummaries{{1, {1, S, -S, {ComputeCRC32("x")}}}}));
  EXPECT_EQ(Read(updated[3], "bare"), (CentroidSummaries{{4, {4, 1, 1, {}}}}));
  // Each buffer written names its field.
  EXPECT_THROW(Read(updated[0], "new"), ombrix_encrypted_index::DamagedStoredValueError);

  IncomingSummaries nothing;
  EXPECT_EQ(UpdateFlatbuffer({"age"}, {stored_age}, nothing), std::vector<SummaryBuffer>{stored_age});
  // Two field names against one stored buffer is rejected.
  EXPECT_THROW(UpdateFlatbuffer({"age", "size"}, {stored_age}, nothing), std::runtime_error);
}

}  // namespace
}  // namespace ombrix::internal
