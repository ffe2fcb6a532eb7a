// Folding the metadata of newly ingested items into the stored per-cluster summaries: the walk
// that turns one item's document into summary records per field name, and the per-field merge of
// a whole batch into new summary buffers. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata/metadata_centroid.h"
#include "metadata/summary_buffer.h"

namespace ombrix::internal {

// Walks one item's document: every member of an object (at any depth, and inside the objects an
// array holds) is named by `prefix` followed by its key, added to `fields`, and its value's record
// for `centroid_id` appended to `incoming` under that name; the members of its value are walked
// with that name and "." as their prefix. The walk of a whole document starts from the empty
// prefix, so every step of a path keeps its dot, an empty key's too ({"": {"b": 1}} names "" and
// ".b", as a filter names them). Failures are logged at CRITICAL and thrown
// as std::runtime_error "Error while retrieving keys and metadata centroid map: ...", once more per
// enclosing level.
void RetrieveKeysAndMetadataCentroidMap(const nlohmann::json& value, std::set<std::string>& fields,
                                        const uint32_t& centroid_id, IncomingSummaries& incoming,
                                        const std::string& prefix);

// One buffer per name of `fields`: the stored buffer at the same position merged with the incoming
// records of that field, or an exact copy of the stored buffer when the records add nothing.
std::vector<SummaryBuffer> UpdateFlatbuffer(const std::vector<std::string>& fields,
                                            const std::vector<SummaryBuffer>& stored,
                                            IncomingSummaries& incoming);

}  // namespace ombrix::internal
