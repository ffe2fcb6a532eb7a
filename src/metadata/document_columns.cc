#include "metadata/document_columns.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <iterator>
#include <utility>
#include <unordered_map>

#include "metadata/candidate_filter.h"
#include "metadata/metadata_manager.h"
#include "metadata/value_comparison.h"

namespace ombrix::internal {

namespace {

// A field earns a column when at least this share of the documents holds it (1 / n)...
constexpr uint64_t kColumnShareDivisor = 4;
// ... and when it is among this many such fields, the most frequent first.
constexpr size_t kMaxColumns = 16;

struct FieldCount {
  uint64_t documents = 0;
  bool scalar = true;  // every value of it is a scalar: copied into a column cheaply
};

using Entries = std::vector<uint32_t>;

Entries Intersection(const Entries& a, const Entries& b) {
  Entries both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return both;
}

// The ascending entries of every list in `lists`, each once.
Entries Union(std::vector<Entries> lists) {
  Entries all;
  for (const Entries& list : lists) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

bool IsOperator(const std::string& key) { return !key.empty() && key.front() == '$'; }

bool IsNaN(const nlohmann::json& number) {
  return number.is_number_float() && std::isnan(number.get<double>());
}

// `rows`, distinct entries of a cluster of `n`, in ascending order: sorted when they are few,
// read out of marks otherwise.
Entries Ascending(Entries rows, uint64_t n) {
  if (rows.size() * 16 < n) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::vector<uint8_t> marked(n, 0);
  for (const uint32_t j : rows) marked[j] = 1;
  rows.clear();
  for (uint32_t j = 0; j < n; ++j) {
    if (marked[j]) rows.push_back(j);
  }
  return rows;
}

// The end of the keys from `first` on that `below` holds for (it holds for a first run of them),
// searched in steps doubling from `first`: a narrow range ends close to where it starts, within the
// cache lines that the search for its start has just read.
template <typename Below>
std::vector<double>::const_iterator EndFrom(std::vector<double>::const_iterator first,
                                            std::vector<double>::const_iterator last, Below below) {
  uint64_t step = 1;
  while (static_cast<uint64_t>(last - first) > step && below(first[step - 1])) {
    first += step;
    step *= 2;
  }
  return std::partition_point(first, first + std::min<uint64_t>(step, last - first), below);
}

// The numbers that the bounds of a condition ("$gt", "$gte", "$lt", "$lte") admit together: the
// highest lower bound and the lowest upper bound, each open or closed.
struct Bounds {
  const nlohmann::json* low = nullptr;
  bool low_open = false;
  const nlohmann::json* high = nullptr;
  bool high_open = false;
  bool none = false;  // a bound that is no number, or NaN, which no value satisfies

  // Takes one bound; false when `op` is no bound.
  bool Narrow(const std::string& op, const nlohmann::json& operand) {
    const bool lower = op == "$gt" || op == "$gte";
    if (!lower && op != "$lt" && op != "$lte") return false;
    if (!operand.is_number() || IsNaN(operand)) {
      none = true;
      return true;
    }
    const bool open = op == "$gt" || op == "$lt";
    const nlohmann::json*& bound = lower ? low : high;
    bool& bound_open = lower ? low_open : high_open;
    const std::partial_ordering order =
        bound == nullptr ? std::partial_ordering::equivalent : CompareNumbers(operand, *bound);
    if (bound == nullptr || (lower ? order > 0 : order < 0) || (order == 0 && open)) {
      bound = &operand;
      bound_open = open;
    }
    return true;
  }
  // Whether the number `value` lies above the lower bound, below the upper one.
  bool AboveLow(const nlohmann::json& value) const {
    const std::partial_ordering order = CompareNumbers(value, *low);
    return low_open ? order > 0 : order >= 0;
  }
  bool BelowHigh(const nlohmann::json& value) const {
    const std::partial_ordering order = CompareNumbers(value, *high);
    return high_open ? order < 0 : order <= 0;
  }
  // Whether every bound taken is a float.
  bool FloatsOnly() const {
    return (low == nullptr || low->is_number_float()) && (high == nullptr || high->is_number_float());
  }
  // The positions [first, end) of the entries that the bounds admit in `order`, the entries of
  // `values` holding a number but NaN, ascending by it.
  std::pair<size_t, size_t> Within(const std::vector<uint32_t>& order, const std::vector<nlohmann::json>& values) const {
    const auto first = std::partition_point(order.begin(), order.end(), [&](uint32_t j) {
      return low != nullptr && !AboveLow(values[j]);
    });
    const auto end = std::partition_point(first, order.end(), [&](uint32_t j) {
      return high == nullptr || BelowHigh(values[j]);
    });
    return {static_cast<size_t>(first - order.begin()), static_cast<size_t>(end - order.begin())};
  }
  // The same over `keys`, ascending floats, where every bound taken is a float (FloatsOnly).
  std::pair<size_t, size_t> WithinFloats(const std::vector<double>& keys) const {
    auto first = keys.begin();
    if (low != nullptr) {
      const double bound = low->get<double>();
      first = low_open ? std::upper_bound(keys.begin(), keys.end(), bound)
                       : std::lower_bound(keys.begin(), keys.end(), bound);
    }
    auto end = keys.end();
    if (high != nullptr) {
      const double bound = high->get<double>();
      end = EndFrom(first, keys.end(), [&](double key) { return high_open ? key < bound : key <= bound; });
    }
    return {static_cast<size_t>(first - keys.begin()), static_cast<size_t>(end - keys.begin())};
  }
  // Whether `value` (any scalar, null for an absent field) satisfies every bound taken.
  bool Admit(const nlohmann::json& value) const {
    if (low == nullptr && high == nullptr) return true;
    return value.is_number() && (low == nullptr || AboveLow(value)) && (high == nullptr || BelowHigh(value));
  }
};

}  // namespace

DocumentColumns::DocumentColumns(const std::vector<ombrix_encrypted_index::Items>& entries) {
  documents_.reserve(entries.size());
  std::unordered_map<std::string, FieldCount> counts;
  for (uint64_t j = 0; j < entries.size(); ++j) {
    documents_.push_back(DocumentOfText(entries[j].metadata, j));
    const nlohmann::json& document = documents_.back();
    if (!document.is_object()) continue;
    for (const auto& [key, value] : document.items()) {
      FieldCount& count = counts[key];
      ++count.documents;
      count.scalar = count.scalar && !value.is_structured();
    }
  }
  std::vector<std::pair<uint64_t, std::string>> chosen;
  for (const auto& [key, count] : counts) {
    if (count.scalar && count.documents * kColumnShareDivisor >= documents_.size()) {
      chosen.emplace_back(count.documents, key);
    }
  }
  std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (chosen.size() > kMaxColumns) chosen.resize(kMaxColumns);
  for (const auto& [held, key] : chosen) {
    std::vector<nlohmann::json> values(documents_.size());
    for (uint64_t j = 0; j < documents_.size(); ++j) {
      if (!documents_[j].is_object()) continue;
      const auto found = documents_[j].find(key);
      if (found != documents_[j].end()) values[j] = *found;
    }
    columns_.emplace_back(key, std::move(values));
  }
}

const nlohmann::json* DocumentColumns::Field(uint64_t j, std::string_view path) const {
  if (const Column* column = FindColumn(path)) return &column->values[j];
  return FindNestedField(documents_[j], path);
}

const DocumentColumns::Column* DocumentColumns::FindColumn(std::string_view field) const {
  if (field.find('.') != std::string_view::npos) return nullptr;  // a path, which names no top-level field
  for (const Column& column : columns_) {
    if (column.name == field) return &column;
  }
  return nullptr;
}

const ValuePostings& DocumentColumns::Postings(const Column& column) {
  std::call_once(column.grouped, [&] { column.postings = std::make_unique<const ValuePostings>(column.values); });
  return *column.postings;
}

const DocumentColumns::NumberOrder& DocumentColumns::OrderByNumber(const Column& column) {
  std::call_once(column.ordered, [&] {
    const std::vector<nlohmann::json>& values = column.values;
    std::vector<uint32_t>& entries = column.by_number.entries;
    bool all_floats = true;
    for (uint32_t j = 0; j < values.size(); ++j) {
      if (!values[j].is_number() || IsNaN(values[j])) continue;
      entries.push_back(j);
      all_floats = all_floats && values[j].is_number_float();
    }
    std::sort(entries.begin(), entries.end(),
              [&](uint32_t a, uint32_t b) { return CompareNumbers(values[a], values[b]) < 0; });
    if (!all_floats) return;
    column.by_number.float_keys.reserve(entries.size());
    for (const uint32_t j : entries) column.by_number.float_keys.push_back(values[j].get<double>());
  });
  return column.by_number;
}

// An entry whose column holds null lacks the field, which no condition made of "$eq", "$in" and
// bounds accepts (MissingFieldSatisfies); a column's other values are scalars, which such a
// condition accepts when they equal its "$eq" operand, a member of its "$in" list and lie within
// its bounds (numbers only, compared exactly; a bound that is no number, or NaN, admits none).
std::optional<Entries> DocumentColumns::EntriesSatisfying(std::string_view field,
                                                          std::span<const nlohmann::json* const> conditions,
                                                          const FilterOperands* operands) const {
  const Column* column = FindColumn(field);
  if (column == nullptr) return std::nullopt;
  Bounds bounds;
  std::optional<Entries> equal;  // the entries that every "$eq" and "$in" so far accepts
  for (const nlohmann::json* condition : conditions) {
    if (!condition->is_object() || condition->empty()) return std::nullopt;
    for (auto it = condition->begin(); it != condition->end(); ++it) {
      const std::string& op = it.key();
      const nlohmann::json& operand = it.value();
      Entries satisfying;
      if (op == "$eq") {
        const std::span<const uint32_t> equal_rows = Postings(*column).RowsEqualTo(operand);
        satisfying.assign(equal_rows.begin(), equal_rows.end());
      } else if (op == "$in" && operand.is_array()) {
        const ValuePostings* members = operands != nullptr ? operands->GroupedScalars(operand) : nullptr;
        std::optional<ValuePostings> own;
        if (members == nullptr) members = &own.emplace(operand.get_ref<const nlohmann::json::array_t&>());
        satisfying = Ascending(Postings(*column).RowsEqualToAnyOf(*members), size());
      } else if (!bounds.Narrow(op, operand)) {
        return std::nullopt;
      } else {
        continue;
      }
      equal = equal ? Intersection(*equal, satisfying) : std::move(satisfying);
    }
  }
  if (bounds.none) return Entries{};
  if (equal) {
    std::erase_if(*equal, [&](uint32_t j) { return !bounds.Admit(column->values[j]); });
    return equal;
  }
  const NumberOrder& order = OrderByNumber(*column);
  const auto [first, end] = bounds.FloatsOnly() && !order.float_keys.empty()
                                ? bounds.WithinFloats(order.float_keys)
                                : bounds.Within(order.entries, column->values);
  return Ascending(Entries(order.entries.begin() + first, order.entries.begin() + end), size());
}

std::optional<Entries> DocumentColumns::EntriesMatchingAll(const nlohmann::json& members,
                                                           const FilterOperands* operands) const {
  // Few fields, searched in order.
  std::vector<std::pair<std::string_view, std::vector<const nlohmann::json*>>> conditions_by_field;
  std::optional<Entries> entries;
  auto keep = [&](std::optional<Entries> matching) {
    if (matching) entries = entries ? Intersection(*entries, *matching) : std::move(*matching);
    return matching.has_value();
  };
  for (const nlohmann::json& member : members) {
    if (member.is_object() && member.size() == 1 && !IsOperator(member.begin().key())) {
      const std::string_view field = member.begin().key();
      auto held = std::find_if(conditions_by_field.begin(), conditions_by_field.end(),
                               [&](const auto& conditions) { return conditions.first == field; });
      if (held == conditions_by_field.end()) held = conditions_by_field.insert(held, {field, {}});
      held->second.push_back(&member.begin().value());
    } else if (!keep(EntriesMatching(member, operands))) {
      return std::nullopt;
    }
  }
  for (const auto& [field, conditions] : conditions_by_field) {
    if (!keep(EntriesSatisfying(field, conditions, operands))) return std::nullopt;
  }
  return entries;
}

std::optional<Entries> DocumentColumns::EntriesMatching(const nlohmann::json& filter,
                                                        const FilterOperands* operands) const {
  if (!filter.is_object() || filter.empty()) return std::nullopt;
  std::optional<Entries> entries;  // of the members so far
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& operand = it.value();
    std::optional<Entries> matching;
    if (key == "$and" || key == "$or") {
      if (!operand.is_array() || operand.empty()) return std::nullopt;
      if (key == "$and") {
        matching = EntriesMatchingAll(operand, operands);
      } else {
        std::vector<Entries> lists;
        for (const nlohmann::json& member : operand) {
          std::optional<Entries> list = EntriesMatching(member, operands);
          if (!list) return std::nullopt;
          lists.push_back(std::move(*list));
        }
        matching = Union(std::move(lists));
      }
    } else if (IsOperator(key)) {
      return std::nullopt;
    } else {
      const nlohmann::json* const condition[] = {&operand};
      matching = EntriesSatisfying(key, condition, operands);
    }
    if (!matching) return std::nullopt;
    entries = entries ? Intersection(*entries, *matching) : std::move(*matching);
  }
  return entries;
}

}  // namespace ombrix::internal
