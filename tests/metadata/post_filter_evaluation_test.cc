/*
 * Checks post-filtering, where a parsed filter runs over each item's metadata document and the
 * positions of the kept items come back in order. Kept builds a MetadataManager from the texts and
 * calls EvaluateFilter<true>. ExpectKept places kept documents before dropped ones, so the
 * expected answer is always 0..k-1. ExpectError demands one exception type and exact message. The
 * tests cover each operator, exact comparison of 64-bit integers with doubles, unparsable items,
 * filters refused before evaluation, and regex run by a linear-time engine.
 */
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
  // The filter text goes through ValidateAndParseJsonString before evaluation; the refusal tests
  // expect std::invalid_argument to leave this call.
  return manager.EvaluateFilter<true>(ValidateAndParseJsonString(filter), true);
}

// One filter with the documents it must keep and those it must drop; an empty kept list asserts
// that the filter keeps nothing.
struct KeepCase {
  std::string filter;
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
};

// Each case lists documents the filter keeps and documents it drops.
void ExpectKept(const std::vector<KeepCase>& cases) {
  for (const auto& c : cases) {
    // Kept documents come first, so with 3 kept and 2 dropped the only right answer is {0, 1, 2};
    // keeping a dropped item, or returning positions out of order, fails.
    std::vector<std::string> documents = c.kept;
    documents.insert(documents.end(), c.dropped.begin(), c.dropped.end());
    std::vector<uint32_t> expected(c.kept.size());
    for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
    EXPECT_EQ(Kept(c.filter, documents), expected) << c.filter;
  }
}

// An array field matches if any element does ($gt 10 keeps [5, 20]), but an array operand of $eq
// matches only an element equal to the whole array. Strings, booleans and numbers never compare
// across kinds, while 1 equals 1.0. A missing field fails $gt, $ne, $in, $type and $regex, and
// null fails $ne, $in and $type, yet both pass $nin and $exists false. $regex and $type look at
// the value itself, not its elements. Empty $or and $not {} keep nothing; empty $and and $nor keep
// everything.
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
  };
  ExpectKept(cases);
}

// Integers compare exactly over the signed and unsigned 64-bit ranges, with one another and with
// doubles, inside arrays and objects too.
TEST(PostFilterEvaluationTest, IntegersCompareExactlyOverThe64BitRanges) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so a comparison that rounds it to a
  // double would treat it as equal to 9007199254740992.0, and the $gt and $lt cases around it
  // would fail. Likewise 1.8446744073709552e19 is the double 2^64, so it is not below
  // 18446744073709551616.0.
  const std::vector<KeepCase> cases = {
      {R"({"x": {"$eq": -1}})", {R"({"x": -1})", R"({"x": -1.0})"}, {R"({"x": 18446744073709551615})"}},
      {R"({"x": {"$eq": -9223372036854775808}})",
       {R"({"x": -9223372036854775808})", R"({"x": -9223372036854775808.0})"},
       {R"({"x": 9223372036854775808})"}},
      {R"({"x": {"$ne": -1}})", {R"({"x": 18446744073709551615})"}, {R"({"x": -1})"}},
      {R"({"x": {"$in": [-1]}})", {R"({"x": [-1]})"}, {R"({"x": 18446744073709551615})"}},
      {R"({"x": {"$nin": [-1]}})", {R"({"x": 18446744073709551615})"}, {R"({"x": -1})"}},
      {R"({"x": {"$gt": 9007199254740992}})", {R"({"x": 9007199254740993})"}, {R"({"x": 9007199254740992.0})"}},
      {R"({"x": {"$gt": 9223372036854775806}})", {R"({"x": 9223372036854775807})"}, {R"({"x": 9223372036854775806})"}},
      {R"({"x": {"$lt": 9007199254740993}})", {R"({"x": 9007199254740992.0})"}, {R"({"x": 9007199254740993})"}},
      {R"({"x": {"$eq": 9007199254740992.0}})", {R"({"x": 9007199254740992})"}, {R"({"x": 9007199254740993})"}},
      {R"({"x": {"$gte": 9223372036854775808.0}})",
       {R"({"x": 9223372036854775808})", R"({"x": 18446744073709551615})"},
       {R"({"x": 9223372036854775807})"}},
      {R"({"x": {"$lt": 18446744073709551616.0}})", {R"({"x": 18446744073709551615})"}, {R"({"x": 1.8446744073709552e19})"}},
      {R"({"x": {"$lte": -9223372036854777856.0}})", {R"({"x": -1e19})"}, {R"({"x": -9223372036854775808})"}},
      {R"({"x": {"$gt": 0.5}})", {R"({"x": 1})"}, {R"({"x": 0})", R"({"x": -9223372036854775808})"}},
      {R"({"x": {"$eq": [18446744073709551615]}})", {R"({"x": [[18446744073709551615]]})"}, {R"({"x": [[-1]]})"}},
      {R"({"x": {"a": -1}})", {R"({"x": {"a": -1.0}})"}, {R"({"x": {"a": 18446744073709551615}})"}},
  };
  ExpectKept(cases);
}

TEST(PostFilterEvaluationTest, UnparsableItemsMatchNoFilter) {
  testing::CapturedLog log;
  // $exists false keeps "{}" but neither "{" nor "[1,": an item that failed to parse matches no
  // filter, not even one that a missing field satisfies.
  EXPECT_EQ(Kept(R"({"x": {"$exists": false}})", {"{", "{}", "[1,"}), (std::vector<uint32_t>{1}));
}

template <typename Error>
void ExpectError(const std::string& filter, const std::vector<std::string>& documents,
                 const std::string& message) {
  // The check passes only if Kept throws Error with exactly this message; a call that returns adds
  // a failure, and an exception of another type escapes the catch and fails the test.
  try {
    Kept(filter, documents);
    ADD_FAILURE() << "no error for " << filter;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), message) << filter;
  }
}

// A filter that some item could not be evaluated with is refused before any item is looked at,
// whatever the items hold (no items, items without the field, items with it).
TEST(PostFilterEvaluationTest, InvalidConditionsAreRefusedWhateverTheItemsHold) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"$and": [{"f": {"$gt": 1, "y": 2}}]})", "Unsupported operator: a key that is not one of $eq, $ne, $gt, $gte, $lt, "
                                                          "$lte, $exists, $regex, $in, $nin, $type"},
      {R"({"x": {"$type": "null"}})", "Unsupported type in $type operator: use string, number, boolean, array or object."},
      {R"({"x": {"$regex": "("}})", "Invalid regex pattern: missing ) (the pattern is not shown)."},
      {R"({"x": {"$exists": 1}})", "Invalid filters: an operator was given an operand of the wrong type ($exists takes true or false)"},
      {R"({"$and": [5]})", R"(Invalid filters: every condition inside "$and", "$or", "$nor" or "$not" must be an object.)"},
      {R"({"$not": [1]})", R"(Invalid filters: every condition inside "$and", "$or", "$nor" or "$not" must be an object.)"},
  };
  // Each refused filter is tried with no items, with an item lacking the fields and with one
  // holding them, so the refusal cannot depend on reaching a matching item.
  for (const auto& [filter, message] : cases) {
    for (const std::vector<std::string>& documents :
         {std::vector<std::string>{}, std::vector<std::string>{"{}"}, std::vector<std::string>{R"({"f": 5, "x": "a"})"}}) {
      testing::CapturedLog log;
      ExpectError<std::invalid_argument>(filter, documents, message);
    }
  }
}

TEST(PostFilterEvaluationTest, RegexUsesALinearTimeEngine) {
  testing::CapturedLog log;
  // Back-references and look-around need backtracking: they are refused like a bad pattern.
  for (const std::string pattern : {R"((a)\\1)", "a(?=b)"}) {
    // In the first pattern the doubled backslash is a JSON escape, so the engine is given (a)\1.
    EXPECT_THROW(Kept(R"({"x": {"$regex": ")" + pattern + R"("}})", {R"({"x": "aa"})"}),
                 std::invalid_argument)
        << pattern;
  }
  // A backtracking engine needs exponential time (or overflows its stack) on these subjects.
  const std::string subject(100000, 'a');
  // With "!" after the run of a's, the $ fails at every split of (a+)+, which is where a
  // backtracking engine tries exponentially many splits; the linear engine must return no item.
  EXPECT_TRUE(Kept(R"({"x": {"$regex": "(a+)+$"}})", {R"({"x": ")" + subject + "!\"}"}).empty());
  // Without the "!" the same pattern matches, so the empty result above comes from evaluation, not
  // from a refused pattern.
  EXPECT_EQ(Kept(R"({"x": {"$regex": "(a+)+$"}})", {R"({"x": ")" + subject + "\"}"}).size(), 1u);
}

}  // namespace
}  // namespace ombrix::internal
