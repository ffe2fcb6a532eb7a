// Evaluation of filters on per-cluster summaries: a cluster passes unless its summaries prove
// that none of its items can match.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <stdexcept>

#include "core/logger.h"
#include "metadata/metadata_manager.h"
#include "metadata/value_comparison.h"

namespace ombrix::internal {

namespace {

// A bound of a range as it may be trusted: beyond 2^53 the integers it stands for were rounded to
// the nearest double, so one step outward (`toward` an infinity) holds them all.
nlohmann::json TrustedBound(double bound, double toward) {
  return std::abs(bound) >= 0x1p53 ? std::nextafter(bound, toward) : bound;
}

// The order of the largest number the cluster may hold against `x`, and that of the smallest.
std::partial_ordering MaxAgainst(const MetadataCentroid& summary, const nlohmann::json& x) {
  return CompareNumbers(TrustedBound(summary.max, std::numeric_limits<double>::infinity()), x);
}
std::partial_ordering MinAgainst(const MetadataCentroid& summary, const nlohmann::json& x) {
  return CompareNumbers(TrustedBound(summary.min, -std::numeric_limits<double>::infinity()), x);
}

// Whether some item of the cluster may hold the number `x`.
bool InRange(const MetadataCentroid& summary, const nlohmann::json& x) {
  return summary.HoldsNumbers() && MinAgainst(summary, x) <= 0 && MaxAgainst(summary, x) >= 0;
}

bool HoldsHash(const MetadataCentroid& summary, uint32_t hash) {
  return std::find(summary.hashes.begin(), summary.hashes.end(), hash) != summary.hashes.end();
}

// Whether some item of the cluster may hold `element`, one member of an "$in" list.
bool MayHoldElement(const MetadataCentroid& summary, const nlohmann::json& element) {
  if (element.is_number()) {
    return InRange(summary, element);
  }
  if (auto hash = ScalarHash(element)) {
    return HoldsHash(summary, *hash);
  }
  // null, objects and arrays leave no trace in a summary that could rule them out.
  return true;
}

// The numbers of `keyed` ordered by their keys, which order them as the numbers do.
template <typename Key>
std::vector<const nlohmann::json*> Ascending(std::vector<std::pair<Key, const nlohmann::json*>> keyed) {
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const nlohmann::json*> numbers;
  numbers.reserve(keyed.size());
  for (const auto& entry : keyed) numbers.push_back(entry.second);
  return numbers;
}

// Whether some of the `ascending` numbers lies within the cluster's range: the least one at or
// above its lower bound is found at once.
bool SomeWithin(const MetadataCentroid& summary, const std::vector<const nlohmann::json*>& ascending) {
  if (!summary.HoldsNumbers()) return false;
  const auto least = std::partition_point(ascending.begin(), ascending.end(),
                                          [&](const nlohmann::json* x) { return MinAgainst(summary, *x) > 0; });
  return least != ascending.end() && MaxAgainst(summary, **least) >= 0;
}

[[noreturn]] void RejectInOperand() {
  const std::string message = "$in/$nin requires an array";
  GetLogger().log(LogLevel::ERROR, message);  // the caller's filters, as the other refused ones
  throw std::invalid_argument(message);
}

}  // namespace

bool MetadataManager::EvaluateConditionPreFiltering(const std::string& op,
                                                    const MetadataCentroid& summary,
                                                    const nlohmann::json& operand) {
  if (op == "$regex" || op == "$exists" || op == "$type") {
    return true;
  }
  if (operand.is_number()) {
    if (op == "$eq") return InRange(summary, operand);
    if (op == "$gt") return summary.HoldsNumbers() && MaxAgainst(summary, operand) > 0;
    if (op == "$gte") return summary.HoldsNumbers() && MaxAgainst(summary, operand) >= 0;
    if (op == "$lt") return summary.HoldsNumbers() && MinAgainst(summary, operand) < 0;
    if (op == "$lte") return summary.HoldsNumbers() && MinAgainst(summary, operand) <= 0;
    if (op == "$in") RejectInOperand();
    return true;
  }
  if (operand.is_string() || operand.is_boolean()) {
    if (op == "$eq") return HoldsHash(summary, *ScalarHash(operand));
    if (op == "$in") RejectInOperand();
    return true;
  }
  if (op == "$in") {
    if (!operand.is_array()) {
      RejectInOperand();
    }
    return std::any_of(operand.begin(), operand.end(), [&](const nlohmann::json& element) {
      return MayHoldElement(summary, element);
    });
  }
  return true;
}

const MetadataManager::SortedMembers& MetadataManager::SortedMembersOf(const nlohmann::json& list) const {
  const auto [found, added] = sorted_lists.try_emplace(&list);
  SortedMembers& members = found->second;
  if (!added) return members;
  std::vector<std::pair<WideInteger, const nlohmann::json*>> integers;
  std::vector<std::pair<double, const nlohmann::json*>> fractions;
  for (const nlohmann::json& member : list) {
    if (!member.is_number()) {
      members.others.push_back(&member);
    } else if (const std::optional<WideInteger> integer = ExactInteger(member)) {
      integers.emplace_back(*integer, &member);
    } else if (!std::isnan(member.get<double>())) {
      fractions.emplace_back(member.get<double>(), &member);
    }
  }
  members.integers = Ascending(std::move(integers));
  members.fractions = Ascending(std::move(fractions));
  return members;
}

// The same as "$in" of EvaluateConditionPreFiltering: some member within the cluster's range.
bool MetadataManager::MayHoldMemberOf(const MetadataCentroid& summary, const nlohmann::json& list) const {
  const SortedMembers& members = SortedMembersOf(list);
  return SomeWithin(summary, members.integers) || SomeWithin(summary, members.fractions) ||
         std::any_of(members.others.begin(), members.others.end(),
                     [&](const nlohmann::json* element) { return MayHoldElement(summary, *element); });
}

bool MetadataManager::FieldMatches(const std::string& field, const nlohmann::json& condition,
                                   uint32_t centroid_id) const {
  if (!condition.is_object()) {
    return false;
  }
  const auto summaries = centroid_metadata.find(field);
  if (summaries == centroid_metadata.end()) {
    // No summary is stored for the field (none of the items held it when summaries were written,
    // or it was removed): it rules no cluster out, and the items' own metadata decides.
    return true;
  }
  const auto summary = summaries->second.find(centroid_id);
  if (summary == summaries->second.end()) {
    // No item of the cluster holds the field: it passes where a missing field matches.
    return MissingFieldSatisfies(condition);
  }
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    const bool may_hold = it.key() == "$in" && it.value().is_array()
                              ? MayHoldMemberOf(summary->second, it.value())
                              : EvaluateConditionPreFiltering(it.key(), summary->second, it.value());
    if (!may_hold) return false;
  }
  return true;
}

}  // namespace ombrix::internal
