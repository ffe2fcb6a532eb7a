// The rows of one column of scalar metadata values grouped by value (posting lists), so that an
// equality on the column finds its rows without reading every value. Values are grouped as
// ValuesEqual compares them: numbers by their exact values whatever their kind (7, 7.0 and an
// unsigned 7 share a list), strings by their bytes, booleans apart from numbers; null (an absent
// field), NaN and structured values are in no list. Built once from a column that must outlive it
// (string lists refer to the column's texts), never changed; safe to read from any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata/value_comparison.h"

namespace ombrix::internal {

class ValuePostings {
 public:
  using Rows = std::vector<uint32_t>;

  // With `marked`, integers that lie close together (a span of at most 64 per integer) are also
  // marked in a bitmap over their span, so that RowsEqualToAnyOf of another grouping tests each of
  // its integers with one bit: for the grouping of a list that many clusters are matched against.
  explicit ValuePostings(const std::vector<nlohmann::json>& column, bool marked = false);

  // The ascending rows whose value equals `operand`: none for an operand that is null, NaN or
  // structured, which equals no scalar value.
  std::span<const uint32_t> RowsEqualTo(const nlohmann::json& operand) const;

  // The rows whose value equals a value that `values` groups (in no set order, each once): the
  // integers tested against the marks of `values`, or met in one galloping walk of both sorted
  // key arrays; the other values looked up one by one from the smaller of the two groupings.
  Rows RowsEqualToAnyOf(const ValuePostings& values) const;

 private:
  // Whether `key` is marked in integer_marks_.
  bool Marked(WideInteger key) const;
  // The ascending rows of the i-th of integer_keys_.
  std::span<const uint32_t> IntegerRows(size_t i) const;
  // Appends to `rows` the rows of every integer that `values` also holds.
  void AppendRowsOfSharedIntegers(const ValuePostings& values, Rows& rows) const;

  // The numbers with an ExactInteger, ascending and distinct, read by binary search (a grouping of
  // a long "$in" list is built once per query, and searched for many values of each cluster): the
  // rows of integer_keys_[i] are integer_rows_[integer_starts_[i] .. integer_starts_[i + 1]).
  std::vector<WideInteger> integer_keys_;
  std::vector<uint32_t> integer_starts_;
  std::vector<uint32_t> integer_rows_;
  std::vector<uint64_t> integer_marks_;  // bit k: whether integer_keys_.front() + k is held; empty when not marked
  std::unordered_map<double, Rows> other_numbers_;  // the other numbers but NaN
  std::unordered_map<std::string_view, Rows> strings_;
  Rows booleans_[2];  // false, true
};

}  // namespace ombrix::internal
