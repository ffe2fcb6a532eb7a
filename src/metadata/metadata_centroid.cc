#include "metadata/metadata_centroid.h"

#include <algorithm>
#include <set>

#include <zlib.h>

namespace ombrix::internal {

uint32_t ComputeCRC32(const std::string& text) {
  return static_cast<uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

std::optional<uint32_t> ScalarHash(const nlohmann::json& value) {
  if (value.is_string()) {
    return ComputeCRC32(value.get_ref<const std::string&>());
  }
  if (value.is_boolean()) {
    return ComputeCRC32(value.get<bool>() ? "true" : "false");
  }
  return std::nullopt;
}

MetadataCentroid AssignMetadataCentroidValues(const nlohmann::json& value, uint32_t centroid_id) {
  MetadataCentroid record;
  record.centroid_id = centroid_id;
  if (value.is_number()) {
    record.min = record.max = value.get<double>();
  } else if (value.is_string() || value.is_boolean()) {
    record.min = -kSummarySentinel;
    record.max = kSummarySentinel;
    record.hashes.push_back(*ScalarHash(value));
  } else if (value.is_array()) {
    record.hashes.push_back(ComputeCRC32(value.dump()));
    for (const auto& element : value) {
      if (element.is_number()) {
        const double number = element.get<double>();
        record.min = std::min(record.min, number);
        record.max = std::max(record.max, number);
      } else if (auto hash = ScalarHash(element)) {
        record.hashes.push_back(*hash);
      }
    }
  }
  return record;
}

bool CheckForMetadataUpdate(IncomingSummaries& incoming, CentroidSummaries& stored,
                            const std::string& field) {
  for (const MetadataCentroid& record : incoming[field]) {
    auto found = stored.find(record.centroid_id);
    if (found == stored.end()) {
      return true;
    }
    const MetadataCentroid& summary = found->second;
    if (!record.HasEmptyRange() && (record.min < summary.min || record.max > summary.max)) {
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
  CentroidSummaries merged = stored;
  for (const MetadataCentroid& record : incoming[field]) {
    MetadataCentroid& summary = merged[record.centroid_id];
    summary.centroid_id = record.centroid_id;
    if (!record.HasTextMark()) {
      summary.min = std::min(summary.min, record.min);
      summary.max = std::max(summary.max, record.max);
    }
    std::set<uint32_t> hashes(summary.hashes.begin(), summary.hashes.end());
    hashes.insert(record.hashes.begin(), record.hashes.end());
    summary.hashes.assign(hashes.begin(), hashes.end());
  }
  return merged;
}

}  // namespace ombrix::internal
