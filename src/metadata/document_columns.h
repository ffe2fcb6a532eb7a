// The parsed metadata of one cluster's entries as the cluster cache keeps it for filtered queries:
// one document per entry, and beside them, for the top-level fields that many of the documents
// hold with a scalar value, that value of every entry side by side (a column), so that a filter
// reads a field of successive entries from one array instead of searching each document. Built
// once, never changed; safe to read from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "encrypted_index/records.h"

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

 private:
  std::vector<nlohmann::json> documents_;
  // Field name -> every entry's value of it (null where absent); few, so searched in order.
  std::vector<std::pair<std::string, std::vector<nlohmann::json>>> columns_;
};

// One entry of a DocumentColumns: what a filter is evaluated on (MetadataManager::EvaluateMatch).
struct ColumnEntry {
  const DocumentColumns* columns;
  uint64_t j;
};

}  // namespace ombrix::internal
