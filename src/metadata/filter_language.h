// The metadata filter language: parsing a filter text into its canonical form, the check of its
// top level, and the field names a filter refers to. A canonical filter maps every field name to
// a condition object of operators ({"age": {"$gt": 30}}); logical operators ("$and", "$or",
// "$nor", "$not") combine filters. Free functions without state; safe to call from any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::internal {

class FilterOperands;

// The field operators a top-level field condition may use.
extern const std::set<std::string> kSupportedOperators;

// An operator key as error messages show it: an operator of the language by its name, any other
// key (which may be a field name or a value of the caller's) only described.
std::string OperatorForMessage(const std::string& op);

// Parses `filters` (the empty text means no filter and gives an empty object). A non-empty
// document is normalised and validated at every level. Throws std::invalid_argument with
// "Invalid JSON format for filters: " and the parser's text for bad JSON, the top-level check's
// messages for a rejected filter, a nesting message for a filter deeper than kMaxNestingDepth
// levels, and, anywhere in the filter: "$and", "$or" or "$nor" without an array of objects,
// "$not" without an object, an unsupported operator, "$in/$nin requires an array", "$exists"
// without a boolean, a "$regex" whose pattern FilterOperands::Compile refuses, a "$type" naming no
// type, and an integer below -2^63 or above 2^64-1 (named by its operator). The patterns are
// compiled into `operands` when given, so that evaluating the filter compiles none again.
nlohmann::json ValidateAndParseJsonString(const std::string& filters, FilterOperands* operands = nullptr);

// Rewrites `node` in place into the canonical form: a bare value v given for a field becomes
// {"$eq": v}; operands of operators are normalised in turn.
void NormalizeFilters(nlohmann::json& node);

// Accepts one logical operator with any operand, or one field with exactly one supported
// operator whose operand is neither null nor an empty object. A rejection is logged at ERROR and
// thrown as std::invalid_argument; true is returned otherwise.
bool ValidateSingleTopLevelFilter(const nlohmann::json& filter);

// Inserts into `keys` the field names of `node` (prefixed by `prefix` and "." when it is not
// empty), descending into field values and into "$and" and "$or", but not into "$nor", "$not"
// or field operators.
void ExtractKeys(const nlohmann::json& node, std::set<std::string>& keys, const std::string& prefix);

// The distinct field names of a filter, ascending byte-wise.
std::vector<std::string> GetUniqueMetadataKeys(const nlohmann::json& filter);

}  // namespace ombrix::internal
