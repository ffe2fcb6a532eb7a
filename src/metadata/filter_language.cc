#include "metadata/filter_language.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/logger.h"
#include "metadata/json_document.h"
#include "metadata/filter_operands.h"

namespace ombrix::internal {

const std::set<std::string> kSupportedOperators = {
    "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex", "$in", "$nin", "$type"};

std::string OperatorForMessage(const std::string& op) {
  static const std::set<std::string> kLogical = {"$and", "$or", "$nor", "$not"};
  if (kSupportedOperators.contains(op) || kLogical.contains(op)) return op;
  return "a key that is not one of $eq, $ne, $gt, $gte, $lt, $lte, $exists, $regex, $in, $nin, $type";
}

namespace {

// The start of the text for an operand of the wrong kind (the bindings say the same of the JSON
// library's type errors).
constexpr const char* kWrongOperand = "Invalid filters: an operator was given an operand of the wrong type ";

// The kinds "$type" can name.
const std::set<std::string> kTypeNames = {"string", "number", "boolean", "array", "object"};

bool IsOperator(const std::string& key) { return !key.empty() && key.front() == '$'; }

[[noreturn]] void RejectFilter(const std::string& message) {
  GetLogger().log(LogLevel::ERROR, message);
  throw std::invalid_argument(message);
}

bool HasOperatorKey(const nlohmann::json& object) {
  for (const auto& [key, value] : object.items()) {
    if (IsOperator(key)) {
      return true;
    }
  }
  return false;
}

bool IsLogicalOperator(const std::string& key) {
  return key == "$and" || key == "$or" || key == "$nor" || key == "$not";
}

// Refuses a field condition that some item could not be evaluated with: an operator that is not
// supported, "$in"/"$nin" without a list, "$exists" without a boolean, a "$regex" that is not a
// pattern that compiles (compiled into `operands`), a "$type" that names no type. Operands of field operators are values, not
// filters: nothing inside them is looked at.
void ValidateCondition(const nlohmann::json& condition, FilterOperands& operands) {
  if (!condition.is_object()) RejectFilter("The field condition must be a JSON object.");
  for (const auto& [op, operand] : condition.items()) {
    if (!kSupportedOperators.contains(op)) RejectFilter("Unsupported operator: " + OperatorForMessage(op));
    if ((op == "$in" || op == "$nin") && !operand.is_array()) RejectFilter("$in/$nin requires an array");
    if (op == "$exists" && !operand.is_boolean()) {
      RejectFilter(kWrongOperand + std::string("($exists takes true or false)"));
    }
    if (op == "$regex") {
      if (!operand.is_string()) RejectFilter(kWrongOperand + std::string("($regex takes a pattern text)"));
      operands.Compile(operand.get_ref<const std::string&>());
    }
    if (op == "$type") {
      if (!operand.is_string() || !kTypeNames.contains(operand.get_ref<const std::string&>())) {
        RejectFilter("Unsupported type in $type operator: use string, number, boolean, array or object.");
      }
    }
  }
}

// The bytes of every "$regex" pattern of a filter not validated yet, at every level it may hold
// conditions (what is not of a filter's shape holds none); a pattern too long on its own counts one
// byte beyond the longest, so that it is refused as that.
size_t PatternBytes(const nlohmann::json& filter) {
  if (!filter.is_object()) return 0;
  size_t bytes = 0;
  for (const auto& [key, value] : filter.items()) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (value.is_array()) {
        for (const auto& element : value) bytes += PatternBytes(element);
      }
    } else if (key == "$not") {
      bytes += PatternBytes(value);
    } else if (value.is_object()) {
      const auto pattern = value.find("$regex");
      if (pattern != value.end() && pattern->is_string()) {
        bytes += std::min(pattern->get_ref<const std::string&>().size(), FilterOperands::kMaxPatternBytes + 1);
      }
    }
  }
  return bytes;
}

// Validates every level of a filter, so that a filter is refused whatever the stored items hold
// and whether the index is trained or not: evaluation would otherwise reach a bad condition only
// for items that hold its field, and a trained index's cluster summaries would not reach it at all.
void ValidateEveryLevel(const nlohmann::json& filter, FilterOperands& operands) {
  if (!filter.is_object()) {
    RejectFilter("Invalid filters: every condition inside \"$and\", \"$or\", \"$nor\" or \"$not\" must be an object.");
  }
  for (const auto& [key, value] : filter.items()) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (!value.is_array()) RejectFilter("Invalid filters: \"$and\", \"$or\" and \"$nor\" take an array of conditions.");
      for (const auto& element : value) ValidateEveryLevel(element, operands);
    } else if (key == "$not") {
      ValidateEveryLevel(value, operands);
    } else if (IsOperator(key)) {
      RejectFilter("Unsupported operator: " + OperatorForMessage(key));
    } else {
      ValidateCondition(value, operands);
    }
  }
}

// The field operator whose operand holds the value that `keys` lead to in a filter that passed
// validation: the operator after the first field name, or "$eq" for a value given to the field
// bare (an object without operator keys included), which normalisation wraps in "$eq".
std::string OperatorHolding(const std::vector<std::string>& keys) {
  const auto field = std::find_if(keys.begin(), keys.end(), [](const std::string& key) { return !IsLogicalOperator(key); });
  if (field != keys.end() && field + 1 != keys.end() && kSupportedOperators.contains(*(field + 1))) return *(field + 1);
  return "$eq";
}

// Whether `value` holds a double of magnitude 2^63 or more anywhere: what the parser makes of an
// integer literal beyond the 64-bit ranges (below -2^63 it may round to -2^63 itself).
bool HoldsWideDouble(const nlohmann::json& value) {
  if (value.is_number_float()) return std::abs(value.get<double>()) >= 0x1p63;
  if (!value.is_structured()) return false;
  return std::any_of(value.begin(), value.end(), HoldsWideDouble);
}

// Refuses an integer below -2^63 or above 2^64-1 anywhere in the filter `filters`, parsed as
// `filter`: the parser keeps it as a double, which would compare as the nearest double rather than
// as the integer given. The text is read again for it only when the filter holds such a double.
// The message names the operator, not the value.
void RejectIntegersBeyond64Bits(const std::string& filters, const nlohmann::json& filter) {
  if (!HoldsWideDouble(filter)) return;
  if (const auto keys = KeysToIntegerBeyond64Bits(filters)) {
    RejectFilter("Invalid filters: " + OperatorHolding(*keys) +
                 " was given an integer outside the 64-bit range; integers in filters must lie between -2^63 and "
                 "2^64-1 (compare larger ones as strings or floats).");
  }
}

}  // namespace

nlohmann::json ValidateAndParseJsonString(const std::string& filters, FilterOperands* operands) {
  if (filters.empty()) {
    return nlohmann::json::object();
  }
  nlohmann::json filter;
  try {
    filter = nlohmann::json::parse(filters);
  } catch (const nlohmann::json::parse_error& e) {
    // Said without the parser's own text, which quotes the filter's bytes.
    throw std::invalid_argument("Invalid JSON format for filters: [json.exception.parse_error." +
                                std::to_string(e.id) + "] at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::exception& e) {
    // A number beyond the range of a double ("1e999"): bad input too.
    throw std::invalid_argument("Invalid JSON format for filters: a number is out of range (JSON error " +
                                std::to_string(e.id) + ")");
  }
  if (filter.empty()) {
    return filter;
  }
  if (IsNestedDeeperThan(filter, kMaxNestingDepth)) {
    RejectFilter("The filter is nested deeper than " + std::to_string(kMaxNestingDepth) + " levels.");
  }
  NormalizeFilters(filter);
  ValidateSingleTopLevelFilter(filter);
  FilterOperands::CheckFilterPatternBytes(PatternBytes(filter));
  FilterOperands checked;
  ValidateEveryLevel(filter, operands != nullptr ? *operands : checked);
  RejectIntegersBeyond64Bits(filters, filter);
  return filter;
}

void NormalizeFilters(nlohmann::json& node) {
  if (!node.is_object()) {
    return;
  }
  for (auto& [key, value] : node.items()) {
    if (IsOperator(key)) {
      if (value.is_array()) {
        for (auto& element : value) {
          if (element.is_object()) {
            NormalizeFilters(element);
          }
        }
      } else if (value.is_object()) {
        NormalizeFilters(value);
      }
    } else if (value.is_object() && HasOperatorKey(value)) {
      NormalizeFilters(value);
    } else {
      value = nlohmann::json{{"$eq", std::move(value)}};
    }
  }
}

bool ValidateSingleTopLevelFilter(const nlohmann::json& filter) {
  if (!filter.is_object()) {
    RejectFilter("The filters argument must be a JSON object.");
  }
  if (filter.size() != 1) {
    RejectFilter("The filters argument must contain exactly one top-level filter.");
  }
  const auto top = filter.begin();
  const std::string& key = top.key();
  const nlohmann::json& condition = top.value();
  if (IsOperator(key)) {
    if (IsLogicalOperator(key)) {
      return true;
    }
    RejectFilter("The top-level filter must be one of: $and, $or, $nor, $not.");
  }
  if (!condition.is_object() || condition.empty()) {
    RejectFilter("The field condition must be a JSON object.");
  }
  if (condition.size() > 1) {
    RejectFilter("A single field can only have one condition. Found multiple conditions for one field.");
  }
  const auto only = condition.begin();
  const std::string& op = only.key();
  const nlohmann::json& operand = only.value();
  if (!kSupportedOperators.contains(op)) {
    RejectFilter("Unsupported operator: " + OperatorForMessage(op));
  }
  if (operand.is_null() || (operand.is_object() && operand.empty())) {
    RejectFilter("Invalid query: Operator `" + op +
                 "` cannot have an empty object or null as a value.");
  }
  return true;
}

void ExtractKeys(const nlohmann::json& node, std::set<std::string>& keys, const std::string& prefix) {
  if (node.is_array()) {
    for (const auto& element : node) {
      ExtractKeys(element, keys, prefix);
    }
    return;
  }
  if (!node.is_object()) {
    return;
  }
  for (const auto& [key, value] : node.items()) {
    if (key == "$and" || key == "$or") {
      // Iterating a JSON value visits the elements of an array, the member values of an object,
      // a scalar itself once and nothing of null.
      for (const auto& element : value) {
        ExtractKeys(element, keys, prefix);
      }
    } else if (!IsOperator(key)) {
      std::string name = prefix.empty() ? key : prefix + "." + key;
      keys.insert(name);
      ExtractKeys(value, keys, name);
    }
  }
}

std::vector<std::string> GetUniqueMetadataKeys(const nlohmann::json& filter) {
  std::set<std::string> keys;
  ExtractKeys(filter, keys, "");
  return {keys.begin(), keys.end()};
}

}  // namespace ombrix::internal
