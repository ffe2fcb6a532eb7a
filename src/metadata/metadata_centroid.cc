/*
 * Summarises one metadata field's values per centroid and merges the summaries into stored ones.
 * Numbers widen a min/max range, while strings and booleans become CRC-32 hashes. An array adds a
 * hash of its whole dump plus its numbers and hashable elements. CheckForMetadataUpdate tells
 * whether incoming records hold anything the stored summaries do not cover. UpdateMetadataCentroid
 * returns a merged copy and leaves `stored` unchanged.
 */
#include "metadata/metadata_centroid.h"

#include <algorithm>
#include <set>

#include <zlib.h>

namespace ombrix::internal {

// crc32_z takes a size_t length, so the whole text is hashed whatever its size.
uint32_t ComputeCRC32(const std::string& text) {
  return static_cast<uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

// Booleans are hashed by their literal text, so true and the string "true" get the same hash.
// Numbers, null, arrays and objects give nothing.
std::optional<uint32_t> ScalarHash(const nlohmann::json& value) {
  if (value.is_string()) {
    return ComputeCRC32(value.get_ref<const std::string&>());
  }
  if (value.is_boolean()) {
    return ComputeCRC32(value.get<bool>() ? "true" : "false");
  }
  return std::nullopt;
}

namespace {

// Makes the range of `summary` hold the numbers from `min` to `max` as well.
void TakeInRange(MetadataCentroid& summary, double min, double max) {
  // Before a summary holds any number, its min and max are replaced rather than compared.
  const bool holds_numbers = summary.HoldsNumbers();
  summary.min = holds_numbers ? std::min(summary.min, min) : min;
  summary.max = holds_numbers ? std::max(summary.max, max) : max;
}

}  // namespace

// Example: [3, "a", 7, true] gives the range 3..7 and three hashes: the dump, "a" and "true". Null
// and objects give a record with only its id. Nested arrays count only through the dump hash.
MetadataCentroid AssignMetadataCentroidValues(const nlohmann::json& value, uint32_t centroid_id) {
  MetadataCentroid record;
  record.centroid_id = centroid_id;
  if (value.is_number()) {
    record.min = record.max = value.get<double>();
  } else if (auto hash = ScalarHash(value)) {
    record.hashes.push_back(*hash);
  } else if (value.is_array()) {
    record.hashes.push_back(ComputeCRC32(value.dump()));
    for (const auto& element : value) {
      if (element.is_number()) {
        const double number = element.get<double>();
        TakeInRange(record, number, number);
      } else if (auto hash = ScalarHash(element)) {
        record.hashes.push_back(*hash);
      }
    }
  }
  return record;
}

bool CheckForMetadataUpdate(IncomingSummaries& incoming, CentroidSummaries& stored,
                            const std::string& field) {
  // operator[] inserts an empty list for an absent field, which is why `incoming` is not const.
  // The first record whose centroid is new, whose range reaches outside the stored one, or which
  // carries an unstored hash gives true.
  for (const MetadataCentroid& record : incoming[field]) {
    auto found = stored.find(record.centroid_id);
    if (found == stored.end()) {
      return true;
    }
    const MetadataCentroid& summary = found->second;
    if (record.HoldsNumbers() &&
        (!summary.HoldsNumbers() || record.min < summary.min || record.max > summary.max)) {
      return true;
    }
    for (uint32_t hash : record.hashes) {
      if (std::find(summary.hashes.begin(), summary.hashes.end(), hash) == summary.hashes.end()) {
        return true;
      }
    }
  }
  return false;
}

CentroidSummaries UpdateMetadataCentroid(IncomingSummaries& incoming, CentroidSummaries& stored,
                                         const std::string& field) {
  // New centroids get a summary through operator[]. Passing the hashes through std::set leaves
  // them distinct and ascending.
  CentroidSummaries merged = stored;
  for (const MetadataCentroid& record : incoming[field]) {
    MetadataCentroid& summary = merged[record.centroid_id];
    summary.centroid_id = record.centroid_id;
    if (record.HoldsNumbers()) {
      TakeInRange(summary, record.min, record.max);
    }
    std::set<uint32_t> hashes(summary.hashes.begin(), summary.hashes.end());
    hashes.insert(record.hashes.begin(), record.hashes.end());
    summary.hashes.assign(hashes.begin(), hashes.end());
  }
  return merged;
}

}  // namespace ombrix::internal
