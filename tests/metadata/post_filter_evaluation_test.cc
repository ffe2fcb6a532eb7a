#include <gtest/gtest.h>

#include <stdexcept>

#include "metadata/captured_log.h"
#include "metadata/filter_language.h"
#include "metadata/metadata_manager.h"

namespace ombrix::internal {
namespace {

using nlohmann::json;

// The positions of `documents` (metadata texts) that `filter` keeps.
std::vector<uint32_t> Kept(const std::string& filter, const std::vector<std::string>& documents) {
  const MetadataManager manager(documents);
  return manager.EvaluateFilter<true>(ValidateAndParseJsonString(filter), true);
}

struct KeepCase {
  std::string filter;
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
};

// Each case lists documents the filter keeps and documents it drops.
TEST(PostFilterEvaluationTest, OperatorTable) {
  const std::vector<KeepCase> cases = {
      {R"({"price": {"$gt": 10}})",
       {R"({"price": 10.5})", R"({"price": 11})", R"({"price": [5, 20]})"},
       {R"({"price": 10})", R"({"price": "11"})", R"({"price": true})", "{}", ""}},
      {R"({"p": {"$gte": 10}})", {R"({"p": 10})", R"({"p": 18446744073709551615})"}, {R"({"p": 9.99})"}},
      {R"({"p": {"$lt": 0}})", {R"({"p": -1})", R"({"p": [3, -9223372036854775808]})"}, {R"({"p": 0})", R"({"p": []})"}},
      {R"({"p": {"$lte": 1.5}})", {R"({"p": 1.5})"}, {R"({"p": 2})", R"({"p": {"a": 1}})"}},
      {R"({"tags": {"$eq": "red"}})", {R"({"tags": ["red", "blue"]})", R"({"tags": "red"})"}, {R"({"tags": "Red"})"}},
      {R"({"tags": {"$eq": ["red", "blue"]}})",
       {R"({"tags": [["red", "blue"], "green"]})"},
       {R"({"tags": ["red", "blue"]})"}},
      {R"({"tags": {"$ne": "red"}})", {R"({"tags": ["blue"]})", R"({"tags": "blue"})"}, {R"({"tags": ["red", "blue"]})", "{}"}},
      {R"({"x": {"$eq": 1}})", {R"({"x": 1.0})", R"({"x": 1})"}, {R"({"x": true})", R"({"x": "1"})"}},
      {R"({"loc": {"a": 1}})", {R"({"loc": {"a": 1}})"}, {R"({"loc": {"a": 1, "b": 2}})", R"({"loc": {"a": 2}})"}},
      {R"({"loc": {"$eq": {"a": 1}}})", {R"({"loc": {"a": {"$eq": 1}}})"}, {R"({"loc": {"a": 1}})"}},
      {R"({"x": {"$nin": [1]}})", {"{}", R"({"x": null})", R"({"x": 2})"}, {R"({"x": 1})"}},
      {R"({"x": {"$exists": false}})", {"{}", R"({"x": null})"}, {R"({"x": 0})", R"({"x": false})", R"({"x": ""})"}},
      {R"({"x": {"$exists": true}})", {R"({"x": 0})"}, {"{}", R"({"x": null})"}},
      {R"({"x": {"$in": [1]}})", {R"({"x": 1})"}, {"{}", R"({"x": null})"}},
      {R"({"x": {"$ne": 1}})", {R"({"x": 2})"}, {"{}", R"({"x": null})"}},
      {R"({"x": {"$type": "string"}})", {R"({"x": "s"})"}, {"{}", R"({"x": null})", R"({"x": ["s"]})"}},
      {R"({"x": {"$in": [1, 2]}})", {R"({"x": [3, 2]})", R"({"x": 2})"}, {R"({"x": []})", R"({"x": 3})"}},
      {R"({"x": {"$nin": [1, 2]}})", {R"({"x": []})", R"({"x": 3})"}, {R"({"x": [3, 2]})"}},
      {R"({"x": {"$regex": "^ab"}})", {R"({"x": "abc"})"}, {R"({"x": "cab"})", R"({"x": 5})", R"({"x": ["abc"]})", "{}"}},
      {R"({"x": {"$regex": "b"}})", {R"({"x": "abc"})"}, {R"({"x": "ABC"})"}},
      {R"({"x": {"$type": "number"}})", {R"({"x": 3})", R"({"x": 3.5})", R"({"x": -3})"}, {R"({"x": "3"})"}},
      {R"({"x": {"$type": "array"}})", {R"({"x": []})"}, {R"({"x": {}})"}},
      {R"({"x": {"$type": "object"}})", {R"({"x": {}})"}, {R"({"x": []})"}},
      {R"({"x": {"$type": "boolean"}})", {R"({"x": false})"}, {R"({"x": 0})"}},
      {R"({"a.b": {"$eq": 1}})", {R"({"a": {"b": 1}})"}, {R"({"a.b": 1})"}},
      {R"({"$or": []})", {}, {"{}", R"({"a": 1})"}},
      {R"({"$and": []})", {"{}", R"({"a": 1})"}, {}},
      {R"({"$nor": []})", {"{}"}, {}},
      {R"({"$not": {}})", {}, {"{}"}},
      {R"({"$not": {"a": 1}})", {R"({"a": 2})", "{}"}, {R"({"a": 1})"}},
      {R"({"$nor": [{"a": 1}, {"b": 1}]})", {R"({"a": 2})"}, {R"({"b": 1})"}},
      {R"({"$or": [{"a": 1}, {"b": 1}]})", {R"({"b": 1})"}, {R"({"a": 2})"}},
      {R"({"$and": [{"x": {"$gt": 1, "$lt": 5}}]})", {R"({"x": 3})"}, {R"({"x": 7})"}},
      {R"({"$and": [{"x": {"$nin": [1], "$type": "string"}}]})", {"{}", R"({"x": "s"})"}, {R"({"x": 2})"}},
      {R"({"$and": [{"x": {"$exists": false, "$nin": [1]}}]})", {}, {"{}"}},
      {R"({"$and": [{"f": {"$gt": 1, "y": 2}}]})", {}, {R"({"f": 0})"}},
      {R"({"$and": [{"f": {"$or": [{"g": 1}]}}]})", {}, {"{}"}},
      {R"({"$or": [null, []]})", {"{}"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> documents = c.kept;
    documents.insert(documents.end(), c.dropped.begin(), c.dropped.end());
    std::vector<uint32_t> expected(c.kept.size());
    for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
    EXPECT_EQ(Kept(c.filter, documents), expected) << c.filter;
  }
}

TEST(PostFilterEvaluationTest, UnparsableItemsMatchNoFilter) {
  testing::CapturedLog log;
  EXPECT_EQ(Kept(R"({"x": {"$exists": false}})", {"{", "{}", "[1,"}), (std::vector<uint32_t>{1}));
}

template <typename Error>
void ExpectError(const std::string& filter, const std::vector<std::string>& documents,
                 const std::string& message) {
  try {
    Kept(filter, documents);
    ADD_FAILURE() << "no error for " << filter;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), message) << filter;
  }
}

TEST(PostFilterEvaluationTest, OperatorErrorsArisePresentFieldsOnly) {
  testing::CapturedLog log;
  ExpectError<std::invalid_argument>(R"({"$and": [{"f": {"$gt": 1, "y": 2}}]})", {R"({"f": 5})"},
                                     "Unsupported operator: a key that is not one of $eq, $ne, $gt, $gte, $lt, "
                                     "$lte, $exists, $regex, $in, $nin, $type");
  ExpectError<std::invalid_argument>(R"({"$and": [{"f": {"$or": [{"g": 1}]}}]})", {R"({"f": 5})"},
                                     "Unsupported operator: $or");
  ExpectError<std::invalid_argument>(R"({"x": {"$type": "null"}})", {"{}", R"({"x": 1})"},
                                     "Unsupported type in $type operator: use string, number, boolean, array or "
                                     "object.");
  ExpectError<std::invalid_argument>(R"({"x": {"$regex": "("}})", {R"({"x": 5})", R"({"x": "a"})"},
                                     "Invalid regex pattern: missing ) (the pattern is not shown).");
  ExpectError<nlohmann::json::type_error>(R"({"x": {"$exists": 1}})", {R"({"x": 1})"},
                                          "[json.exception.type_error.302] type must be boolean, but is number");
  ExpectError<nlohmann::json::type_error>(R"({"x": {"$regex": 5}})", {R"({"x": "a"})"},
                                          "[json.exception.type_error.302] type must be string, but is number");
  ExpectError<nlohmann::json::invalid_iterator>(
      R"({"$and": [5]})", {"{}"}, "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators");
  ExpectError<nlohmann::json::invalid_iterator>(
      R"({"$not": [1]})", {"{}"}, "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators");
  const std::string log_text = log.Text();
  EXPECT_NE(log_text.find("[CRITICAL] Unsupported operator: a key that is not one of"), std::string::npos);
  EXPECT_NE(log_text.find("[CRITICAL] Invalid regex pattern: missing ) (the pattern is not shown).\n"),
            std::string::npos);

  // The same filters raise nothing when no item reaches the bad operator.
  EXPECT_TRUE(Kept(R"({"x": {"$exists": 1}})", {"{}"}).empty());
  EXPECT_TRUE(Kept(R"({"x": {"$regex": "("}})", {R"({"x": 5})"}).empty());
  EXPECT_TRUE(Kept(R"({"$and": [5]})", {}).empty());
}

TEST(PostFilterEvaluationTest, RegexUsesALinearTimeEngine) {
  testing::CapturedLog log;
  // Back-references and look-around need backtracking: they are refused like a bad pattern.
  for (const std::string pattern : {R"((a)\\1)", "a(?=b)"}) {
    EXPECT_THROW(Kept(R"({"x": {"$regex": ")" + pattern + R"("}})", {R"({"x": "aa"})"}),
                 std::invalid_argument)
        << pattern;
  }
  // A backtracking engine needs exponential time (or overflows its stack) on these subjects.
  const std::string subject(100000, 'a');
  EXPECT_TRUE(Kept(R"({"x": {"$regex": "(a+)+$"}})", {R"({"x": ")" + subject + "!\"}"}).empty());
  EXPECT_EQ(Kept(R"({"x": {"$regex": "(a+)+$"}})", {R"({"x": ")" + subject + "\"}"}).size(), 1u);
}

}  // namespace
}  // namespace ombrix::internal
