#include "metadata/filter_language.h"

#include <stdexcept>

#include "core/logger.h"
#include "metadata/json_document.h"

namespace ombrix::internal {

const std::set<std::string> kSupportedOperators = {
    "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex", "$in", "$nin", "$type"};

std::string OperatorForMessage(const std::string& op) {
  static const std::set<std::string> kLogical = {"$and", "$or", "$nor", "$not"};
  if (kSupportedOperators.contains(op) || kLogical.contains(op)) return op;
  return "a key that is not one of $eq, $ne, $gt, $gte, $lt, $lte, $exists, $regex, $in, $nin, $type";
}

namespace {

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

// Refuses an "$in" whose operand is not an array, wherever in the filter it stands: a trained
// index's cluster summaries can test list members only, and an untrained index answers alike.
// Operands of field operators are values, not filters: nothing inside them is looked at.
void RejectInWithoutArray(const nlohmann::json& node) {
  if (node.is_array()) {
    for (const auto& element : node) RejectInWithoutArray(element);
    return;
  }
  if (!node.is_object()) return;
  for (const auto& [key, value] : node.items()) {
    if (key == "$in" && !value.is_array()) RejectFilter("$in/$nin requires an array");
    if (!IsOperator(key) || IsLogicalOperator(key)) RejectInWithoutArray(value);
  }
}

}  // namespace

nlohmann::json ValidateAndParseJsonString(std::string filters) {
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
  RejectInWithoutArray(filter);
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
