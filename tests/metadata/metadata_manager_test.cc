/*
 * Tests MetadataManager: each text given to its constructor becomes one JSON document at the same
 * position. Text that fails to parse becomes a discarded value, and a warning reports it without
 * its content. GetNestedField walks dotted paths through objects only, and AddNestedField writes
 * one value into every document in order.
 */
#include "metadata/metadata_manager.h"

#include <gtest/gtest.h>

#include "metadata/captured_log.h"

namespace ombrix::internal {
namespace {

using nlohmann::json;

TEST(MetadataManagerTest, EveryTextBecomesOneDocument) {
  // An empty text becomes an empty object, not a discarded value, and non-object documents such as
  // null, an array or a number yield null for any path.
  const MetadataManager manager({"null", "[1,2]", "5", "", R"({"a": 1})"});
  const auto& documents = manager.GetMetadatas();
  ASSERT_EQ(documents.size(), 5u);
  EXPECT_EQ(documents[0], json(nullptr));
  EXPECT_EQ(documents[1], json::parse("[1,2]"));
  EXPECT_EQ(documents[3], json::object());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(manager.GetNestedField(documents[i], "a").is_null());
  }
}

TEST(MetadataManagerTest, BadTextsAreWarnedAboutWithoutTheirContent) {
  testing::CapturedLog log;
  // Position 1 is blank, 2 has a trailing comma, 3 holds two documents in a row and 4 a number
  // beyond the double range; each must come out discarded.
  const MetadataManager manager({R"({"ok": 1})", " ", R"({"secret": "s3cr3t",})",
                                 R"({"a": 1} {"b": 2})", R"({"big": 1e999})"});
  const auto& documents = manager.GetMetadatas();
  ASSERT_EQ(documents.size(), 5u);
  EXPECT_FALSE(documents[0].is_discarded());
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_TRUE(documents[i].is_discarded()) << i;
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("[WARNING] Invalid JSON string provided: parse error 101 at byte 2 (item at "
                      "position 1); the item matches no filter\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("number out of range (error 406) (item at position 4)"), std::string::npos) << text;
  // Warnings name only the error and the position, so neither the value inside the bad text nor
  // the out-of-range number may reach the log.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("1e999"), std::string::npos);
}

TEST(MetadataManagerTest, DocumentsNestedTooDeeplyMatchNothing) {
  testing::CapturedLog log;
  // The brackets form one well-formed array nested far past the depth limit the warning names.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  const MetadataManager manager({R"({"a": )" + deep + "}"});
  EXPECT_TRUE(manager.GetMetadatas()[0].is_discarded());
  EXPECT_NE(log.Text().find("nested deeper than 64 levels (item at position 0)"), std::string::npos);
}

struct PathCase {
  std::string document;
  std::string path;
  json expected;
};

// Paths split on every dot, so an empty segment is an empty key ("a..b" reaches {"": ...}) and a
// key that itself holds a dot is never reached; an array or null stops the walk with null.
TEST(MetadataManagerTest, NestedFieldsFollowObjectsOnly) {
  const MetadataManager manager(std::vector<std::string>{});
  const std::vector<PathCase> cases = {
      {R"({"a": {"b": 1}})", "a.b", 1},
      {R"({"a": {"b": 1}})", "a", json::parse(R"({"b": 1})")},
      {R"({"a": {"b": 1}})", "a.c", nullptr},
      {R"({"a": {"b": 1}})", "a.b.c", nullptr},
      {R"({"a": {"b": 1}})", "b", nullptr},
      {R"({"a": {"b": 1}})", "a.", nullptr},
      {R"({"a": {"": {"b": 2}}})", "a..b", 2},
      {R"({"": 3})", "", 3},
      {R"({"a.b": 1})", "a.b", nullptr},
      {R"({"a": null})", "a", nullptr},
      {R"({"a": [{"b": 1}]})", "a.b", nullptr},
      {R"([{"a": 1}])", "a", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager.GetNestedField(json::parse(c.document), c.path), c.expected)
        << c.document << " " << c.path;
  }
}

TEST(MetadataManagerTest, AddNestedFieldWritesEveryDocument) {
  // Replace mode turns the scalar at x into an object, and the empty text, read as an empty
  // object, gains the same path.
  MetadataManager replace({R"({"x": 5})", ""});
  replace.AddNestedField("x.y", 1, false);
  EXPECT_EQ(replace.GetMetadatas()[0], json::parse(R"({"x": {"y": 1}})"));
  EXPECT_EQ(replace.GetMetadatas()[1], json::parse(R"({"x": {"y": 1}})"));

  MetadataManager append({R"({"t": [1]})", R"({"t": 1})", "null"});
  // Append mode pushes the array as one element onto an existing array, and replaces a scalar or a
  // missing field (in the null document too) with a one-element array.
  append.AddNestedField("t", json::array({2}), true);
  EXPECT_EQ(append.GetMetadatas()[0], json::parse("{\"t\": [1, [2]]}"));
  EXPECT_EQ(append.GetMetadatas()[1], json::parse("{\"t\": [[2]]}"));
  EXPECT_EQ(append.GetMetadatas()[2], json::parse("{\"t\": [[2]]}"));

  MetadataManager scalar({R"({"t": 1})", "5", R"({"t": 1})"});
  // Documents are written in order without rollback: the first already holds 2 when the number at
  // position 1 throws, and the third is left untouched.
  EXPECT_THROW(scalar.AddNestedField("t", 2, false), nlohmann::json::type_error);
  EXPECT_EQ(scalar.GetMetadatas()[0], json::parse(R"({"t": 2})"));
  EXPECT_EQ(scalar.GetMetadatas()[2], json::parse(R"({"t": 1})"));
}

}  // namespace
}  // namespace ombrix::internal
