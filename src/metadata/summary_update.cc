/*
 * Folds one batch's item metadata into the stored per-field summaries. The recursive walk gathers,
 * for every dotted member path of each document, the field name and a record for the item's
 * centroid id. UpdateFlatbuffer then merges those records field by field with the decoded stored
 * buffer. It rebuilds only the buffers whose summaries change and keeps the rest byte for byte.
 */
#include "metadata/summary_update.h"

#include <stdexcept>

#include "core/logger.h"

namespace ombrix::internal {

void RetrieveKeysAndMetadataCentroidMap(const nlohmann::json& value, std::set<std::string>& fields,
                                        const uint32_t& centroid_id, IncomingSummaries& incoming,
                                        const std::string& prefix) {
  try {
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        const std::string name = prefix + key;
        fields.insert(name);
        // Every member gets a record made from its whole value before its children are walked, so
        // a path such as "a" whose value is an object still has records of its own.
        incoming[name].push_back(AssignMetadataCentroidValues(member, centroid_id));
        RetrieveKeysAndMetadataCentroidMap(member, fields, centroid_id, incoming, name + ".");
      }
    } else if (value.is_array()) {
      for (const auto& element : value) {
        // Array elements keep the array's prefix rather than an index, so objects held in an array
        // under "a" name their members "a.x".
        RetrieveKeysAndMetadataCentroidMap(element, fields, centroid_id, incoming, prefix);
      }
    }
  } catch (const std::exception& e) {
    const std::string message =
        std::string("Error while retrieving keys and metadata centroid map: ") + e.what();
    GetLogger().log(LogLevel::CRITICAL, message);
    throw std::runtime_error(message);
  }
}

std::vector<SummaryBuffer> UpdateFlatbuffer(const std::vector<std::string>& fields,
                                            const std::vector<SummaryBuffer>& stored,
                                            IncomingSummaries& incoming) {
  if (fields.size() != stored.size()) {
    throw std::runtime_error("Expected one stored metadata buffer per field name, got " +
                             std::to_string(stored.size()) + " for " +
                             std::to_string(fields.size()) + " fields");
  }
  std::vector<SummaryBuffer> updated;
  updated.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    CentroidSummaries summaries;
    // An empty stored buffer means no summary is stored yet, so the merge starts from no records
    // instead of reading it.
    if (!stored[i].empty()) {
      summaries = ConvertFlatBufferToStructMap(ReadSummaryBuffer(stored[i], fields[i]));
    }
    // Each branch appends exactly one buffer, so position i of the result always matches
    // fields[i]; when the incoming records add nothing, the stored bytes are reused unchanged.
    if (CheckForMetadataUpdate(incoming, summaries, fields[i])) {
      std::vector<flatbuffers::Offset<ombrix::metadata::MetadataCentroid>> offsets;
      ConvertStructMapToFlatBuffer(UpdateMetadataCentroid(incoming, summaries, fields[i]), fields[i],
                                   offsets, updated);
    } else {
      updated.push_back(stored[i]);
    }
  }
  return updated;
}

}  // namespace ombrix::internal
