// The nesting guards of json_document.h: the text scan agrees with the document walk.
#include "metadata/json_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::internal {
namespace {

std::string Nested(const std::string& open, const std::string& inner, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonDocumentTest, TextScanAgreesWithTheDocumentWalk) {
  const std::vector<std::string> texts = {
      "",
      "5",
      R"("text")",
      "{}",
      "[]",
      R"({"a": 1})",
      Nested(R"({"n": )", "1", "}", 64),
      Nested(R"({"n": )", "1", "}", 65),
      Nested(R"({"n": )", "{}", "}", 63),
      Nested(R"({"n": )", "{}", "}", 64),
      Nested("[", "", "]", 64),
      Nested("[", "", "]", 65),
      Nested(R"({"l": [)", "1", "]}", 32),
      Nested(R"({"l": [)", "{}", "]}", 32),
      // Brackets inside strings, escaped quotes and backslashes before a closing quote.
      R"({"s": ")" + std::string(200, '[') + R"("})",
      R"({"s": "\"[[[[", "t": "\\"})",
      R"({"s": "\\\"{{{{\\"})",
      R"({"a": [1, {"b": [2, {"c": "}]"}]}], "d": {}})",
      // Siblings do not add up: depth is the deepest path.
      "[" + Nested("[", "", "]", 40) + "," + Nested("[", "", "]", 40) + "]",
  };
  for (const std::string& text : texts) {
    const bool walked = !text.empty() && IsNestedDeeperThan(nlohmann::json::parse(text), kMaxNestingDepth);
    EXPECT_EQ(TextNestedDeeperThan(text, kMaxNestingDepth), walked) << text.substr(0, 80);
  }
  EXPECT_TRUE(TextNestedDeeperThan(Nested("[", "", "]", 100000), kMaxNestingDepth));
  EXPECT_FALSE(TextNestedDeeperThan("{}", 1));
  EXPECT_TRUE(TextNestedDeeperThan("[{}]", 1));
}

}  // namespace
}  // namespace ombrix::internal
