// Evaluation of filters on the metadata documents of retrieved items.
#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "core/logger.h"
#include "metadata/filter_language.h"
#include "metadata/metadata_manager.h"
#include "metadata/value_comparison.h"

namespace ombrix::internal {

using namespace std::string_view_literals;  // operator names compared at their known lengths

namespace {

// Whether `field` satisfies `test`; an array field does when one of its elements does.
template <typename Test>
bool SomeValue(const nlohmann::json& field, Test test) {
  if (field.is_array()) {
    return std::any_of(field.begin(), field.end(), test);
  }
  return test(field);
}

// Whether some number of `field` stands in the order `holds` against a number `operand`.
template <typename Holds>
bool OrderedSomeValue(const nlohmann::json& field, const nlohmann::json& operand, Holds holds) {
  if (!operand.is_number()) {
    return false;
  }
  return SomeValue(field, [&](const nlohmann::json& value) {
    return value.is_number() && holds(CompareNumbers(value, operand));
  });
}

// The text of a string operand; any other operand raises the library's type error (302).
std::string StringOperand(const nlohmann::json& operand) { return operand.get<std::string>(); }

// A condition of the caller's filters that cannot be evaluated: the caller's mistake, logged as
// the other refused filters are.
[[noreturn]] void RejectCondition(const std::string& message) {
  GetLogger().log(LogLevel::ERROR, message);
  throw std::invalid_argument(message);
}

}  // namespace

bool MetadataManager::EvaluateConditionPostFiltering(const std::string& op,
                                                     const nlohmann::json& field,
                                                     const nlohmann::json& operand,
                                                     const FilterOperands& operands) {
  if (field.is_null()) {
    return false;
  }
  auto equals_operand = [&](const nlohmann::json& value) { return ValuesEqual(value, operand); };
  auto in_operand = [&](const nlohmann::json& value) { return operands.IsMemberOf(value, operand); };
  if (op == "$eq"sv) {
    return SomeValue(field, equals_operand);
  }
  if (op == "$ne"sv) {
    return !SomeValue(field, equals_operand);
  }
  if (op == "$gt"sv) {
    return OrderedSomeValue(field, operand, [](auto o) { return o > 0; });
  }
  if (op == "$gte"sv) {
    return OrderedSomeValue(field, operand, [](auto o) { return o >= 0; });
  }
  if (op == "$lt"sv) {
    return OrderedSomeValue(field, operand, [](auto o) { return o < 0; });
  }
  if (op == "$lte"sv) {
    return OrderedSomeValue(field, operand, [](auto o) { return o <= 0; });
  }
  if (op == "$exists"sv) {
    return operand.get<bool>();
  }
  if (op == "$regex"sv) {
    return field.is_string() &&
           operands.Search(StringOperand(operand), field.get_ref<const std::string&>());
  }
  if (op == "$in"sv) {
    return SomeValue(field, in_operand);
  }
  if (op == "$nin"sv) {
    return !SomeValue(field, in_operand);
  }
  if (op == "$type"sv) {
    if (operand == "string") return field.is_string();
    if (operand == "number") return field.is_number();
    if (operand == "boolean") return field.is_boolean();
    if (operand == "array") return field.is_array();
    if (operand == "object") return field.is_object();
    RejectCondition("Unsupported type in $type operator: use string, number, boolean, array or object.");
  }
  RejectCondition("Unsupported operator: " + OperatorForMessage(op));
}

bool MetadataManager::FieldMatches(const std::string& path, const nlohmann::json& condition,
                                   const nlohmann::json& document) const {
  return ValueMatches(FindNestedField(document, path), condition);
}

bool MetadataManager::FieldMatches(const std::string& path, const nlohmann::json& condition,
                                   const ColumnEntry& entry) const {
  return ValueMatches(entry.columns->Field(entry.j, path), condition);
}

bool MetadataManager::ValueMatches(const nlohmann::json* field, const nlohmann::json& condition) const {
  if (field == nullptr || field->is_null()) {
    return MissingFieldSatisfies(condition);
  }
  if (!condition.is_object()) {
    return false;
  }
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    if (!EvaluateConditionPostFiltering(it.key(), *field, it.value(), *operands)) {
      return false;
    }
  }
  return true;
}

}  // namespace ombrix::internal
