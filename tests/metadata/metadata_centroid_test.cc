/*
 * Checks the per-cluster summaries of one metadata field: ScalarHash gives the CRC-32 of a text or
 * boolean, AssignMetadataCentroidValues turns one value into a MetadataCentroid (cluster id, min,
 * max, hashes), UpdateMetadataCentroid merges incoming records into stored summaries, and
 * CheckForMetadataUpdate says whether records fall outside what is stored. A record with no number
 * carries min S and max -S, an inverted range that any number widens.
 */
#include "metadata/metadata_centroid.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrix::internal {
namespace {

using nlohmann::json;

// The cases below show S equals 9876543211: that number assigned as a min comes out as -S.
constexpr double S = kSummarySentinel;

// Reference values from Python's zlib.crc32.
constexpr uint32_t kCrcAbc = 891568578;
// These values are compared with ScalarHash of true, false and of strings, and are the hashes the
// later summaries expect.
constexpr uint32_t kCrcTrue = 4261170317u;
constexpr uint32_t kCrcFalse = 734881840;
constexpr uint32_t kCrcX = 2363233923u;
constexpr uint32_t kCrcRed = 4200685455u;

TEST(MetadataCentroidTest, Crc32MatchesZlib) {
  // 3421780262 is the standard CRC-32 check value of "123456789"; empty input gives 0.
  EXPECT_EQ(ComputeCRC32("123456789"), 3421780262u);
  EXPECT_EQ(ComputeCRC32(""), 0u);
  EXPECT_EQ(ComputeCRC32("abc"), kCrcAbc);
  // The hash is taken over the UTF-8 bytes, here the two bytes of "é".
  EXPECT_EQ(ComputeCRC32("\xC3\xA9"), 235179326u);
  EXPECT_EQ(ScalarHash(json(true)), kCrcTrue);
  EXPECT_EQ(ScalarHash(json(false)), kCrcFalse);
  EXPECT_EQ(ScalarHash(json("abc")), kCrcAbc);
  // Numbers and null have no hash, so the optional is empty.
  EXPECT_FALSE(ScalarHash(json(1)).has_value());
  EXPECT_FALSE(ScalarHash(json(nullptr)).has_value());
}

struct AssignCase {
  json value;
  MetadataCentroid expected;
};

// An array's hash list starts with the hash of its compact text, then adds one hash per string or
// boolean element in order, repeats included; nested arrays and objects add none, and the range
// spans its numbers. Doubles print with ".0", as in "[200000000000.0,100000000000.0]".
TEST(MetadataCentroidTest, AssignmentByKindOfValue) {
  const std::vector<AssignCase> cases = {
      {json(5), {3, 5, 5, {}}},
      {json(-2.5), {3, -2.5, -2.5, {}}},
      {json(18446744073709551615ull), {3, 18446744073709551615.0, 18446744073709551615.0, {}}},
      {json("abc"), {3, S, -S, {kCrcAbc}}},
      {json(false), {3, S, -S, {kCrcFalse}}},
      // The compact text ["x",1,true,null] is 17 bytes.
      {json::parse(R"(["x", 1, true, null])"), {3, 1, 1, {3806801269u, kCrcX, kCrcTrue}}},
      {json::parse(R"([1.5, "\u00e9"])"), {3, 1.5, 1.5, {1187368590u, 235179326u}}},
      {json::parse(R"(["x", "x", [4], {"a": 1}])"), {3, S, -S, {ComputeCRC32(R"(["x","x",[4],{"a":1}])"), kCrcX, kCrcX}}},
      {json::parse("[7, -1, 3]"), {3, -1, 7, {ComputeCRC32("[7,-1,3]")}}},
      // The range takes the numbers of an array as they are, whatever side of the sentinel.
      {json::parse("[-9876543211, 9876543211, 3]"), {3, -S, S, {ComputeCRC32("[-9876543211,9876543211,3]")}}},
      {json::parse("[2e11, 1e11]"), {3, 1e11, 2e11, {ComputeCRC32("[200000000000.0,100000000000.0]")}}},
      {json::parse("[-1e11]"), {3, -1e11, -1e11, {ComputeCRC32("[-100000000000.0]")}}},
      {json::array(), {3, S, -S, {ComputeCRC32("[]")}}},
      {json(nullptr), {3, S, -S, {}}},
      {json::parse(R"({"b": 1})"), {3, S, -S, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssignMetadataCentroidValues(c.value, 3), c.expected) << c.value.dump();
  }
}

TEST(MetadataCentroidTest, MergeWidensRangesAndUnitesHashes) {
  IncomingSummaries incoming;
  CentroidSummaries stored;
  incoming["f"] = {AssignMetadataCentroidValues(json("abc"), 3)};
  // The merge returns new summaries: stored stays empty.
  CentroidSummaries merged = UpdateMetadataCentroid(incoming, stored, "f");
  EXPECT_EQ(merged.at(3), (MetadataCentroid{3, S, -S, {kCrcAbc}}));
  EXPECT_TRUE(stored.empty());

  incoming["f"] = {AssignMetadataCentroidValues(json(5), 1), AssignMetadataCentroidValues(json(2), 1)};
  merged = UpdateMetadataCentroid(incoming, merged, "f");
  // Two records for cluster 1 widen its range to 2 through 5.
  EXPECT_EQ(merged.at(1), (MetadataCentroid{1, 2, 5, {}}));
  incoming["f"] = {AssignMetadataCentroidValues(json("red"), 1),
                   AssignMetadataCentroidValues(json("abc"), 1),
                   AssignMetadataCentroidValues(json("red"), 1)};
  merged = UpdateMetadataCentroid(incoming, merged, "f");
  // The hashes are united, sorted and deduplicated: "red" twice gives one entry, after kCrcAbc,
  // which is smaller; cluster 3 is untouched.
  EXPECT_EQ(merged.at(1), (MetadataCentroid{1, 2, 5, {kCrcAbc, kCrcRed}}));
  EXPECT_EQ(merged.at(3), (MetadataCentroid{3, S, -S, {kCrcAbc}}));

  incoming["f"] = {AssignMetadataCentroidValues(json(nullptr), 9)};
  // A null record still creates its cluster, with the empty range.
  EXPECT_EQ(UpdateMetadataCentroid(incoming, merged, "f").at(9), (MetadataCentroid{9, S, -S, {}}));

  // Numbers at the sentinels are numbers like any other: a cluster holding both keeps the range
  // between them, and records inside it change nothing.
  incoming["f"] = {AssignMetadataCentroidValues(json(-9876543211), 5), AssignMetadataCentroidValues(json(9876543211), 5)};
  merged = UpdateMetadataCentroid(incoming, merged, "f");
  EXPECT_EQ(merged.at(5), (MetadataCentroid{5, -S, S, {}}));
  incoming["f"] = {AssignMetadataCentroidValues(json(3), 5), AssignMetadataCentroidValues(json::parse("[-5, 5]"), 5)};
  // Inside -S..S neither 3 nor -5 and 5 widen the range; the array adds only its own hash.
  EXPECT_EQ(UpdateMetadataCentroid(incoming, merged, "f").at(5), (MetadataCentroid{5, -S, S, {ComputeCRC32("[-5,5]")}}));
  // A range beyond the sentinel starts at its own numbers.
  incoming["f"] = {AssignMetadataCentroidValues(json(1e11), 6)};
  // Cluster 6 is new, so its range is just 1e11, which lies beyond S.
  EXPECT_EQ(UpdateMetadataCentroid(incoming, merged, "f").at(6), (MetadataCentroid{6, 1e11, 1e11, {}}));

  // A stored list that is out of order is sorted by the merge even when nothing is added.
  CentroidSummaries unsorted = {{4, {4, 0, 1, {9, 2, 9}}}};
  incoming["f"] = {MetadataCentroid{4, S, -S, {}}};
  // {9, 2, 9} comes back as {2, 9}.
  EXPECT_EQ(UpdateMetadataCentroid(incoming, unsorted, "f").at(4).hashes, (std::vector<uint32_t>{2, 9}));
}

TEST(MetadataCentroidTest, ChangeTest) {
  // Stored cluster 1 spans 10 through 20, with the hashes of "red" and "x".
  CentroidSummaries stored = {{1, {1, 10, 20, {kCrcRed, kCrcX}}}};
  struct Case {
    MetadataCentroid record;
    bool change;
  };
  const std::vector<Case> cases = {
      {AssignMetadataCentroidValues(json(15), 2), true},   // cluster not stored yet
      {AssignMetadataCentroidValues(json(15), 1), false},  // inside the stored range
      {AssignMetadataCentroidValues(json(9), 1), true},
      {AssignMetadataCentroidValues(json(21), 1), true},
      {MetadataCentroid{1, S, -S, {kCrcX}}, false},  // array without numbers, hashes all stored
      {MetadataCentroid{1, S, -S, {kCrcAbc}}, true},
      {AssignMetadataCentroidValues(json("red"), 1), false},  // a text whose CRC is stored
      {AssignMetadataCentroidValues(json("blue"), 1), true},
      {AssignMetadataCentroidValues(json::parse("[-9876543211, 9876543211]"), 1), true},
  };
  for (const auto& c : cases) {
    IncomingSummaries incoming = {{"f", {c.record}}};
    EXPECT_EQ(CheckForMetadataUpdate(incoming, stored, "f"), c.change)
        << c.record.centroid_id << " " << c.record.min << " " << c.record.max;
  }
  // An empty incoming map is checked for a field it does not hold.
  IncomingSummaries incoming;
  EXPECT_FALSE(CheckForMetadataUpdate(incoming, stored, "absent"));
  // The lookup inserts an empty record list for the field, so the check changes incoming.
  EXPECT_TRUE(incoming.contains("absent"));
  EXPECT_TRUE(incoming["absent"].empty());
}

}  // namespace
}  // namespace ombrix::internal
