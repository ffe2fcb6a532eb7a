// A query filter as an index keeps it from one query to the next: parsed and checked once, its
// operands prepared once, and the clusters its last pre-filtering let through beside the summaries
// they were judged on. Queries that repeat a filter (a tenant's, a category's) then parse, prepare
// and judge it once for as long as the summaries stay the same. Used by one thread at a time, as
// its index is; its prepared operands may be read by many at once (FilterOperands).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata/filter_operands.h"

namespace ombrix::internal {

// The clusters a pre-filtering let through, and what it judged: the sealed summaries of the
// filter's fields (sealed anew whenever written), whether the items' own metadata decides a field without a summary, and the
// number of clusters of the quantizer.
struct JudgedClusters {
  std::vector<std::vector<uint8_t>> summaries;
  bool items_decide = false;
  uint64_t n_clusters = 0;
  std::vector<unsigned int> passing;
};

struct ParsedFilter {
  // Parses and checks `text` as ValidateAndParseJsonString does (throwing as it does), with its
  // patterns compiled into `operands`, which prepare the filter once.
  explicit ParsedFilter(std::string text);
  // `operands` know `filter` by its address.
  ParsedFilter(const ParsedFilter&) = delete;
  ParsedFilter& operator=(const ParsedFilter&) = delete;

  const std::string text;
  FilterOperands operands;
  const nlohmann::json filter;
  std::optional<JudgedClusters> judged;
};

}  // namespace ombrix::internal
