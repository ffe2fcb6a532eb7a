// Per-cluster summaries of one metadata field: for each cluster, the range of the numbers and the
// CRC-32 values of the texts and booleans its items held in the field. Pre-filtering reads them to
// rule clusters out; the update on ingest builds records from item values and merges them into
// the stored summaries. Plain values and stateless functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix {

// The bound that a summary's range starts from: {kSummarySentinel, -kSummarySentinel} is the empty
// range (no number seen). A range whose min lies above its max holds no number; every other range
// holds the numbers between its bounds, whatever they are: no pair of bounds is a mark. Numbers
// are kept as the nearest double, so a bound beyond 2^53 may lie half a step inside the integers
// it stands for: pre-filtering widens such a bound by one step.
inline constexpr double kSummarySentinel = 9876543211.0;

struct MetadataCentroid {
  uint32_t centroid_id = 0;
  double min = kSummarySentinel;
  double max = -kSummarySentinel;
  std::vector<uint32_t> hashes;

  bool HoldsNumbers() const { return min <= max; }
  bool operator==(const MetadataCentroid&) const = default;
};

}  // namespace ombrix

namespace ombrix::internal {

// One field's summaries, by ascending cluster id.
using CentroidSummaries = std::map<uint32_t, MetadataCentroid>;
// Records gathered by one update: per field name, one record per occurrence, in item order.
using IncomingSummaries = std::map<std::string, std::vector<MetadataCentroid>>;
// Summaries read for pre-filtering: per field name, that field's summaries.
using FieldSummaries = std::map<std::string, CentroidSummaries>;

// The standard CRC-32 (IEEE 802.3, zlib's crc32 from 0) of the bytes of `text`.
uint32_t ComputeCRC32(const std::string& text);

// The CRC under which a summary records a string (its bytes) or a boolean ("true" / "false");
// nothing for any other value.
std::optional<uint32_t> ScalarHash(const nlohmann::json& value);

// The record of one item's `value` of one field, for cluster `centroid_id`.
MetadataCentroid AssignMetadataCentroidValues(const nlohmann::json& value, uint32_t centroid_id);

// Whether merging the incoming records of `field` into `stored` would change it. Inserts an empty
// list for `field` into `incoming` when it has none.
bool CheckForMetadataUpdate(IncomingSummaries& incoming, CentroidSummaries& stored,
                            const std::string& field);

// `stored` with the incoming records of `field` merged in: ranges widened (a record with the text
// range leaves the range alone) and hashes united, ascending without repeats. Inserts an empty list
// for `field` into `incoming` when it has none; `stored` is not changed.
CentroidSummaries UpdateMetadataCentroid(IncomingSummaries& incoming, CentroidSummaries& stored,
                                         const std::string& field);

}  // namespace ombrix::internal
