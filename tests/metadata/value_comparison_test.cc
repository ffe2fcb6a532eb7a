/*
 * Tests that CompareNumbers orders JSON numbers by exact value across unsigned, signed and
 * floating forms, where converting both sides to double or casting between integer kinds would
 * give wrong answers. It also tests that ValuesEqual applies the same number rule inside arrays
 * and objects while keeping value kinds apart.
 */
#include "metadata/value_comparison.h"

#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <limits>
#include <vector>

namespace ombrix::internal {
namespace {

using nlohmann::json;

struct OrderCase {
  json a;
  json b;
  // Expected order of a against b, unordered where either side is NaN.
  std::partial_ordering order;
};

TEST(ValueComparisonTest, NumbersCompareAsTheirExactValues) {
  const json max_unsigned = json::parse("18446744073709551615");
  const json min_signed = json::parse("-9223372036854775808");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const auto less = std::partial_ordering::less;
  const auto equivalent = std::partial_ordering::equivalent;
  const auto greater = std::partial_ordering::greater;
  // 2^53 + 1 rounds to the double 2^53, and 2^63 - 1 rounds to 2^63, so comparing as doubles would
  // call both pairs equivalent where the exact order is greater and less. Likewise, -1 cast to
  // unsigned would equal 2^64 - 1.
  const std::vector<OrderCase> cases = {
      {max_unsigned, -1, greater},
      {json::parse("9223372036854775808"), min_signed, greater},
      {json::parse("9223372036854775807"), json::parse("9223372036854775808"), less},
      {json::parse("9007199254740993"), 9007199254740992.0, greater},
      {json::parse("9007199254740993"), 9007199254740994.0, less},
      {json::parse("9223372036854775807"), 9223372036854775808.0, less},
      {json::parse("9223372036854775808"), 9223372036854775808.0, equivalent},
      {max_unsigned, 18446744073709551616.0, less},
      {min_signed, -9223372036854775808.0, equivalent},
      {min_signed, -9223372036854777856.0, greater},  // the double below -2^63
      {0, -0.0, equivalent},
      {0, -0.5, greater},
      {-1, -0.5, less},
      {2, 2.5, less},
      {-3, -2.5, less},
      {1.5, 1.25, greater},
      {max_unsigned, infinity, less},
      {min_signed, -infinity, greater},
      {5, nan, std::partial_ordering::unordered},
      {nan, 5.0, std::partial_ordering::unordered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareNumbers(c.a, c.b), c.order) << c.a << " " << c.b;
    // The reversed operands give the reversed order.
    EXPECT_EQ(CompareNumbers(c.b, c.a), 0 <=> c.order) << c.b << " " << c.a;
  }
}

// Integer and float forms of one value are equal at any depth, but the boolean true and the string
// "1" differ from 1. Key names and array lengths must match too.
TEST(ValueComparisonTest, EqualityLooksIntoArraysAndObjects) {
  EXPECT_TRUE(ValuesEqual(json::parse(R"([1, {"a": 2.0}])"), json::parse(R"([1.0, {"a": 2}])")));
  EXPECT_FALSE(ValuesEqual(json::parse("[18446744073709551615]"), json::parse("[-1]")));
  EXPECT_FALSE(ValuesEqual(json::parse(R"({"a": 18446744073709551615})"), json::parse(R"({"a": -1})")));
  EXPECT_FALSE(ValuesEqual(json::parse(R"({"a": 1})"), json::parse(R"({"b": 1})")));
  EXPECT_FALSE(ValuesEqual(json::parse("[1]"), json::parse("[1, 1]")));
  EXPECT_FALSE(ValuesEqual(json(1), json(true)));
  EXPECT_FALSE(ValuesEqual(json(1), json("1")));
  EXPECT_TRUE(ValuesEqual(json("a"), json("a")));
  EXPECT_TRUE(ValuesEqual(json(nullptr), json(nullptr)));
}

}  // namespace
}  // namespace ombrix::internal
