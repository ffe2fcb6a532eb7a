#include "metadata/value_postings.h"

#include <cmath>

namespace ombrix::internal {

namespace {

const ValuePostings::Rows kNoRows;

template <typename Map, typename Key>
const ValuePostings::Rows& RowsOf(const Map& lists, const Key& key) {
  const auto found = lists.find(key);
  return found == lists.end() ? kNoRows : found->second;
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

}  // namespace

ValuePostings::ValuePostings(const std::vector<nlohmann::json>& column) {
  for (uint32_t row = 0; row < column.size(); ++row) {
    const nlohmann::json& value = column[row];
    if (value.is_string()) {
      strings_[value.get_ref<const std::string&>()].push_back(row);
    } else if (value.is_boolean()) {
      booleans_[value.get<bool>() ? 1 : 0].push_back(row);
    } else if (!value.is_number()) {
      continue;  // null: an absent field
    } else if (const std::optional<WideInteger> integer = ExactInteger(value)) {
      integers_[*integer].push_back(row);
    } else if (const double number = value.get<double>(); !std::isnan(number)) {
      other_numbers_[number].push_back(row);
    }
  }
}

const ValuePostings::Rows& ValuePostings::RowsEqualTo(const nlohmann::json& operand) const {
  if (operand.is_string()) return RowsOf(strings_, std::string_view(operand.get_ref<const std::string&>()));
  if (operand.is_boolean()) return booleans_[operand.get<bool>() ? 1 : 0];
  if (!operand.is_number()) return kNoRows;
  if (const std::optional<WideInteger> integer = ExactInteger(operand)) return RowsOf(integers_, *integer);
  return RowsOf(other_numbers_, operand.get<double>());  // NaN finds nothing: it is in no list
}

ValuePostings::Rows ValuePostings::RowsEqualToAnyOf(const ValuePostings& values) const {
  Rows rows;
  AppendRowsOfShared(integers_, values.integers_, rows);
  AppendRowsOfShared(other_numbers_, values.other_numbers_, rows);
  AppendRowsOfShared(strings_, values.strings_, rows);
  for (int truth = 0; truth < 2; ++truth) {
    if (!values.booleans_[truth].empty()) rows.insert(rows.end(), booleans_[truth].begin(), booleans_[truth].end());
  }
  return rows;
}

}  // namespace ombrix::internal
