// The stored format of one field's per-cluster summaries: one FlatBuffers MetadataCentroidList
// per field name (schemas/metadata.fbs), plaintext here; the encrypted index core seals and
// stores it. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metadata/metadata_centroid.h"
#include "metadata_generated.h"

namespace ombrix::internal {

using SummaryBuffer = std::vector<uint8_t>;

// Writes `summaries` (ascending by cluster id) of the field named `field` as one buffer, which
// names the field, appended to `buffers`. `offsets` is scratch that the caller passes empty; it
// receives the offsets of the tables written. Values equal to the schema defaults are left out of
// the bytes.
void ConvertStructMapToFlatBuffer(
    const CentroidSummaries& summaries, const std::string& field,
    std::vector<flatbuffers::Offset<ombrix::metadata::MetadataCentroid>>& offsets,
    std::vector<SummaryBuffer>& buffers);

// The summaries held by a list; a later table with an already seen cluster id replaces the earlier
// record, and a list without its centroids vector holds none.
CentroidSummaries ConvertFlatBufferToStructMap(const ombrix::metadata::MetadataCentroidList* list);

// The root list of a non-empty buffer read for the field `field`, after checking that the bytes
// form a well-formed list (else std::runtime_error naming `field`) and that the list, unless it
// was written before lists named their field, names `field` (else, having logged a line that
// names no field, DamagedStoredValueError naming it: a summary stored under another field's name).
const ombrix::metadata::MetadataCentroidList* ReadSummaryBuffer(const SummaryBuffer& buffer,
                                                                const std::string& field);

// The summaries of each field, from one buffer per field name at the same position. A field whose
// buffer is empty (no summary is stored for it) is left out, with one warning in the log naming
// no field; a repeated name keeps its last buffer. DamagedStoredValueError passes unchanged; other
// failures are logged at CRITICAL and thrown as std::runtime_error
// "Error while converting buffer to map of centroid map: ...".
FieldSummaries ConvertBufferToMapOfCentroidMap(const std::vector<std::string>& fields,
                                               const std::vector<SummaryBuffer>& buffers);

}  // namespace ombrix::internal
