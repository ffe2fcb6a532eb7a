// The parsed metadata of one cluster's entries as the cluster cache keeps it for filtered queries:
// one document per entry, and beside them, for the top-level fields that many of the documents
// hold with a scalar value, that value of every entry side by side (a column), so that a filter
// reads a field of successive entries from one array instead of searching each document. A column
// also groups its entries by value (ValuePostings) and orders those holding a number by it, each
// built the first time a filter asks for it, so that a filter of equalities, memberships and
// numeric bounds on columns finds its entries without evaluating each document. Built once, never
// changed but for those groupings and orders, which are built once each under a once flag; safe
// to read from any number of threads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "encrypted_index/records.h"
#include "metadata/filter_operands.h"
#include "metadata/value_postings.h"

namespace ombrix::internal {

class DocumentColumns {
 public:
  // Parses the entries' metadata texts as DocumentOfText does (an entry's position in `entries`
  // names it in a warning).
  explicit DocumentColumns(const std::vector<ombrix_encrypted_index::Items>& entries);

  uint64_t size() const { return documents_.size(); }
  const nlohmann::json& document(uint64_t j) const { return documents_[j]; }
  // The value at the dotted `path` of entry j's document, as FindNestedField gives it (a null
  // value of a column stands for an absent field, which the filter language treats alike).
  const nlohmann::json* Field(uint64_t j, std::string_view path) const;

  // The ascending entries whose documents match `filter` (a filter in the form that
  // ValidateAndParseJsonString gives), when the columns answer it: a non-empty object whose members
  // are conditions made of "$eq", "$in", "$gt", "$gte", "$lt" and "$lte" alone on fields with a
  // column, or "$and" and "$or" of non-empty lists of such filters (the conditions that the
  // members of one "$and" set on one field are answered together: bounds given apart make one
  // range). nullopt for any other filter, which the documents must decide. The "$in" lists that
  // `operands` prepared (FilterOperands::Prepare of this filter) are read as grouped there; a
  // list that was not is grouped for this call.
  std::optional<std::vector<uint32_t>> EntriesMatching(const nlohmann::json& filter,
                                                       const FilterOperands* operands = nullptr) const;

 private:
  // The entries of a column holding a number but NaN, ascending by it; beside them, where every
  // such number is a float, those numbers in the same order, which bounds that are floats too
  // search as plain doubles (as CompareNumbers compares two floats).
  struct NumberOrder {
    std::vector<uint32_t> entries;
    std::vector<double> float_keys;  // empty unless every number of the column is a float
  };
  struct Column {
    Column(std::string name, std::vector<nlohmann::json> values) : name(std::move(name)), values(std::move(values)) {}
    std::string name;
    std::vector<nlohmann::json> values;  // every entry's value of the field (null where absent)
    mutable std::once_flag grouped;
    mutable std::unique_ptr<const ValuePostings> postings;  // set under `grouped`
    mutable std::once_flag ordered;
    mutable NumberOrder by_number;  // set under `ordered`
  };

  // The column of the top-level field `field`, or nullptr when it has none.
  const Column* FindColumn(std::string_view field) const;
  static const ValuePostings& Postings(const Column& column);
  static const NumberOrder& OrderByNumber(const Column& column);
  // The entries whose value of `field` satisfies every one of `conditions`, when the field's column
  // answers them.
  std::optional<std::vector<uint32_t>> EntriesSatisfying(std::string_view field,
                                                         std::span<const nlohmann::json* const> conditions,
                                                         const FilterOperands* operands) const;
  // The entries that match every filter of the non-empty list `members`, when the columns answer it.
  std::optional<std::vector<uint32_t>> EntriesMatchingAll(const nlohmann::json& members,
                                                          const FilterOperands* operands) const;

  std::vector<nlohmann::json> documents_;
  // Few, so searched in order; a deque, as a column's once flag cannot move.
  std::deque<Column> columns_;
};

// One entry of a DocumentColumns: what a filter is evaluated on (MetadataManager::EvaluateMatch).
struct ColumnEntry {
  const DocumentColumns* columns;
  uint64_t j;
};

}  // namespace ombrix::internal
