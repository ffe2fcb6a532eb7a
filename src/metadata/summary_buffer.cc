/*
 * Converts one field's per-cluster summaries to and from the flatbuffer that stores them.
 * ConvertStructMapToFlatBuffer writes a list that names the field, with one table per cluster in
 * ascending id order. ReadSummaryBuffer verifies a stored buffer and checks that it belongs to the
 * requested field. ConvertFlatBufferToStructMap turns a verified list back into a map.
 * ConvertBufferToMapOfCentroidMap pairs field names with buffers by position and skips empty
 * buffers.
 */
#include "metadata/summary_buffer.h"

#include <stdexcept>

#include "core/logger.h"
#include "encrypted_index/client.h"

namespace ombrix::internal {

void ConvertStructMapToFlatBuffer(
    const CentroidSummaries& summaries, const std::string& field,
    std::vector<flatbuffers::Offset<ombrix::metadata::MetadataCentroid>>& offsets,
    std::vector<SummaryBuffer>& buffers) {
  flatbuffers::FlatBufferBuilder builder(1024);
  auto name = builder.CreateString(field);
  for (const auto& [centroid_id, summary] : summaries) {
    // The hash vector must be built before the table that refers to it, since a flatbuffer builder
    // writes nested objects first.
    auto hashes = builder.CreateVector(summary.hashes);
    offsets.push_back(ombrix::metadata::CreateMetadataCentroid(builder, summary.centroid_id,
                                                               summary.min, summary.max, hashes));
  }
  // Every offset in `offsets`, including any present on entry, goes into this list's vector.
  auto centroids = builder.CreateVector(offsets);
  builder.Finish(ombrix::metadata::CreateMetadataCentroidList(builder, centroids, name));
  // The finished bytes are copied out because the builder's memory is released when it leaves
  // scope.
  buffers.emplace_back(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

CentroidSummaries ConvertFlatBufferToStructMap(const ombrix::metadata::MetadataCentroidList* list) {
  CentroidSummaries summaries;
  // A list without a centroid vector reads as no summaries.
  if (list->centroids() == nullptr) {
    return summaries;
  }
  for (const ombrix::metadata::MetadataCentroid* table : *list->centroids()) {
    const uint32_t id = table->centroid_id();
    MetadataCentroid summary{id, table->min(), table->max(), {}};
    // Absent hashes leave the summary with an empty hash list.
    if (table->hashes() != nullptr) {
      summary.hashes.assign(table->hashes()->begin(), table->hashes()->end());
    }
    // Tables come in ascending id order from the writer, so the end is the right hint.
    summaries.insert_or_assign(summaries.end(), id, std::move(summary));
  }
  return summaries;
}

const ombrix::metadata::MetadataCentroidList* ReadSummaryBuffer(const SummaryBuffer& buffer,
                                                                const std::string& field) {
  // The verifier checks offsets and sizes before any field is read, so a truncated or corrupt
  // buffer throws here instead of being read out of bounds.
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  if (!ombrix::metadata::VerifyMetadataCentroidListBuffer(verifier)) {
    throw std::runtime_error("Malformed metadata summary buffer for field '" + field + "'.");
  }
  const ombrix::metadata::MetadataCentroidList* list = ombrix::metadata::GetMetadataCentroidList(buffer.data());
  // A list with no field name is accepted; only a name that differs is refused.
  if (list->field() != nullptr && list->field()->string_view() != field) {
    const std::string why = "holds the summary of another field";
    // The log line leaves the field name out, while the thrown message includes it.
    GetLogger().log(LogLevel::ERROR, ombrix_encrypted_index::DamagedValueMessage("metadata summary of a field", why));
    throw ombrix_encrypted_index::DamagedStoredValueError(
        ombrix_encrypted_index::DamagedValueMessage("metadata summary of field '" + field + "'", why) +
        " " + ombrix_encrypted_index::kSummariesRewrittenBy);
  }
  return list;
}

FieldSummaries ConvertBufferToMapOfCentroidMap(const std::vector<std::string>& fields,
                                               const std::vector<SummaryBuffer>& buffers) {
  try {
    if (fields.size() != buffers.size()) {
      throw std::runtime_error("Expected one metadata buffer per field name, got " +
                               std::to_string(buffers.size()) + " for " +
                               std::to_string(fields.size()) + " fields");
    }
    FieldSummaries result;
    bool unsummarised = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // An empty buffer leaves the field out of the result, and an absent field rules out no
      // cluster in pre-filtering.
      if (buffers[i].empty()) {
        unsummarised = true;
        continue;
      }
      result[fields[i]] = ConvertFlatBufferToStructMap(ReadSummaryBuffer(buffers[i], fields[i]));
    }
    if (unsummarised) {
      GetLogger().log(LogLevel::WARNING,
                      "A filtered metadata field has no stored summary: no item held it when the summaries "
                      "were written, or its summary was removed.");
    }
    return result;
  } catch (const ombrix_encrypted_index::DamagedStoredValueError&) {
    throw;
  } catch (const std::exception& e) {
    const std::string message =
        std::string("Error while converting buffer to map of centroid map: ") + e.what();
    GetLogger().log(LogLevel::CRITICAL, message);
    throw std::runtime_error(message);
  }
}

}  // namespace ombrix::internal
