// The evaluator that each filtering pass of a query builds, uses and drops. Post-filtering builds
// it from the retrieved items' metadata texts and asks which items match a filter; pre-filtering
// builds it from the per-cluster summaries of the fields a filter names and asks which clusters
// may hold matching items. Owns deep copies of its inputs; prepares the operands of its filters in
// its own FilterOperands or in the caller's. One pass, one thread; but EvaluateMatch of a filter
// whose operands were prepared (FilterOperands::Prepare of the caller's operands) only reads, so
// that several threads may share one evaluator for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata/document_columns.h"
#include "metadata/metadata_centroid.h"
#include "metadata/filter_operands.h"

namespace ombrix::internal {

class MetadataManager {
 public:
  // For pre-filtering: the summaries of each filtered field (a field left out, which has no stored
  // summary, rules out no cluster) and the clusters to evaluate.
  MetadataManager(FieldSummaries summaries, std::vector<uint32_t> centroid_ids);
  // For post-filtering: one document per text; the empty text stands for an empty object. A text
  // that is not valid JSON, or nests deeper than kMaxNestingDepth, is logged at WARNING (its
  // position and the kind of error, never its content) and its item matches no filter.
  // `operands`, when given, are the caller's (the patterns that validating the filter compiled):
  // they must outlive the evaluator, which prepares its filters' operands there; otherwise it
  // prepares its own.
  explicit MetadataManager(const std::vector<std::string>& metadata_texts, FilterOperands* operands = nullptr);
  // Refers to its own operands: not copied.
  MetadataManager(const MetadataManager&) = delete;
  MetadataManager& operator=(const MetadataManager&) = delete;

  const std::vector<nlohmann::json>& GetMetadatas() const { return metadatas; }

  // A copy of the value at the dotted `path` of `document`, or null when any step is missing or
  // not an object (arrays are never indexed).
  nlohmann::json GetNestedField(const nlohmann::json& document, const std::string& path) const;

  // Writes `value` at the dotted `path` of every held document, creating objects on the way and
  // replacing non-objects; with `append`, the value is appended to an array there (a non-array
  // there is replaced by a one-element array).
  void AddNestedField(const std::string& path, const nlohmann::json& value, bool append);

  // Whether a present field value satisfies one operator. `operands` holds the patterns and lists
  // prepared in this pass.
  static bool EvaluateConditionPostFiltering(const std::string& op, const nlohmann::json& field,
                                             const nlohmann::json& operand, const FilterOperands& operands);

  // Whether a cluster whose summary of a field is `summary` may hold an item on which the field
  // satisfies one operator.
  static bool EvaluateConditionPreFiltering(const std::string& op, const MetadataCentroid& summary,
                                            const nlohmann::json& operand);

  // kPostFiltering: whether the document `subject` (a document, or an entry of a DocumentColumns)
  // matches `filter`. Otherwise: whether the cluster `subject` may hold a matching item.
  // `position` plays no part in the result. `filter` is the one whose operands were prepared last
  // (FilterOperands::Prepare, EvaluateFilter), if any was.
  template <bool kPostFiltering, typename Subject>
  bool EvaluateMatch(const nlohmann::json& filter, const Subject& subject, uint64_t position) const;

  // kPostFiltering: the ascending positions of the held documents that match `filter`. Otherwise:
  // the held cluster ids that may hold a match, in their held order. With `validate`, the top
  // level of the filter is checked first. The operands of `filter` are prepared first when
  // post-filtering.
  template <bool kPostFiltering>
  std::vector<uint32_t> EvaluateFilter(const nlohmann::json& filter, bool validate) const;

 private:
  // One field condition of a filter: on a document (post-filtering) or on a cluster's summary of
  // the field (pre-filtering).
  bool FieldMatches(const std::string& path, const nlohmann::json& condition,
                    const nlohmann::json& document) const;
  bool FieldMatches(const std::string& path, const nlohmann::json& condition, const ColumnEntry& entry) const;
  // Whether an item's value of a field (nullptr when absent) satisfies `condition`.
  bool ValueMatches(const nlohmann::json* field, const nlohmann::json& condition) const;
  bool FieldMatches(const std::string& field, const nlohmann::json& condition,
                    uint32_t centroid_id) const;

  // The members of an "$in" list as pre-filtering reads them for every cluster: its numbers that
  // equal an integer and its other numbers but NaN (which no range holds), each ascending, and its
  // other members. Sorted the first time a cluster is judged on the list, and kept for the others
  // while one filter is evaluated (EvaluateFilter drops those of the filter before).
  struct SortedMembers {
    std::vector<const nlohmann::json*> integers;
    std::vector<const nlohmann::json*> fractions;
    std::vector<const nlohmann::json*> others;
  };
  const SortedMembers& SortedMembersOf(const nlohmann::json& list) const;
  // Whether a cluster whose summary of a field is `summary` may hold a member of `list`.
  bool MayHoldMemberOf(const MetadataCentroid& summary, const nlohmann::json& list) const;

  std::vector<nlohmann::json> metadatas;
  FieldSummaries centroid_metadata;
  std::vector<uint32_t> centroid_ids;
  mutable std::unordered_map<const nlohmann::json*, SortedMembers> sorted_lists;  // by the list's address
  // Operands of the filters evaluated, prepared once per filter (one filtering pass): the caller's
  // or own_operands.
  mutable FilterOperands own_operands;
  FilterOperands* operands = &own_operands;
};

extern template bool MetadataManager::EvaluateMatch<true, nlohmann::json>(
    const nlohmann::json&, const nlohmann::json&, uint64_t) const;
extern template bool MetadataManager::EvaluateMatch<true, ColumnEntry>(const nlohmann::json&,
                                                                       const ColumnEntry&, uint64_t) const;
extern template bool MetadataManager::EvaluateMatch<false, uint32_t>(const nlohmann::json&,
                                                                     const uint32_t&,
                                                                     uint64_t) const;
extern template std::vector<uint32_t> MetadataManager::EvaluateFilter<true>(const nlohmann::json&,
                                                                            bool) const;
extern template std::vector<uint32_t> MetadataManager::EvaluateFilter<false>(const nlohmann::json&,
                                                                             bool) const;

// The value at the dotted `path` of `document`, or null when any step is missing or not an object.
const nlohmann::json* FindNestedField(const nlohmann::json& document, std::string_view path);

// Whether a field that an item lacks (absent or null) satisfies `condition`: only a lone
// {"$exists": false}, or a condition whose first operator is "$nin".
bool MissingFieldSatisfies(const nlohmann::json& condition);

}  // namespace ombrix::internal
