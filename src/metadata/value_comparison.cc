/*
 * Compares JSON numbers by their exact values across signed, unsigned and double kinds. Integers
 * are widened to a 128-bit type, and each double is split into its whole part and its fraction.
 * ValuesEqual recurses through arrays and objects, using this numeric comparison for their
 * numbers.
 */
#include "metadata/value_comparison.h"

#include <algorithm>
#include <cmath>

namespace ombrix::internal {

namespace {

WideInteger IntegerOf(const nlohmann::json& number) {
  if (number.is_number_unsigned()) return number.get<uint64_t>();
  return number.get<int64_t>();
}

std::partial_ordering CompareIntegerWithDouble(WideInteger integer, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  // A double at or above 2^64 exceeds every integer kind, and one below -2^63 is below all of
  // them; for example, 1e20 is greater than the largest unsigned value.
  if (d >= 0x1p64) return std::partial_ordering::less;
  if (d < -0x1p63) return std::partial_ordering::greater;
  const double whole = std::trunc(d);  // exact, and within the range of WideInteger
  const WideInteger whole_integer = static_cast<WideInteger>(whole);
  if (integer != whole_integer) return integer <=> whole_integer;
  // The whole parts are equal, so the fraction's sign decides: 3 against 3.5 gives 0 <=> 0.5,
  // which is less, and -3 against -3.5 gives 0 <=> -0.5, which is greater.
  return 0.0 <=> (d - whole);  // the fraction of d decides; d - whole is exact
}

}  // namespace

std::partial_ordering CompareNumbers(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  if (a_float && b_float) return a.get<double>() <=> b.get<double>();
  if (!a_float && !b_float) return IntegerOf(a) <=> IntegerOf(b);
  if (b_float) return CompareIntegerWithDouble(IntegerOf(a), b.get<double>());
  // The double is on the left here, so comparing 0 against the integer-first result reverses that
  // order.
  return 0 <=> CompareIntegerWithDouble(IntegerOf(b), a.get<double>());
}

std::optional<WideInteger> ExactInteger(const nlohmann::json& number) {
  if (!number.is_number_float()) return IntegerOf(number);
  const double d = number.get<double>();
  if (!(d >= -0x1p63 && d < 0x1p64) || std::trunc(d) != d) return std::nullopt;  // NaN fails the first
  return static_cast<WideInteger>(d);
}

bool ValuesEqual(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return CompareNumbers(a, b) == 0;
  if (a.is_array() && b.is_array()) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), ValuesEqual);
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // Members are compared pairwise in iteration order, which is sorted key order for the
    // library's default object type, so equal sets of keys line up.
    for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other) {
      if (it.key() != other.key() || !ValuesEqual(it.value(), other.value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace ombrix::internal
