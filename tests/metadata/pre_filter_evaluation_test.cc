#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

#include "metadata/captured_log.h"
#include "metadata/filter_language.h"
#include "metadata/metadata_manager.h"

namespace ombrix::internal {
namespace {

using nlohmann::json;

constexpr double S = kSummarySentinel;

bool Passes(const std::string& op, const MetadataCentroid& summary, const json& operand) {
  return MetadataManager::EvaluateConditionPreFiltering(op, summary, operand);
}

TEST(PreFilterEvaluationTest, NumericOperandsAgainstARange) {
  const MetadataCentroid age{3, 10, 20, {}};
  EXPECT_TRUE(Passes("$eq", age, 15));
  EXPECT_FALSE(Passes("$eq", age, 25));
  EXPECT_FALSE(Passes("$gt", age, 20));
  EXPECT_TRUE(Passes("$gte", age, 20));
  EXPECT_FALSE(Passes("$lt", age, 10));
  EXPECT_TRUE(Passes("$lte", age, 10));
  EXPECT_TRUE(Passes("$ne", age, 15));
  EXPECT_TRUE(Passes("$nin", age, 15));
  EXPECT_TRUE(Passes("$in", age, json::parse("[25, 12]")));
  EXPECT_FALSE(Passes("$in", age, json::array()));
  for (const std::string op : {"$regex", "$exists", "$type"}) {
    EXPECT_TRUE(Passes(op, MetadataCentroid{3, S, -S, {}}, 1)) << op;
  }

  const MetadataCentroid empty_range{3, S, -S, {}};
  for (const std::string op : {"$eq", "$gt", "$gte", "$lt", "$lte"}) {
    EXPECT_FALSE(Passes(op, empty_range, 5)) << op;
    EXPECT_FALSE(Passes(op, empty_range, -9876543210.0)) << op;
  }
  EXPECT_TRUE(Passes("$ne", empty_range, 5));

  // The sentinel pair as bounds is the range between them, no mark.
  const MetadataCentroid sentinels{3, -S, S, {}};
  for (const std::string op : {"$eq", "$gt", "$lt", "$ne", "$nin"}) {
    EXPECT_TRUE(Passes(op, sentinels, 5)) << op;
  }
  EXPECT_TRUE(Passes("$in", sentinels, json::parse("[5]")));
  EXPECT_FALSE(Passes("$eq", sentinels, 9876543212));
}

// For each value a cluster holds alone and each operand, pruning keeps the cluster wherever the
// item's own value matches (the summary keeps the value as the nearest double), and rules it out
// in the listed cases.
TEST(PreFilterEvaluationTest, SixtyFourBitIntegersKeepTheClustersThatHoldThem) {
  const json numbers = json::parse(
      "[18446744073709551615, 18446744073709551614, 9223372036854775808, 9223372036854775807,"
      " 9223372036854775806, 9007199254740993, 9007199254740992, 9007199254740991, -1, 0.5,"
      " -9223372036854775808, -9223372036854775807, 9007199254740992.0, 9223372036854775808.0,"
      " -9223372036854775808.0, 18446744073709551616.0]");
  const FilterOperands operands;
  for (const json& value : numbers) {
    IncomingSummaries incoming = {{"x", {AssignMetadataCentroidValues(value, 1)}}};
    CentroidSummaries none;
    const MetadataCentroid summary = UpdateMetadataCentroid(incoming, none, "x").at(1);
    for (const json& number : numbers) {
      for (const std::string op : {"$eq", "$gt", "$gte", "$lt", "$lte", "$in"}) {
        const json operand = op == "$in" ? json::array({number}) : number;
        if (MetadataManager::EvaluateConditionPostFiltering(op, value, operand, operands)) {
          EXPECT_TRUE(Passes(op, summary, operand)) << value << " " << op << " " << operand;
        }
      }
    }
  }
  const std::vector<std::tuple<json, std::string, json>> pruned = {
      {json::parse("18446744073709551615"), "$eq", -1},
      {json::parse("18446744073709551615"), "$lte", -1},
      {-1, "$eq", json::parse("18446744073709551615")},
      {-1, "$gte", json::parse("9223372036854775808")},
      {json::parse("-9223372036854775808"), "$gt", 0},
      {json::parse("9223372036854775808"), "$in", json::parse("[-9223372036854775808]")},
      {5, "$gt", json::parse("9007199254740993")},
  };
  for (const auto& [value, op, operand] : pruned) {
    IncomingSummaries incoming = {{"x", {AssignMetadataCentroidValues(value, 1)}}};
    CentroidSummaries none;
    EXPECT_FALSE(Passes(op, UpdateMetadataCentroid(incoming, none, "x").at(1), operand))
        << value << " " << op << " " << operand;
  }
}

TEST(PreFilterEvaluationTest, TextAndBooleanOperandsLookUpTheirCrc) {
  const MetadataCentroid colours{1, S, -S, {ComputeCRC32("red"), ComputeCRC32("true")}};
  const MetadataCentroid other{2, 0, 9, {ComputeCRC32("blue")}};
  EXPECT_TRUE(Passes("$eq", colours, "red"));
  EXPECT_FALSE(Passes("$eq", other, "red"));
  EXPECT_TRUE(Passes("$eq", colours, true));
  EXPECT_FALSE(Passes("$eq", colours, false));
  EXPECT_TRUE(Passes("$gt", other, "red"));
  EXPECT_TRUE(Passes("$ne", colours, "red"));
  EXPECT_TRUE(Passes("$nin", colours, "red"));

  const json list = json::parse(R"(["red", 5, true])");
  EXPECT_TRUE(Passes("$in", colours, list));
  EXPECT_TRUE(Passes("$in", other, list));  // 5 lies in [0, 9]
  EXPECT_FALSE(Passes("$in", MetadataCentroid{4, 6, 9, {}}, list));
  // Booleans in "$in" are looked up as "$eq" looks them up.
  EXPECT_TRUE(Passes("$in", colours, json::parse("[true]")));
  EXPECT_FALSE(Passes("$in", other, json::parse("[true, false]")));
  // null, objects and arrays cannot be ruled out by a summary.
  for (const std::string element : {"null", "{}", "[1]"}) {
    EXPECT_TRUE(Passes("$in", other, json::parse("[" + element + "]"))) << element;
  }
}

TEST(PreFilterEvaluationTest, InWithoutAnArrayIsRefused) {
  testing::CapturedLog log;
  for (const json operand : {json("red"), json(5), json(true), json(nullptr), json::object()}) {
    try {
      Passes("$in", MetadataCentroid{1, 0, 9, {}}, operand);
      ADD_FAILURE() << operand.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "$in/$nin requires an array");
    }
  }
  EXPECT_NE(log.Text().find("[ERROR] $in/$nin requires an array\n"), std::string::npos);
}

// Lists judged against many clusters at once (their numbers sorted once) keep exactly the clusters
// that judging each member in turn keeps: ranges of one 64-bit number each, near-integer bounds
// beyond 2^53, empty ranges and texts; lists of mixed number kinds, texts, null and arrays.
TEST(PreFilterEvaluationTest, InListsSortedOnceKeepWhatEachMemberKeeps) {
  const json values = json::parse(
      "[18446744073709551615, 9223372036854775808, 9223372036854775807, 9007199254740993, 9007199254740992.0,"
      " -1, 0.5, -9223372036854775808, 1e300, \"red\", true]");
  CentroidSummaries clusters;
  for (uint32_t c = 0; c < values.size(); ++c) {
    IncomingSummaries incoming = {{"x", {AssignMetadataCentroidValues(values[c], c)}}};
    clusters.merge(UpdateMetadataCentroid(incoming, clusters, "x"));
  }
  clusters[100] = {100, -5.5, 2.5, {}};
  clusters[101] = {101, 3, 4, {}};
  std::vector<uint32_t> ids;
  for (const auto& [id, summary] : clusters) ids.push_back(id);
  const MetadataManager manager(FieldSummaries{{"x", clusters}}, ids);
  for (const char* list : {"[]", "[3.5, 1e299, -9223372036854775809.0]", "[0, 2.5, 18446744073709551614]",
                           "[9223372036854775807.0, -2, 9007199254740993]", "[9007199254740992, \"red\", null]",
                           "[false, [1], \"blue\"]", "[1e300, 3, 3, -5.5, 0.49999]"}) {
    const json filter = {{"x", {{"$in", json::parse(list)}}}};
    std::vector<uint32_t> expected;
    for (const auto& [id, summary] : clusters) {
      if (Passes("$in", summary, filter["x"]["$in"])) expected.push_back(id);
    }
    EXPECT_EQ(manager.EvaluateFilter<false>(filter, true), expected) << list;
  }
}

// Summaries of fields a and b on clusters 0 to 3: a holds numbers 0..9 on cluster 0, the text
// "red" on cluster 1 and numbers 50..60 on cluster 2; b holds "x" on cluster 2 only. Cluster 3 has
// no summary at all.
class PreFilterMatchTest : public ::testing::Test {
 protected:
  std::vector<uint32_t> Passing(const std::string& filter) const {
    return manager.EvaluateFilter<false>(ValidateAndParseJsonString(filter), true);
  }

  const MetadataManager manager{
      FieldSummaries{{"a",
                      {{0, {0, 0, 9, {}}},
                       {1, {1, S, -S, {ComputeCRC32("red")}}},
                       {2, {2, 50, 60, {}}}}},
                     {"b", {{2, {2, S, -S, {ComputeCRC32("x")}}}}}},
      std::vector<uint32_t>{0, 1, 2, 3}};
};

TEST_F(PreFilterMatchTest, ClustersArePrunedOnlyWhenTheyHoldNoMatch) {
  struct Case {
    std::string filter;
    std::vector<uint32_t> passing;
  };
  const std::vector<Case> cases = {
      {R"({"a": 5})", {0}},
      {R"({"a": "red"})", {1}},
      {R"({"a": {"$gt": 20}})", {2}},
      {R"({"a": {"$ne": 5}})", {0, 1, 2}},
      {R"({"a": {"$in": [55, "red"]}})", {1, 2}},
      {R"({"$or": [{"a": 5}, {"b": "x"}]})", {0, 2}},
      {R"({"$and": [{"a": {"$gte": 0}}, {"b": "x"}]})", {2}},
      {R"({"$and": [{"a": 5}, {"$or": []}]})", {}},
      // A cluster without a summary for the field passes where a missing field matches.
      {R"({"b": {"$exists": false}})", {0, 1, 2, 3}},
      {R"({"b": {"$nin": ["x"]}})", {0, 1, 2, 3}},
      {R"({"b": {"$exists": true}})", {2}},
      // A field without any stored summary rules no cluster out: the items decide.
      {R"({"c": {"$exists": false}})", {0, 1, 2, 3}},
      {R"({"c": {"$eq": 1}})", {0, 1, 2, 3}},
      {R"({"$and": [{"a": 5}, {"c": {"$gt": 1}}]})", {0}},
      {R"({"$and": [{"b": {"$nin": [1], "$type": "string"}}]})", {0, 1, 2, 3}},
      // Negations prove nothing about a cluster.
      {R"({"$not": {"a": 5}})", {0, 1, 2, 3}},
      {R"({"$nor": [{"a": 5}]})", {0, 1, 2, 3}},
      {R"({"$or": [{"$not": {"a": 5}}, {"a": 55}]})", {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Passing(c.filter), c.passing) << c.filter;
  }
}

TEST_F(PreFilterMatchTest, NonObjectElementsAreRefusedBeforeEvaluation) {
  EXPECT_THROW(Passing(R"({"$and": [5]})"), std::invalid_argument);
  EXPECT_THROW(Passing(R"({"$or": [null]})"), std::invalid_argument);
}

}  // namespace
}  // namespace ombrix::internal
