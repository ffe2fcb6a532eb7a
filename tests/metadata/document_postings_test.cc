#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "metadata/document_columns.h"
#include "metadata/filter_language.h"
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

TEST(DocumentPostingsTest, OtherFiltersAreLeftToTheDocuments) {
  const std::vector<std::string> filters = {
      R"({"n": {"$ne": 7}})", R"({"n": {"$gt": 7}})", R"({"n": {"$nin": [7]}})", R"({"n": {"$exists": true}})",
      R"({"$and": [{"n": {"$eq": 7, "$ne": 8}}]})", R"({"x": {"y": 1}})", R"({"x.y": 1})", R"({"absent": 1})",
      R"({"$and": [{"n": 7}, {"s": {"$regex": "a"}}]})", R"({"$or": [{"n": 7}, {"x.y": 1}]})",
      R"({"$not": {"n": 7}})", R"({"$nor": [{"n": 7}]})", R"({"$and": []})", R"({"$and": [{}]})",
  };
  const DocumentColumns columns = Columns();
  for (const std::string& text : filters) {
    EXPECT_FALSE(columns.EntriesMatching(ValidateAndParseJsonString(text)).has_value()) << text;
  }
}

}  // namespace
}  // namespace ombrix::internal
