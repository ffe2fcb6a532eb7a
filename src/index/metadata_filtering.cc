// The metadata-filtering members of the index: pre-filtering of clusters on their summaries,
// post-filtering of retrieved items on their metadata, and the summary update after an ingest.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "index/encrypted_index.h"
#include "index/parsed_filter.h"
#include "metadata/filter_language.h"
#include "metadata/json_document.h"
#include "metadata/metadata_manager.h"
#include "metadata/summary_buffer.h"
#include "metadata/summary_update.h"

namespace ombrix {

namespace {

using ombrix_encrypted_index::QueryResult;

// The entries of `values` at the ascending `positions`; a position past the end is logged at
// CRITICAL as `out_of_bounds` and thrown as std::out_of_range.
std::vector<std::string> KeepPositions(const std::vector<std::string>& values,
                                       const std::vector<uint32_t>& positions, Logger& logger,
                                       const std::string& out_of_bounds) {
  std::vector<std::string> kept;
  kept.reserve(positions.size());
  for (uint32_t p : positions) {
    if (p >= values.size()) {
      logger.log(LogLevel::CRITICAL, out_of_bounds);
      throw std::out_of_range(out_of_bounds);
    }
    kept.push_back(values[p]);
  }
  return kept;
}

// Copies the payload rows at `positions`, in that order, into a new array of the same width. A
// position at or past the row count is logged at CRITICAL and thrown as std::out_of_range.
// Positions {2, 0} give row 2, then row 0.
Array2D<uint8_t> KeepRows(const Array2D<uint8_t>& payloads, const std::vector<uint32_t>& positions,
                          Logger& logger) {
  std::vector<uint8_t> bytes;
  bytes.reserve(positions.size() * payloads.cols);
  for (uint32_t p : positions) {
    if (p >= payloads.rows) {
      const std::string message = "Index out of bounds while filtering payloads";
      logger.log(LogLevel::CRITICAL, message);
      throw std::out_of_range(message);
    }
    bytes.insert(bytes.end(), payloads.row(p), payloads.row(p) + payloads.cols);
  }
  return Array2D<uint8_t>(std::move(bytes), payloads.cols);
}

// Each probed cluster keeps its slot; its range shrinks to its kept items.
std::vector<uint64_t> CompactOffsets(const std::vector<uint64_t>& offsets,
                                     const std::vector<uint32_t>& kept) {
  // Counts the kept positions below x by binary search, which holds only while `kept` is
  // ascending.
  auto kept_below = [&](uint64_t x) {
    return static_cast<uint64_t>(std::lower_bound(kept.begin(), kept.end(), x) - kept.begin());
  };
  std::vector<uint64_t> compacted(offsets.size());
  // Each slot's end moves down by the items dropped before it. Offsets {0, 3, 5} with kept {1, 2,
  // 4} count 0, 2 and 3 kept below each offset, which gives {0, 2, 3}.
  for (std::size_t t = 1; t < offsets.size(); ++t) {
    compacted[t] = compacted[t - 1] + kept_below(offsets[t]) - kept_below(offsets[t - 1]);
  }
  return compacted;
}

// Also true for an empty text, since find_first_not_of then finds nothing; such texts carry no
// metadata and are skipped before parsing.
bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

}  // namespace

std::pair<std::vector<unsigned int>, internal::QuantizerModels> EncryptedIndex::PreFiltering(
    const std::string& filters, bool items_decide, internal::FilterOperands* operands) {
  // Parse failures from ValidateAndParseJsonString leave here before any cluster is judged.
  return PreFilteringParsed(internal::ValidateAndParseJsonString(filters, operands), items_decide);
}

std::pair<std::vector<unsigned int>, internal::QuantizerModels> EncryptedIndex::PreFilteringParsed(
    const nlohmann::json& filter, bool items_decide, bool summaries_read_with_map) {
  std::vector<unsigned int> passing = PassingClusters(filter, items_decide, summaries_read_with_map);
  // An empty filter passes every cluster, so the full models are returned unreduced.
  if (filter.empty()) return {std::move(passing), quantizer_models};
  // Otherwise the coarse centroids shrink to the passing clusters, in the order PassingClusters
  // returned them.
  internal::QuantizerModels reduced = BuildFilteredQuantizers(quantizer_models, passing);
  return {std::move(passing), std::move(reduced)};
}

std::vector<unsigned int> EncryptedIndex::PassingClusters(const nlohmann::json& filter, bool items_decide,
                                                          bool summaries_read_with_map,
                                                          std::optional<internal::JudgedClusters>* judged) {
  logger->log(LogLevel::INFO, "PreFiltering");
  std::vector<unsigned int> all_clusters = AllClusters();
  if (filter.empty()) {
    logger->log(LogLevel::INFO,
                "No filters, returning all " + std::to_string(all_clusters.size()) + " centroids");
    return all_clusters;
  }
  try {
    const std::vector<std::string> fields = internal::GetUniqueMetadataKeys(filter);
    ombrix_encrypted_index::Client& client = ConnectedClient();
    std::vector<internal::SummaryBuffer> sealed = client.RetrieveSealedCentroidMetadata(fields, summaries_read_with_map);
    // With no stored summaries there is nothing to judge on, so every cluster passes, as with an
    // empty filter.
    if (sealed.empty()) {
      logger->log(LogLevel::INFO, "Client metadata buffers are empty, returning all " +
                                      std::to_string(all_clusters.size()) + " centroids");
      return all_clusters;
    }
    // The earlier judgement is reused only when the sealed summaries, items_decide and the cluster
    // count all match, which skips opening and evaluating again. Any difference evaluates afresh.
    if (judged != nullptr && *judged && (*judged)->summaries == sealed && (*judged)->items_decide == items_decide &&
        (*judged)->n_clusters == all_clusters.size()) {
      return (*judged)->passing;
    }
    const std::vector<internal::SummaryBuffer> buffers = client.OpenSummaries(fields, sealed);
    // Every cluster of the quantizer is a candidate: one without summaries for the filter's fields
    // holds items that lack those fields, which conditions such as {"$exists": false} match.
    internal::FieldSummaries summaries = internal::ConvertBufferToMapOfCentroidMap(fields, buffers);
    // try_emplace adds an empty summary only for a field with none and leaves the summaries that
    // were read untouched.
    if (!items_decide) {
      for (const std::string& field : fields) summaries.try_emplace(field);  // no cluster holds it
    }
    // Read before all_clusters is moved into the manager on the next line.
    const uint64_t n_clusters = all_clusters.size();
    const internal::MetadataManager manager(std::move(summaries), std::move(all_clusters));
    std::vector<unsigned int> passing = manager.EvaluateFilter<false>(filter, true);
    // The sealed buffers, not the opened ones, are kept as the key for the next comparison.
    if (judged != nullptr) *judged = internal::JudgedClusters{std::move(sealed), items_decide, n_clusters, passing};
    return passing;
  } catch (const ombrix_encrypted_index::DamagedStoredValueError&) {
    throw;  // named as damage, as the core names summaries that do not open
  } catch (const std::exception& e) {
    const std::string message = std::string("Error while pre-filtering: ") + e.what();
    // Filters that cannot be evaluated are the caller's mistake; anything else a failure here.
    const bool callers_filters = dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
                                 dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr;
    logger->log(callers_filters ? LogLevel::ERROR : LogLevel::CRITICAL, message);
    ombrix_encrypted_index::ThrowReworded(e, message);
  }
}

internal::QuantizerModels EncryptedIndex::BuildFilteredQuantizers(
    const internal::QuantizerModels& models, const std::vector<unsigned int>& ids) {
  internal::QuantizerModels reduced;
  // Only the coarse quantizers shrink to the passing ids; the PQ models are copied unchanged.
  reduced.coarse = ReducedCoarse(models.coarse, ids);
  reduced.pq = models.pq;
  return reduced;
}

std::vector<internal::Quantizer> EncryptedIndex::ReducedCoarse(const std::vector<internal::Quantizer>& coarse,
                                                               const std::vector<unsigned int>& ids) {
  std::vector<internal::Quantizer> reduced;
  reduced.reserve(coarse.size());
  for (const internal::Quantizer& quantizer : coarse) {
    const uint64_t dimension = quantizer.centroids.cols;
    // An id is usable only below the lesser of the cluster count and the stored centroid rows.
    // With n_clusters 8 and 10 rows, ids 8 and 9 are dropped.
    const uint64_t rows = std::min<uint64_t>(static_cast<uint32_t>(quantizer.n_clusters),
                                             quantizer.centroids.rows);
    std::vector<float> centroids;
    centroids.reserve(dimension * ids.size());
    int32_t kept = 0;
    // Centroids are copied in the order of `ids`, so row k of the result belongs to the k-th kept
    // id, not to cluster k.
    for (unsigned int id : ids) {
      // Summaries written for an earlier, larger quantizer may name clusters it no longer has.
      if (id >= rows) {
        continue;
      }
      centroids.insert(centroids.end(), quantizer.centroids.row(id),
                       quantizer.centroids.row(id) + dimension);
      ++kept;
    }
    // The reduced quantizer's cluster count is the number of ids kept, and its width stays the
    // original dimension.
    reduced.push_back({kept, Array2D<float>(std::move(centroids), dimension)});
  }
  return reduced;
}

QueryResult EncryptedIndex::PostFiltering(const QueryResult& retrieved, const std::string& filters,
                                          internal::FilterOperands* operands) {
  return PostFilteringParsed(retrieved, internal::ValidateAndParseJsonString(filters, operands), operands);
}

QueryResult EncryptedIndex::PostFilteringParsed(const QueryResult& retrieved, const nlohmann::json& filter,
                                                internal::FilterOperands* operands) {
  if (filter.empty()) {
    return retrieved;
  }
  logger->log(LogLevel::INFO, "PostFiltering");
  // Candidates past the end of the metadata list carry none; the filter judges each of them.
  std::vector<std::string> padded;
  const std::vector<std::string>* texts = &retrieved.metadata;
  // Three ids with one metadata text become three texts, the last two empty, so every candidate
  // has a text the manager can judge.
  if (retrieved.metadata.size() < retrieved.item_ids.size()) {
    padded = retrieved.metadata;
    padded.resize(retrieved.item_ids.size());
    texts = &padded;
  }
  const internal::MetadataManager manager(*texts, operands);
  // Positions of the passing candidates, used alike for item_ids, the texts and the payload rows.
  const std::vector<uint32_t> kept = manager.EvaluateFilter<true>(filter, true);
  QueryResult filtered;
  // With nothing kept, the result is wholly empty, token_indices included, rather than a set of
  // zero-width cluster ranges.
  if (kept.empty()) {
    return filtered;
  }
  filtered.item_ids = KeepPositions(retrieved.item_ids, kept, *logger,
                                    "Index out of bounds while filtering item_ids");
  // Read from the padded texts, so a kept candidate without metadata gets an empty string and the
  // lists stay the same length.
  filtered.metadata = KeepPositions(*texts, kept, *logger, "Index out of bounds while filtering metadata");
  filtered.payloads = KeepRows(retrieved.payloads, kept, *logger);
  // Maps each probed cluster's item offsets onto the kept items only.
  filtered.token_indices = CompactOffsets(retrieved.token_indices, kept);
  return filtered;
}

void EncryptedIndex::UpdateMetadata(std::vector<std::string>& metadata,
                                    std::vector<uint32_t>& centroid_ids) {
  logger->log(LogLevel::INFO, "UpdateMetadata");
  StoreMetadataSummaries(metadata, centroid_ids, true);
}

void EncryptedIndex::ReplaceMetadataSummaries(const std::vector<std::string>& metadata,
                                              const std::vector<uint32_t>& centroid_ids) {
  logger->log(LogLevel::INFO, "Replacing the cluster metadata summaries");
  StoreMetadataSummaries(metadata, centroid_ids, false);
}

void EncryptedIndex::StoreMetadataSummaries(const std::vector<std::string>& metadata,
                                            const std::vector<uint32_t>& centroid_ids,
                                            bool merge_with_stored) {
  // Each text is summarised under the cluster id at the same position, so the two lists must be
  // the same length.
  if (metadata.size() != centroid_ids.size()) {
    throw std::invalid_argument("Expected one cluster id per metadata text, got " +
                                std::to_string(centroid_ids.size()) + " for " +
                                std::to_string(metadata.size()) + " texts");
  }
  std::set<std::string> fields;
  internal::IncomingSummaries incoming;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    // Blank and unparsable texts are skipped, the latter with a WARNING that gives its position
    // and the parse problem; neither fails the call.
    if (IsBlank(metadata[i])) {
      continue;
    }
    std::string problem;
    const std::optional<nlohmann::json> document = internal::ParseMetadataText(metadata[i], problem);
    if (!document) {
      logger->log(LogLevel::WARNING,
                  "Skipping invalid JSON metadata at index " + std::to_string(i) + ": " + problem);
      continue;
    }
    // Collects the document's keys into `fields` and its summary records into `incoming`, under
    // centroid_ids[i].
    internal::RetrieveKeysAndMetadataCentroidMap(*document, fields, centroid_ids[i], incoming, "");
  }
  // With no field found, nothing is written, even when replacing, so the stored summaries stay as
  // they were.
  if (fields.empty()) {
    logger->log(LogLevel::INFO, "No valid metadata found to update, skipping metadata update");
    return;
  }
  // The set gives sorted names without duplicates; the `field` index in the merge below refers to
  // this order.
  const std::vector<std::string> names(fields.begin(), fields.end());
  ombrix_encrypted_index::Client& client = ConnectedClient();
  if (!merge_with_stored) {
    // Replacing builds each field's summary from an empty buffer, one per name, so nothing stored
    // is read.
    client.AddCentroidMetadata(names,
                               internal::UpdateFlatbuffer(names, std::vector<internal::SummaryBuffer>(names.size()), incoming));
    return;
  }
  // Other processes merge into the same summaries at the same time: each field is merged by
  // compare-and-set, from a fresh copy of the incoming records at every attempt.
  client.MergeCentroidMetadata(names, [&](size_t field, const internal::SummaryBuffer& stored) {
    internal::IncomingSummaries records;
    records[names[field]] = incoming[names[field]];
    return internal::UpdateFlatbuffer({names[field]}, {stored}, records).front();
  });
}

}  // namespace ombrix
