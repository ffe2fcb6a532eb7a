#include "metadata/value_postings.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ombrix::internal {

namespace {

template <typename Map, typename Key>
std::span<const uint32_t> RowsOf(const Map& lists, const Key& key) {
  const auto found = lists.find(key);
  return found == lists.end() ? std::span<const uint32_t>() : std::span<const uint32_t>(found->second);
}

// Appends to `rows` the rows of every value of `mine` that `theirs` also holds, looking up the
// values of the smaller map in the larger.
template <typename Map>
void AppendRowsOfShared(const Map& mine, const Map& theirs, ValuePostings::Rows& rows) {
  if (mine.size() <= theirs.size()) {
    for (const auto& [value, held] : mine) {
      if (theirs.contains(value)) rows.insert(rows.end(), held.begin(), held.end());
    }
    return;
  }
  for (const auto& entry : theirs) {
    const auto found = mine.find(entry.first);
    if (found != mine.end()) rows.insert(rows.end(), found->second.begin(), found->second.end());
  }
}

// The first of the ascending [from, end) not below `key`, galloping from `from`: a cost in the
// logarithm of the distance moved, so that a walk through all the keys of a list costs about
// their number, and a walk through a few of them about a search each.
template <typename Iterator, typename Key>
Iterator GallopTo(Iterator from, Iterator end, const Key& key) {
  size_t step = 1;
  Iterator below = from;  // every key before it is below `key`
  while (end - below > static_cast<std::ptrdiff_t>(step) && below[step] < key) {
    below += step;
    step *= 2;
  }
  return std::lower_bound(below, end - below > static_cast<std::ptrdiff_t>(step) ? below + step : end, key);
}

}  // namespace

ValuePostings::ValuePostings(const std::vector<nlohmann::json>& column, bool marked) {
  std::vector<std::pair<WideInteger, uint32_t>> integers;
  for (uint32_t row = 0; row < column.size(); ++row) {
    const nlohmann::json& value = column[row];
    if (value.is_string()) {
      strings_[value.get_ref<const std::string&>()].push_back(row);
    } else if (value.is_boolean()) {
      booleans_[value.get<bool>() ? 1 : 0].push_back(row);
    } else if (!value.is_number()) {
      continue;  // null: an absent field
    } else if (const std::optional<WideInteger> integer = ExactInteger(value)) {
      integers.emplace_back(*integer, row);
    } else if (const double number = value.get<double>(); !std::isnan(number)) {
      other_numbers_[number].push_back(row);
    }
  }
  std::sort(integers.begin(), integers.end());  // by value, then row
  integer_rows_.reserve(integers.size());
  for (const auto& [integer, row] : integers) {
    if (integer_keys_.empty() || integer_keys_.back() != integer) {
      integer_keys_.push_back(integer);
      integer_starts_.push_back(static_cast<uint32_t>(integer_rows_.size()));
    }
    integer_rows_.push_back(row);
  }
  integer_starts_.push_back(static_cast<uint32_t>(integer_rows_.size()));
  if (!marked || integer_keys_.empty()) return;
  const WideInteger span = integer_keys_.back() - integer_keys_.front() + 1;
  if (span > WideInteger{64} * static_cast<WideInteger>(integer_keys_.size())) return;
  integer_marks_.assign(static_cast<size_t>((span + 63) / 64), 0);
  for (const WideInteger key : integer_keys_) {
    const auto bit = static_cast<uint64_t>(key - integer_keys_.front());
    integer_marks_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

bool ValuePostings::Marked(WideInteger key) const {
  const WideInteger bit = key - integer_keys_.front();
  if (bit < 0 || bit >= static_cast<WideInteger>(integer_marks_.size()) * 64) return false;
  const auto at = static_cast<uint64_t>(bit);
  return (integer_marks_[at / 64] >> (at % 64)) & 1;
}

std::span<const uint32_t> ValuePostings::IntegerRows(size_t i) const {
  return std::span<const uint32_t>(integer_rows_).subspan(integer_starts_[i], integer_starts_[i + 1] - integer_starts_[i]);
}

std::span<const uint32_t> ValuePostings::RowsEqualTo(const nlohmann::json& operand) const {
  if (operand.is_string()) return RowsOf(strings_, std::string_view(operand.get_ref<const std::string&>()));
  if (operand.is_boolean()) return booleans_[operand.get<bool>() ? 1 : 0];
  if (!operand.is_number()) return {};
  if (const std::optional<WideInteger> integer = ExactInteger(operand)) {
    const auto found = std::lower_bound(integer_keys_.begin(), integer_keys_.end(), *integer);
    if (found == integer_keys_.end() || *found != *integer) return {};
    return IntegerRows(found - integer_keys_.begin());
  }
  return RowsOf(other_numbers_, operand.get<double>());  // NaN finds nothing: it is in no list
}

// Each integer tested against the marks of `values` when it has them; otherwise the keys of the
// shorter list searched for in the longer, each search starting where the last ended (both ascend).
void ValuePostings::AppendRowsOfSharedIntegers(const ValuePostings& values, Rows& rows) const {
  if (!values.integer_marks_.empty()) {
    for (size_t i = 0; i < integer_keys_.size(); ++i) {
      if (!values.Marked(integer_keys_[i])) continue;
      const std::span<const uint32_t> held = IntegerRows(i);
      rows.insert(rows.end(), held.begin(), held.end());
    }
    return;
  }
  const std::vector<WideInteger>& mine = integer_keys_;
  const std::vector<WideInteger>& theirs = values.integer_keys_;
  const bool mine_shorter = mine.size() <= theirs.size();
  const std::vector<WideInteger>& shorter = mine_shorter ? mine : theirs;
  const std::vector<WideInteger>& longer = mine_shorter ? theirs : mine;
  auto from = longer.begin();
  for (size_t i = 0; i < shorter.size() && from != longer.end(); ++i) {
    from = GallopTo(from, longer.end(), shorter[i]);
    if (from == longer.end() || *from != shorter[i]) continue;
    const std::span<const uint32_t> held = IntegerRows(mine_shorter ? i : from - longer.begin());
    rows.insert(rows.end(), held.begin(), held.end());
  }
}

ValuePostings::Rows ValuePostings::RowsEqualToAnyOf(const ValuePostings& values) const {
  Rows rows;
  AppendRowsOfSharedIntegers(values, rows);
  AppendRowsOfShared(other_numbers_, values.other_numbers_, rows);
  AppendRowsOfShared(strings_, values.strings_, rows);
  for (int truth = 0; truth < 2; ++truth) {
    if (!values.booleans_[truth].empty()) rows.insert(rows.end(), booleans_[truth].begin(), booleans_[truth].end());
  }
  return rows;
}

}  // namespace ombrix::internal
