#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "metadata/document_columns.h"
#include "metadata/filter_language.h"
#include "metadata/filter_operands.h"
#include "metadata/metadata_manager.h"

namespace ombrix::internal {
namespace {

using ombrix_encrypted_index::Items;

// Documents whose "n" is a scalar everywhere it is held (a column), with integers at the edges of
// both 64-bit kinds, doubles equal to them or not, a negative zero, a boolean and a number's text;
// "s" a string column; and documents that lack both, are no objects or are no JSON.
const std::vector<std::string> kTexts = {
    R"({"n": 18446744073709551615, "s": "a"})", R"({"n": -1, "s": "b"})", R"({"n": 9007199254740993})",
    R"({"n": 9007199254740992.0, "s": "a"})", R"({"n": 9007199254740992})", R"({"n": 7, "s": ""})",
    R"({"n": 7.0, "s": "a"})", R"({"n": 7.5})", R"({"n": 1e300, "s": "b"})", R"({"n": -0.0})",
    R"({"n": 0, "s": "a"})", R"({"n": true})", R"({"n": 1, "s": "a"})", R"({"n": "7"})", R"({"n": null, "s": "a"})",
    R"({"s": "b"})", "", "[1]", "{bad", R"({"n": false, "x": {"y": 1}})", R"({"n": 9223372036854775808})",
    R"({"n": -9223372036854775808, "s": "b"})", R"({"n": 9223372036854775807.0})",
};

DocumentColumns Columns() {
  std::vector<Items> entries;
  for (const std::string& text : kTexts) entries.push_back({"id" + std::to_string(entries.size()), {}, text});
  return DocumentColumns(entries);
}

TEST(DocumentPostingsTest, EqualitiesOnColumnsFindWhatTheDocumentFilterKeeps) {
  const std::vector<std::string> filters = {
      R"({"n": 18446744073709551615})", R"({"n": -1})", R"({"n": 9007199254740993})",
      R"({"n": 9007199254740992.0})", R"({"n": 9007199254740992})", R"({"n": 7})", R"({"n": 7.0})",
      R"({"n": 7.5})", R"({"n": 1e300})", R"({"n": 0})", R"({"n": -0.0})", R"({"n": true})", R"({"n": false})",
      R"({"n": 1})", R"({"n": "7"})", R"({"n": 9223372036854775808})", R"({"n": 9223372036854775808.0})",
      R"({"n": -9223372036854775808.0})", R"({"n": 12345})", R"({"n": {"$eq": [7]}})", R"({"n": {"$eq": {"a": 7}}})",
      R"({"s": ""})", R"({"s": "a"})", R"({"n": {"$in": [7, "7", true, null, [1], 1e300, -1.0]}})",
      R"({"n": {"$in": []}})", R"({"$and": [{"n": {"$eq": 7, "$in": [7.0, 7.5]}}]})", R"({"$and": [{"n": 7}, {"s": "a"}]})",
      R"({"$or": [{"n": -1}, {"s": "a"}, {"n": {"$in": [0, 1]}}]})",
      R"({"$and": [{"s": "a", "n": {"$in": [0, 7, 18446744073709551615]}}, {"$or": [{"n": 0}, {"s": "a"}]}]})",
  };
  const DocumentColumns columns = Columns();
  const MetadataManager documents(kTexts);
  for (const std::string& text : filters) {
    const nlohmann::json filter = ValidateAndParseJsonString(text);
    const std::optional<std::vector<uint32_t>> found = columns.EntriesMatching(filter);
    ASSERT_TRUE(found.has_value()) << text;
    EXPECT_EQ(*found, documents.EvaluateFilter<true>(filter, true)) << text;
  }
}

// Bounds one-sided and two-sided (in one condition, or given apart in one "$and") at and beyond the
// edges of both 64-bit kinds, between integers and doubles that round to them, on negative zero,
// with operands that are no numbers, and long "$in" lists: with the lists grouped by the filter's
// operands and without.
TEST(DocumentPostingsTest, BoundsAndListsOnColumnsFindWhatTheDocumentFilterKeeps) {
  std::vector<std::string> filters;
  for (const char* op : {"$gt", "$gte", "$lt", "$lte"}) {
    for (const char* bound : {"18446744073709551615", "18446744073709551614", "9223372036854775808",
                              "9223372036854775807", "9223372036854775807.0", "9007199254740992",
                              "9007199254740992.0", "9007199254740993", "-9223372036854775808",
                              "-9223372036854775808.0", "18446744073709551616.0", "-1", "0", "-0.0", "7", "7.0",
                              "7.5", "1e300", "-1e300", "\"7\"", "true", "[7]"}) {
      filters.push_back(std::string(R"({"n": {")") + op + R"(": )" + bound + "}}");
    }
  }
  for (const std::string& text : std::vector<std::string>{
           R"({"$and": [{"n": {"$gte": 7}}, {"n": {"$lt": 9007199254740993}}]})",
           R"({"$and": [{"n": {"$gt": -1}}, {"n": {"$lte": 7.0}}, {"n": {"$gte": -0.0}}]})",
           R"({"$and": [{"n": {"$gt": 7}}, {"n": {"$lt": 7}}]})", R"({"$and": [{"n": {"$gte": 7, "$lte": 7}}]})",
           R"({"$and": [{"n": {"$gt": 7, "$gte": 7.0, "$lte": 18446744073709551615}}]})",
           R"({"$and": [{"n": {"$gt": 9007199254740992}}, {"n": {"$gt": 9007199254740992.0}}]})",
           R"({"$and": [{"n": {"$gte": 0}}, {"s": "a"}, {"n": {"$lt": 9223372036854775808}}]})",
           R"({"$and": [{"n": {"$in": [7, 1, -1, 1e300, 18446744073709551615]}}, {"n": {"$lt": 8}}]})",
           R"({"$or": [{"n": {"$eq": 7.0, "$gt": 6.5}}]})", R"({"$or": [{"n": {"$lt": 0}}, {"n": {"$gt": 1e299}}]})",
           R"({"n": {"$in": [-9223372036854775808.0, 9223372036854775807.0, 9223372036854775808, false, "7"]}})",
           R"({"s": {"$gte": "a"}})", R"({"s": {"$in": ["a", "", "c", 1]}})"}) {
    filters.push_back(text);
  }
  // Lists longer than the column's values: spread wide, and close together (marked in a bitmap
  // when grouped), also across 2^63.
  std::string wide = R"({"n": {"$in": [18446744073709551615, 9223372036854775807.0)";
  std::string close = R"({"n": {"$in": [9223372036854775806, 9223372036854775807, 9223372036854775808]}})";
  std::string near_zero = R"({"n": {"$in": [7.0)";
  for (int n = -40; n <= 40; ++n) {
    wide += ", " + std::to_string(n);
    near_zero += ", " + std::to_string(n);
  }
  filters.insert(filters.end(), {wide + "]}}", near_zero + "]}}", close});
  const DocumentColumns columns = Columns();
  const MetadataManager documents(kTexts);
  for (const std::string& text : filters) {
    const nlohmann::json filter = ValidateAndParseJsonString(text);
    const std::vector<uint32_t> expected = documents.EvaluateFilter<true>(filter, true);
    FilterOperands operands;
    operands.Prepare(filter);
    for (const FilterOperands* grouped : std::vector<const FilterOperands*>{nullptr, &operands}) {
      const std::optional<std::vector<uint32_t>> found = columns.EntriesMatching(filter, grouped);
      ASSERT_TRUE(found.has_value()) << text;
      EXPECT_EQ(*found, expected) << text << (grouped ? " with grouped lists" : "");
    }
  }
  // NaN, which no JSON text holds, bounds nothing.
  for (const char* op : {"$gt", "$lte"}) {
    const nlohmann::json filter = {{"n", {{op, std::nan("")}}}};
    EXPECT_EQ(columns.EntriesMatching(filter), std::optional<std::vector<uint32_t>>(std::vector<uint32_t>{})) << op;
  }
}

// A column whose numbers are all floats (beside strings, nulls and absent fields) is searched by
// its floats where the bounds are floats too: equal floats at either edge, negative zero beside
// zero, a subnormal, and bounds that are integers (compared exactly, as everywhere else).
TEST(DocumentPostingsTest, BoundsOnAColumnOfFloatsFindWhatTheDocumentFilterKeeps) {
  const std::vector<std::string> texts = {
      R"({"f": 0.5})",  R"({"f": -0.0})", R"({"f": 0.0})",  R"({"f": 0.5})",     R"({"f": 1e300})",
      R"({"f": -1.5})", R"({"f": "x"})",  R"({"f": null})", R"({"g": 1})",       R"({"f": 2.25})",
      R"({"f": 5e-324})", R"({"f": 2.0})", R"({"f": 0.49999999999999994})", R"({"f": 9007199254740993.0})"};
  std::vector<Items> entries;
  for (const std::string& text : texts) entries.push_back({"id" + std::to_string(entries.size()), {}, text});
  const DocumentColumns columns(entries);
  const MetadataManager documents(texts);
  std::vector<std::string> filters;
  const std::vector<std::string> bounds = {"0.5", "0.0", "-0.0", "5e-324", "0.49999999999999994", "1e300",
                                           "-1e300", "2", "0", "9007199254740993", "2.0"};
  for (const char* op : {"$gt", "$gte", "$lt", "$lte"}) {
    for (const std::string& bound : bounds) filters.push_back(std::string(R"({"f": {")") + op + R"(": )" + bound + "}}");
  }
  for (const std::string& low : bounds) {
    for (const std::string& high : {"0.5", "2.25", "0", "-0.0"}) {
      filters.push_back(R"({"$and": [{"f": {"$gte": )" + low + R"(}}, {"f": {"$lt": )" + high + "}}]}");
      filters.push_back(R"({"$and": [{"f": {"$gt": )" + low + R"(, "$lte": )" + high + "}}]}");
    }
  }
  for (const std::string& text : filters) {
    const nlohmann::json filter = ValidateAndParseJsonString(text);
    const std::optional<std::vector<uint32_t>> found = columns.EntriesMatching(filter);
    ASSERT_TRUE(found.has_value()) << text;
    EXPECT_EQ(*found, documents.EvaluateFilter<true>(filter, true)) << text;
  }
}

TEST(DocumentPostingsTest, OtherFiltersAreLeftToTheDocuments) {
  const std::vector<std::string> filters = {
      R"({"n": {"$ne": 7}})", R"({"$and": [{"n": {"$gt": 7, "$ne": 8}}]})", R"({"n": {"$nin": [7]}})", R"({"n": {"$exists": true}})",
      R"({"$and": [{"n": {"$eq": 7, "$ne": 8}}]})", R"({"x": {"y": 1}})", R"({"x.y": 1})", R"({"absent": 1})",
      R"({"$and": [{"n": 7}, {"s": {"$regex": "a"}}]})", R"({"$or": [{"n": 7}, {"x.y": 1}]})",
      R"({"$not": {"n": 7}})", R"({"$nor": [{"n": 7}]})", R"({"$and": []})", R"({"$and": [{}]})",
      R"({"$and": [{"n": {"$gt": 7}}, {"x.y": {"$lt": 2}}]})", R"({"$and": [{"n": {"$gt": 7}}, {"n": {"$ne": 9}}]})",
  };
  const DocumentColumns columns = Columns();
  for (const std::string& text : filters) {
    EXPECT_FALSE(columns.EntriesMatching(ValidateAndParseJsonString(text)).has_value()) << text;
  }
}

}  // namespace
}  // namespace ombrix::internal
