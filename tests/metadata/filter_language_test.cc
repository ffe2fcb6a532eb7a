/*
 * Checks how filter texts are validated: accepted texts come back as a canonical document in which
 * a bare field value becomes an "$eq" condition, rejected filters throw std::invalid_argument with
 * a message that is also logged at ERROR, and malformed JSON throws with the parser's text and
 * logs nothing. It also covers ValidateSingleTopLevelFilter on a built document, the nesting limit
 * and GetUniqueMetadataKeys. Each CapturedLog swaps the global logger in its constructor, so it
 * must exist before the call whose log is read.
 */
#include "metadata/filter_language.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "metadata/captured_log.h"

namespace ombrix::internal {
namespace {

using nlohmann::json;

// dump() writes compact JSON, and nlohmann's default object keeps keys sorted, which is why the
// last accepted case comes back as "$exists", "$regex", "$type" whatever order it was written in.
struct AcceptedCase {
  std::string text;
  std::string canonical;  // compact JSON of the returned document
};

// Only objects are refused at the top: empty text, "null" and "[]" pass unchanged. A bare object
// value is wrapped whole, while the object given to an explicit "$eq" has its own fields wrapped,
// so "city" gains an "$eq" only in the second address case.
TEST(FilterLanguageTest, AcceptedTextsGiveTheirCanonicalDocument) {
  const std::vector<AcceptedCase> cases = {
      {"", "{}"},
      {"null", "null"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"age": 30})", R"({"age":{"$eq":30}})"},
      {R"({"tags": ["a", "b"]})", R"({"tags":{"$eq":["a","b"]}})"},
      {R"({"address": {"city": "x"}})", R"({"address":{"$eq":{"city":"x"}}})"},
      {R"({"address": {"$eq": {"city": "x"}}})", R"({"address":{"$eq":{"city":{"$eq":"x"}}}})"},
      {R"({"$or": [{"a": 1}, {"b": {"$lt": 2}}]})", R"({"$or":[{"a":{"$eq":1}},{"b":{"$lt":2}}]})"},
      {R"({"$and": [{"a": 1}, {"b": 2}]})", R"({"$and":[{"a":{"$eq":1}},{"b":{"$eq":2}}]})"},
      {R"({"$or": []})", R"({"$or":[]})"},
      {R"({"tags": {"$in": []}})", R"({"tags":{"$in":[]}})"},
      // A value compared by "$eq" is not a filter: an "$in" inside it is not examined.
      {R"({"loc": {"$eq": {"$in": 1}}})", R"({"loc":{"$eq":{"$in":1}}})"},
      {R"({"n": {"$eq": 0}})", R"({"n":{"$eq":0}})"},
      {R"({"s": {"$eq": ""}})", R"({"s":{"$eq":""}})"},
      {R"({"b": {"$eq": false}})", R"({"b":{"$eq":false}})"},
      // An empty key is a field name.
      {R"({"": 1})", R"({"":{"$eq":1}})"},
      // Below the top level a field may have several conditions, all of which must hold.
      {R"({"$and": [{"x": {"$gt": 1, "$lt": 5}}]})", R"({"$and":[{"x":{"$gt":1,"$lt":5}}]})"},
      {R"({"$not": {"x": {"$exists": false, "$type": "string", "$regex": "^a"}}})",
       R"({"$not":{"x":{"$exists":false,"$regex":"^a","$type":"string"}}})"},
  };
  // Comparing the dumped text checks the key order and number form as well as the structure.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateAndParseJsonString(c.text).dump(), c.canonical) << c.text;
  }
}

// The message is both the exception's what() and the text expected in the captured log.
struct RejectedCase {
  std::string text;
  std::string message;
};

// Which check fires first decides the message: {"f": {"$gt": 1, "x": 2}} at the top fails the
// one-condition rule, but inside "$and", where several conditions are allowed, the same condition
// fails on the unknown key "x".
TEST(FilterLanguageTest, RejectedTextsGiveTheExactMessageLoggedAtError) {
  const std::vector<RejectedCase> cases = {
      {"[1]", "The filters argument must be a JSON object."},
      {R"("text")", "The filters argument must be a JSON object."},
      {"5", "The filters argument must be a JSON object."},
      {"true", "The filters argument must be a JSON object."},
      {R"({"a": 1, "b": 2})", "The filters argument must contain exactly one top-level filter."},
      {R"({"$eq": 5})", "The top-level filter must be one of: $and, $or, $nor, $not."},
      {R"({"age": {"$gt": 1, "$lt": 5}})",
       "A single field can only have one condition. Found multiple conditions for one field."},
      {R"({"f": {"$gt": 1, "x": 2}})",
       "A single field can only have one condition. Found multiple conditions for one field."},
      {R"({"age": {"$foo": 1}})",
       "Unsupported operator: a key that is not one of $eq, $ne, $gt, $gte, $lt, $lte, $exists, $regex, $in, $nin, "
       "$type"},
      {R"({"age": null})",
       "Invalid query: Operator `$eq` cannot have an empty object or null as a value."},
      {R"({"age": {}})",
       "Invalid query: Operator `$eq` cannot have an empty object or null as a value."},
      {R"({"age": {"$in": null}})",
       "Invalid query: Operator `$in` cannot have an empty object or null as a value."},
      // "$in" takes a list wherever it stands, as the summaries of a trained index need.
      {R"({"color": {"$in": "red"}})", "$in/$nin requires an array"},
      {R"({"$or": [{"a": 1}, {"color": {"$in": 5}}]})", "$in/$nin requires an array"},
      {R"({"$not": {"color": {"$in": {"a": 1}}}})", "$in/$nin requires an array"},
      {R"({"color": {"$nin": "red"}})", "$in/$nin requires an array"},
      // Every level is validated, whatever items the filter will meet.
      {R"({"$and": 5})", R"(Invalid filters: "$and", "$or" and "$nor" take an array of conditions.)"},
      {R"({"$and": {"a": 1}})", R"(Invalid filters: "$and", "$or" and "$nor" take an array of conditions.)"},
      {R"({"$nor": {"a": 1}})", R"(Invalid filters: "$and", "$or" and "$nor" take an array of conditions.)"},
      {R"({"$not": "x"})", R"(Invalid filters: every condition inside "$and", "$or", "$nor" or "$not" must be an object.)"},
      {R"({"$or": [[{"a": 1}], {"b": 1}]})",
       R"(Invalid filters: every condition inside "$and", "$or", "$nor" or "$not" must be an object.)"},
      {R"({"$or": [null]})", R"(Invalid filters: every condition inside "$and", "$or", "$nor" or "$not" must be an object.)"},
      {R"({"$and": [{"age": {"$foo": 1}}]})", "Unsupported operator: a key that is not one of $eq, $ne, $gt, $gte, $lt, $lte, $exists, $regex, $in, $nin, $type"},
      {R"({"$and": [{"f": {"$gt": 1, "y": 2}}]})", "Unsupported operator: a key that is not one of $eq, $ne, $gt, $gte, $lt, $lte, $exists, $regex, $in, $nin, $type"},
      {R"({"$and": [{"f": {"$or": [{"g": 1}]}}]})", "Unsupported operator: $or"},
      {R"({"$and": [{"$foo": 1}]})", "Unsupported operator: a key that is not one of $eq, $ne, $gt, $gte, $lt, $lte, $exists, $regex, $in, $nin, $type"},
      {R"({"x": {"$exists": "yes"}})", "Invalid filters: an operator was given an operand of the wrong type ($exists takes true or false)"},
      {R"({"x": {"$regex": 5}})", "Invalid filters: an operator was given an operand of the wrong type ($regex takes a pattern text)"},
      {R"({"x": {"$type": "integer"}})", "Unsupported type in $type operator: use string, number, boolean, array or object."},
      {R"({"$or": [{"x": {"$type": 5}}]})", "Unsupported type in $type operator: use string, number, boolean, array or object."},
  };
  for (const auto& c : cases) {
    // A fresh log per case gives each case its own empty file, and its destructor restores the
    // previous logger and removes the file before the next case.
    testing::CapturedLog log;
    try {
      ValidateAndParseJsonString(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
    // The search includes the level tag and the trailing newline, so a message that is only the
    // start of a longer logged line does not pass.
    EXPECT_NE(log.Text().find("[ERROR] " + c.message + "\n"), std::string::npos) << log.Text();
  }
}

TEST(FilterLanguageTest, InvalidJsonIsReportedWithTheParserTextAndNotLogged) {
  // " " is whitespace, not empty text: only the empty string is read as {}, so this one reaches
  // the parser and fails.
  for (const std::string text : {" ", R"({"a": 1}x)", R"({"a": 1,})"}) {
    testing::CapturedLog log;
    try {
      ValidateAndParseJsonString(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      const std::string prefix = "Invalid JSON format for filters: [json.exception.parse_error.";
      // rfind with position 0 only looks for the prefix at the start, so this is a starts-with
      // test.
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
    // An empty file shows that the parse failure was thrown without being logged.
    EXPECT_EQ(log.Text(), "");
  }
}

// A number past the range of a double is the parser's out-of-range error, not a parse error:
// still bad input, refused in the same words (found by fuzzing).
TEST(FilterLanguageTest, NumbersBeyondTheDoubleRangeAreInvalidJson) {
  // 1e999 and 77e772 exceed the double range; only the shorter prefix is checked because this
  // error is not a parse_error.
  for (const std::string text : {R"({"price": {"$gt": 1e999}})", R"({"":77e772})"}) {
    try {
      ValidateAndParseJsonString(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON format for filters: ", 0), 0u)
          << e.what();
    }
  }
}

TEST(FilterLanguageTest, TopLevelCheckRejectsAnEmptyConditionGivenDirectly) {
  testing::CapturedLog log;
  // The log keeps the error line this refusal writes out of the real logger.
  EXPECT_THROW(ValidateSingleTopLevelFilter(json{{"age", json::object()}}), std::invalid_argument);
  // A false operand is still a valid "$exists" condition, so the check returns true.
  EXPECT_TRUE(ValidateSingleTopLevelFilter(json{{"age", {{"$exists", false}}}}));
}

// nested(31) is 31 * 2 + 2 = 64 levels, the most allowed; nested(32) is 66 and is refused.
TEST(FilterLanguageTest, FiltersNestedTooDeeplyAreRefused) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"$and": [)";
    text += R"({"a": 1})";
    for (int i = 0; i < depth; ++i) text += "]}";
    return text;
  };
  // Each "$and" level adds an object and an array; the innermost filter two more levels.
  EXPECT_NO_THROW(ValidateAndParseJsonString(nested(31)));
  // Created after the accepted case, so it captures only the errors of the refused ones.
  testing::CapturedLog log;
  EXPECT_THROW(ValidateAndParseJsonString(nested(32)), std::invalid_argument);
  try {
    // Text 200000 levels deep must still give the depth message rather than a parse error.
    ValidateAndParseJsonString(nested(100000));
    ADD_FAILURE() << "a filter 200000 levels deep was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "The filter is nested deeper than 64 levels.");
  }
}

// The expected keys are sorted and free of duplicates: "$or" lists "b" before "a", and "a" appears
// twice in the nested case.
struct KeysCase {
  std::string text;
  std::vector<std::string> keys;
};

// Keys are gathered under the top level, "$and" and "$or" at any depth, but not under "$not" or
// "$nor"; a dotted name stays whole and case is kept.
TEST(FilterLanguageTest, FieldNamesFollowTopLevelAndAndOrOnly) {
  const std::vector<KeysCase> cases = {
      {R"({"$or": [{"b": 1}, {"a": {"$gt": 2}}]})", {"a", "b"}},
      {R"({"$not": {"a": 1}})", {}},
      {R"({"$nor": [{"a": 1}]})", {}},
      {R"({"a.b": 1})", {"a.b"}},
      {R"({"$and": [{"a": 1}, {"$or": [{"a": 2}, {"c": 3}]}]})", {"a", "c"}},
      {R"({"B": 1})", {"B"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetUniqueMetadataKeys(ValidateAndParseJsonString(c.text)), c.keys) << c.text;
  }
}

}  // namespace
}  // namespace ombrix::internal
