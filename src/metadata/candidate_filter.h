// Filtering of retrieved candidates where they lie. The cluster cache keeps the parsed metadata of
// each cached cluster (a DocumentColumns; ParseClusterMetadata is its MetadataFormFunction), so
// that a filter evaluated on a cached cluster parses nothing; a retrieval's candidates are then
// marked passed or refused, and the ranking reads them in place, passing over the refused ones.
// Free functions without state; safe to call from any thread on distinct results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encrypted_index/records.h"

namespace ombrix::internal {

class FilterOperands;

// The document of one item's metadata text: an empty object for the empty text. A text that is
// not valid JSON, or nests deeper than kMaxNestingDepth, is logged at WARNING (`position` and the
// kind of error, never its content) and gives a discarded value, which matches no filter.
nlohmann::json DocumentOfText(const std::string& text, uint64_t position);

// The parsed metadata of `entries` as a DocumentColumns.
std::shared_ptr<const void> ParseClusterMetadata(const std::vector<ombrix_encrypted_index::Items>& entries);

// Sets `candidates.filter_passed` to one flag per candidate: set where the candidate has a record,
// was not left out by the retrieval (its flag, when the retrieval left flags, is set) and its
// metadata matches `filter` (in the form ValidateAndParseJsonString gives). Documents are read
// where the retrieval points at the cache's parsed ones (QueryResult::metadata_forms) and parsed
// from the text elsewhere; a cached form whose columns answer the filter
// (DocumentColumns::EntriesMatching) names its matching candidates without evaluating the others,
// and runs of the remaining candidates are evaluated by the calling thread's team at once. A
// filter that holds no condition ({}) leaves the flags empty: every candidate stands. The filter's
// operands are prepared in `operands` once for every candidate (patterns compiled there before
// are not compiled again); `filter` must outlive that preparation's use.
void MarkFilterPassed(const nlohmann::json& filter, ombrix_encrypted_index::QueryResult& candidates,
                      FilterOperands& operands);

// The same for a filter text, parsed and checked as ValidateAndParseJsonString does (which throws
// for a rejected one), its operands prepared in `operands` when given, in operands of this call
// otherwise.
void MarkFilterPassed(const std::string& filters, ombrix_encrypted_index::QueryResult& candidates,
                      FilterOperands* operands = nullptr);

}  // namespace ombrix::internal
