#include "metadata/filter_operands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "metadata/captured_log.h"
#include "metadata/filter_language.h"
#include "metadata/value_comparison.h"

namespace ombrix::internal {
namespace {

using nlohmann::json;

std::string Refusal(const std::string& pattern) {
  try {
    FilterOperands().Compile(pattern);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "compiled";
}

// A pattern longer than the limit is refused before RE2 reads it; one within it whose program
// would outgrow the budget (a Unicode class of hundreds of ranges, case-folded, repeated) is
// refused by RE2 before it takes much time or memory. Neither message quotes the pattern.
TEST(FilterOperandsTest, PatternsBeyondTheLengthOrTheProgramBudgetAreRefused) {
  testing::CapturedLog log;
  std::string unicode_classes = "(?i)";
  while (unicode_classes.size() + 5 <= FilterOperands::kMaxPatternBytes) unicode_classes += "\\p{L}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(FilterOperands::kMaxPatternBytes, 'a'), "compiled"},
      {std::string(FilterOperands::kMaxPatternBytes + 1, 'a'),
       "Invalid regex pattern: pattern too large (longer than 1024 bytes) (the pattern is not shown)."},
      {"(?i)" + std::string(10 << 20, 'b'),
       "Invalid regex pattern: pattern too large (longer than 1024 bytes) (the pattern is not shown)."},
      {unicode_classes, "Invalid regex pattern: pattern too large (its compiled program exceeds 1 MiB) (the pattern "
                        "is not shown)."},
      {"(?i)\\p{L}{1000}", "Invalid regex pattern: pattern too large (its compiled program exceeds 1 MiB) (the "
                           "pattern is not shown)."},
      {"(?i)\\p{L}{30}", "compiled"},
  };
  for (const auto& [pattern, refusal] : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Refusal(pattern), refusal) << pattern.substr(0, 40);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << pattern.substr(0, 40);
  }
  EXPECT_EQ(log.Text().find("bbbb"), std::string::npos);
  EXPECT_EQ(log.Text().find("p{L}"), std::string::npos);
}

// Validating a filter into operands compiles its patterns there, so that evaluating it finds them.
TEST(FilterOperandsTest, ValidationCompilesIntoTheOperandsGiven) {
  FilterOperands operands;
  const json filter = ValidateAndParseJsonString(R"({"$or": [{"a": {"$regex": "^x"}}, {"b": {"$regex": "y$"}}]})",
                                                 &operands);
  operands.Prepare(filter);
  EXPECT_TRUE(operands.Search("^x", "xa"));
  EXPECT_FALSE(operands.Search("y$", "ya"));
  // A pattern no validation compiled is compiled for one search, and refused alike.
  EXPECT_TRUE(operands.Search("b+", "abbc"));
  testing::CapturedLog log;
  EXPECT_THROW(operands.Search("(", "("), std::invalid_argument);
}

// A grouped list answers membership as comparing every member does (ValuesEqual), for values of
// every kind: numbers of each kind against each other, booleans apart from numbers, null, arrays and
// objects compared whole, NaN equal to nothing.
TEST(FilterOperandsTest, GroupedListsAnswerAsComparingEveryMemberDoes) {
  const json values = json::parse(
      R"([0, 1, -1, 7, 7.0, 7.5, 9007199254740993, 9007199254740992.0, 18446744073709551615,
          -9223372036854775808, 1.8446744073709552e19, true, false, "7", "", "a", null, [7], [7.0, "a"], [],
          {"a": 7}, {"a": 7.0}, {}])");
  std::vector<json> lists = {json::array(), values};
  for (size_t start = 0; start < values.size(); start += 3) {
    json some = json::array();
    for (size_t i = start; i < values.size(); i += 4) some.push_back(values[i]);
    lists.push_back(some);
  }
  json tested = values;
  tested.push_back(std::nan(""));
  for (const json& list : lists) {
    json filter;
    filter["$and"][0]["f"]["$in"] = list;
    filter["$and"][1]["g"]["$nin"] = list;
    FilterOperands grouped;
    grouped.Prepare(filter);
    const FilterOperands compared;  // nothing prepared: every member compared in turn
    for (const json* operand : {&filter.at("$and").at(0).at("f").at("$in"), &filter.at("$and").at(1).at("g").at("$nin")}) {
      for (const json& value : tested) {
        const bool expected = std::any_of(list.begin(), list.end(), [&](const json& m) { return ValuesEqual(m, value); });
        EXPECT_EQ(compared.IsMemberOf(value, *operand), expected) << value << " in " << list;
        EXPECT_EQ(grouped.IsMemberOf(value, *operand), expected) << value << " in " << list;
      }
    }
  }
}

}  // namespace
}  // namespace ombrix::internal
