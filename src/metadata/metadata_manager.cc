/*
 * Builds the evaluator's documents, walks dotted field paths and runs the filter tree shared by
 * both passes. EvaluateFilter picks the subjects: when post-filtering it prepares the filter's
 * operands and tests each held document that parsed. When pre-filtering it clears the cached
 * sorted "$in" lists and tests each held cluster id. EvaluateMatch recurses through "$and", "$or"
 * and the negations, and hands each field condition to the FieldMatches overload chosen by the
 * subject's type. MissingFieldSatisfies settles the case of an absent or null field in both
 * passes.
 */
#include "metadata/metadata_manager.h"

#include <algorithm>
#include <string_view>

#include "metadata/candidate_filter.h"
#include "metadata/filter_language.h"

namespace ombrix::internal {

namespace {

// The JSON library's invalid-iterator error (207), as reading a key of the non-object `value`
// raises it: the error for a filter element that is neither an object, null nor an empty array.
[[noreturn]] void ThrowNotAFilter(const nlohmann::json& value) {
  // The element is passed as the exception's context, as the library does for its own iterator
  // errors.
  throw nlohmann::json::invalid_iterator::create(207, "cannot use key() for non-object iterators",
                                                 &value);
}

}  // namespace

// Each loop consumes one dot-separated segment and stops at a non-object, so a path through an
// array or scalar yields nullptr. For {"a":{"b":1}} and "a.b", "a" is found and the path becomes
// "b". Then "b" is found with no dot left, and 1 is returned. "a.b.c" reaches 1, which is not an
// object, and returns nullptr.
const nlohmann::json* FindNestedField(const nlohmann::json& document, std::string_view path) {
  const nlohmann::json* current = &document;
  while (current->is_object()) {
    const std::size_t dot = path.find('.');
    auto found = current->find(path.substr(0, dot));
    if (found == current->end()) {
      return nullptr;
    }
    current = &*found;
    if (dot == std::string_view::npos) {
      return current;
    }
    path.remove_prefix(dot + 1);
  }
  return nullptr;
}

MetadataManager::MetadataManager(FieldSummaries summaries, std::vector<uint32_t> centroid_ids)
    : centroid_metadata(std::move(summaries)), centroid_ids(std::move(centroid_ids)) {}

MetadataManager::MetadataManager(const std::vector<std::string>& metadata_texts, FilterOperands* operands)
    : operands(operands != nullptr ? operands : &own_operands) {
  metadatas.reserve(metadata_texts.size());
  // The index goes with each text so that a text which fails to parse can be reported by its
  // position.
  for (std::size_t i = 0; i < metadata_texts.size(); ++i) metadatas.push_back(DocumentOfText(metadata_texts[i], i));
}

nlohmann::json MetadataManager::GetNestedField(const nlohmann::json& document,
                                               const std::string& path) const {
  const nlohmann::json* field = FindNestedField(document, path);
  // Returns a copy, so the result outlives later changes to the document; a missing path and a
  // stored null both come back as JSON null.
  return field != nullptr ? *field : nullptr;
}

void MetadataManager::AddNestedField(const std::string& path, const nlohmann::json& value,
                                     bool append) {
  for (nlohmann::json& document : metadatas) {
    nlohmann::json* current = &document;
    std::string_view rest = path;
    for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
      // operator[] inserts a missing key as null; a step that is not an object is then overwritten
      // with an empty object, discarding its old value.
      nlohmann::json& next = (*current)[std::string(rest.substr(0, dot))];
      if (!next.is_object()) {
        next = nlohmann::json::object();
      }
      current = &next;
      rest.remove_prefix(dot + 1);
    }
    nlohmann::json& target = (*current)[std::string(rest)];
    // With append, for path "tags" and value "x": absent gives ["x"], ["a"] gives ["a","x"], and
    // "a" gives ["x"].
    if (append && target.is_array()) {
      target.push_back(value);
    } else if (append) {
      target = nlohmann::json::array();
      target.push_back(value);
    } else {
      target = value;
    }
  }
}

template <bool kPostFiltering, typename Subject>
bool MetadataManager::EvaluateMatch(const nlohmann::json& filter, const Subject& subject,
                                    uint64_t position) const {
  if (!filter.is_object()) {
    // A null filter and an empty array are empty filters that every subject passes.
    if (filter.is_null() || (filter.is_array() && filter.empty())) {
      return true;
    }
    ThrowNotAFilter(filter);
  }
  auto matches = [&](const nlohmann::json& member) {
    return EvaluateMatch<kPostFiltering>(member, subject, position);
  };
  // Iterating an operand visits the elements of an array, the member values of an object, a
  // scalar itself once and nothing of null.
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    // The library's default object keeps keys sorted, so members are checked in key order and the
    // first failing one ends the loop.
    const std::string& key = it.key();
    const nlohmann::json& operand = it.value();
    bool passes = true;
    if (key.empty() || key.front() != '$') {
      passes = FieldMatches(key, operand, subject);  // a field name: the common case, told apart at once
    } else if (key == "$and") {
      // An empty "$and" list passes and an empty "$or" list fails; a null operand iterates nothing
      // and behaves the same way.
      passes = std::all_of(operand.begin(), operand.end(), matches);
    } else if (key == "$or") {
      passes = std::any_of(operand.begin(), operand.end(), matches);
    } else if (key == "$nor" || key == "$not") {
      // On summaries the negation of "may hold a match" proves nothing: every cluster passes.
      if constexpr (kPostFiltering) {
        // "$nor" fails when any listed filter matches; "$not" takes a single filter and inverts
        // it.
        passes = key == "$nor" ? std::none_of(operand.begin(), operand.end(), matches)
                               : !matches(operand);
      }
    } else {
      // An unknown "$" key is looked up as a field literally named by that key.
      passes = FieldMatches(key, operand, subject);
    }
    if (!passes) {
      return false;
    }
  }
  return true;
}

template <bool kPostFiltering>
std::vector<uint32_t> MetadataManager::EvaluateFilter(const nlohmann::json& filter,
                                                      bool validate) const {
  if (validate) {
    ValidateSingleTopLevelFilter(filter);
  }
  std::vector<uint32_t> passing;
  if constexpr (kPostFiltering) {
    operands->Prepare(filter);  // summaries are judged without them
    for (std::size_t i = 0; i < metadatas.size(); ++i) {
      // Texts that failed to parse are held as discarded values and never pass.
      if (!metadatas[i].is_discarded() && EvaluateMatch<true>(filter, metadatas[i], i)) {
        passing.push_back(static_cast<uint32_t>(i));
      }
    }
  } else {
    sorted_lists.clear();  // of a filter evaluated before, whose addresses this one may now hold
    for (std::size_t i = 0; i < centroid_ids.size(); ++i) {
      // `position` here is the index into centroid_ids, while the cluster id itself is what is
      // returned.
      if (EvaluateMatch<false>(filter, centroid_ids[i], i)) {
        passing.push_back(centroid_ids[i]);
      }
    }
  }
  return passing;
}

// These match the extern declarations in the header, so other files use them without instantiating
// the templates.
template bool MetadataManager::EvaluateMatch<true, nlohmann::json>(const nlohmann::json&,
                                                                   const nlohmann::json&,
                                                                   uint64_t) const;
template bool MetadataManager::EvaluateMatch<true, ColumnEntry>(const nlohmann::json&, const ColumnEntry&,
                                                                uint64_t) const;
template bool MetadataManager::EvaluateMatch<false, uint32_t>(const nlohmann::json&,
                                                              const uint32_t&, uint64_t) const;
template std::vector<uint32_t> MetadataManager::EvaluateFilter<true>(const nlohmann::json&,
                                                                     bool) const;
template std::vector<uint32_t> MetadataManager::EvaluateFilter<false>(const nlohmann::json&,
                                                                      bool) const;

// Examples: {"$exists": false} gives true; {"$nin": [1]} gives true; {"$ne": 1} gives false.
// begin() is the smallest key in the default sorted object, so {"$eq": 1, "$nin": [2]} gives
// false, because "$eq" sorts first.
bool MissingFieldSatisfies(const nlohmann::json& condition) {
  if (!condition.is_object() || condition.empty()) {
    return false;
  }
  if (condition.size() == 1) {
    auto exists = condition.find("$exists");
    if (exists != condition.end() && *exists == false) {
      return true;
    }
  }
  return condition.begin().key() == "$nin";
}

}  // namespace ombrix::internal
