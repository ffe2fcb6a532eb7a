// The read road of an index: the probe count, the exhaustive search of an untrained index and the
// clustered search of a trained one (cluster pruning, query quantization, retrieval, item
// filtering, ranking).
#include <malloc.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cpu/pq_code_blocks.h"
#include "cpu/probed_scan.h"
#include "cpu/ranking.h"
#include "index/admissible_input.h"
#include "index/compute_steps.h"
#include "index/encrypted_index.h"
#include "core/thread_count.h"
#include "index/guarded_operation.h"
#include "index/parsed_filter.h"
#include "metadata/candidate_filter.h"
#include "metadata/filter_language.h"
#include "metadata/filter_operands.h"

namespace ombrix {

namespace {

using ombrix_encrypted_index::QueryResult;

constexpr uint64_t kUntrainedWarningThreshold = 50000;
// A query whose retrieval fetched at least this many bytes of records hands the heap's free pages
// back to the system when it ends: the fetched records' opened copies, the merge's and the
// ranking's buffers are freed by then, but would otherwise stay resident beside the cache they
// filled (reused only by a later fetch as large).
constexpr uint64_t kTrimAfterFetchedBytes = uint64_t{32} << 20;

// What the CPU ranking of IVF-Flat under `metric` wants the cluster cache to keep beside the rows.
ombrix_encrypted_index::RowNormsFunction KeptRowNorms(DistanceMetric metric) {
  return metric == DistanceMetric::Cosine ? &internal::cpu::ranking::SquaredRowNorms : nullptr;
}

// What the cluster cache keeps beside the rows of a query with `filters`: their parsed metadata.
ombrix_encrypted_index::MetadataFormFunction KeptMetadataForm(const std::string& filters) {
  return filters.empty() ? nullptr : &internal::ParseClusterMetadata;
}

// The CPU ranking of IVF-Flat over the candidates' payload rows where they lie.
QueryResults RankPayloadsInPlace(const QueryResult& candidates, const internal::QuantizedQueries& quantized,
                                 const Array2D<float>& queries, uint32_t top_k, DistanceMetric metric,
                                 const std::vector<ResultFields>& include) {
  return internal::cpu::ranking::RankIVFFlatInPlace(
      candidates, internal::cpu::ranking::CandidateVectors::OfPayloads(candidates), quantized, queries, top_k,
      metric, include);
}

// Candidates whose record is gone (deleted items still counted under their cluster) come back
// without an id; they are no result.
void DropMissingRecords(QueryResult& candidates) {
  size_t kept = 0;
  const size_t n = candidates.item_ids.size();
  const bool with_payloads = candidates.payloads.cols != 0 && candidates.payloads.rows == n;
  const bool with_flags = candidates.filter_passed.size() == n;
  std::vector<uint64_t> kept_before(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    kept_before[i] = kept;
    if (candidates.item_ids[i].empty()) continue;
    if (kept != i) {
      candidates.item_ids[kept] = std::move(candidates.item_ids[i]);
      if (i < candidates.metadata.size()) candidates.metadata[kept] = std::move(candidates.metadata[i]);
      if (with_flags) candidates.filter_passed[kept] = candidates.filter_passed[i];
      if (with_payloads) {
        std::copy_n(candidates.payloads.row(i), candidates.payloads.cols, candidates.payloads.row(kept));
      }
    }
    ++kept;
  }
  kept_before[n] = kept;
  if (kept == n) return;
  for (uint64_t& offset : candidates.token_indices) offset = kept_before[offset];
  candidates.item_ids.resize(kept);
  candidates.metadata.resize(std::min(candidates.metadata.size(), kept));
  if (with_flags) candidates.filter_passed.resize(kept);
  if (with_payloads) {
    candidates.payloads.rows = kept;
    candidates.payloads.data.resize(kept * candidates.payloads.cols);
  }
}

internal::QuantizedQueries AllInClusterZero(uint64_t rows) {
  internal::QuantizedQueries quantized;
  quantized.num_queries = rows;
  quantized.centroid_ids = {0};
  quantized.probes = Array2D<unsigned int>(rows, 1);
  quantized.probe_distances = Array2D<float>(rows, 1);
  return quantized;
}

}  // namespace

QueryResults EncryptedIndex::Query(Array2D<float>& queries, const QueryParams& params) {
  const internal::ThreadCountScope threads(cpu_threads);
  return internal::RunGuarded(*logger, telemetry.get(), "Query", [&] {
    logger->info("Query");
    if (queries.rows == 0) throw std::invalid_argument("Query vectors cannot be empty.");
    ConnectedClient();
    // Parsed first so that a trained index reads the summaries of its fields with the counter map,
    // yet judged below, after the queries, as before: an untrained and a trained index refuse alike.
    std::shared_ptr<internal::ParsedFilter> parsed;
    std::exception_ptr filter_refused;
    try {
      parsed = ParsedFilterOf(params.filters);
    } catch (const std::exception&) {
      filter_refused = std::current_exception();
    }
    // A dimension or a training that another process stored counts before the queries are judged.
    CheckAndReloadQuantizers(true, is_trained && parsed && !parsed->filter.empty()
                                       ? internal::GetUniqueMetadataKeys(parsed->filter)
                                       : std::vector<std::string>());
    const IndexConfig& config = *index_config;
    if (config.dimension() == 0) {
      const std::string message =
          "Index dimension is not set. Please upsert vectors first to auto-detect dimension.";
      logger->error(message);
      throw std::runtime_error(message);
    }
    if (queries.cols != config.dimension()) {
      const std::string message = "The dimension of the vectors provided (" + std::to_string(queries.cols) +
                                  ") doesn't match the index configuration (" +
                                  std::to_string(config.dimension()) + ").";
      logger->error(message);
      throw std::invalid_argument(message);
    }
    if (const auto problem = internal::InadmissibleRow(queries, "The query vector at row")) {
      logger->error(*problem);
      throw std::invalid_argument(*problem);
    }
    // The patterns compiled to judge the filter serve every filtering step of the call.
    if (filter_refused) std::rethrow_exception(filter_refused);
    if (params.top_k > std::numeric_limits<uint32_t>::max()) {
      const std::string message = "top_k must be at most " + std::to_string(std::numeric_limits<uint32_t>::max());
      logger->error(message);
      throw std::invalid_argument(message);
    }
    const uint64_t fetched_before = index_client->fetched_record_bytes();
    QueryResults results = RetrieveOutsideRelayout(queries, params, parsed->filter, parsed->operands);
    if (index_client->fetched_record_bytes() - fetched_before >= kTrimAfterFetchedBytes) malloc_trim(0);
    CountUsage(internal::TelemetryAggregator::OperationType::QUERY, queries.rows * params.top_k);
    return results;
  });
}

std::shared_ptr<internal::ParsedFilter> EncryptedIndex::ParsedFilterOf(const std::string& text) {
  if (parsed_filter_ && parsed_filter_->text == text) return parsed_filter_;
  auto parsed = std::make_shared<internal::ParsedFilter>(text);
  if (!text.empty()) parsed_filter_ = parsed;
  return parsed;
}

QueryParams EncryptedIndex::SettledProbes(const QueryParams& params) {
  QueryParams settled = params;
  const uint64_t n_lists = Config().n_lists();
  if (settled.n_probes == 0) {
    // The map this query read ahead is current: it is not read again for its count.
    const uint64_t stored = map_read_ahead_ ? index_client->counted_vectors() : index_client->num_vectors();
    settled.n_probes = stored == 0 ? 1 : (stored + 80 * settled.top_k * n_lists - 1) / stored;
  }
  if (n_lists < settled.n_probes) {
    logger->warning("n_probes exceeds n_lists. Capping to n_lists (" + std::to_string(n_lists) + ").");
    settled.n_probes = n_lists;
  }
  return settled;
}

QueryResults EncryptedIndex::RetrieveOutsideRelayout(Array2D<float>& queries, const QueryParams& params,
                                                     const nlohmann::json& filter,
                                                     internal::FilterOperands& operands) {
  QueryResults results;
  ReadOutsideRelayout([&] {
    // Settled again after a pick-up: the number of lists may have changed.
    const QueryParams settled = SettledProbes(params);
    results = is_trained ? RetrieveTrained(queries, settled, filter, operands)
                         : RetrieveUntrained(queries, settled, filter, operands);
  });
  return results;
}

QueryResults EncryptedIndex::RetrieveUntrained(Array2D<float>& queries, const QueryParams& params,
                                               const nlohmann::json& filter, internal::FilterOperands& operands) {
  logger->info("RetrieveUntrained");
  ombrix_encrypted_index::Client& client = *index_client;
  // The map this query read ahead is current: it is not read again for its count.
  const bool map_read_ahead = std::exchange(map_read_ahead_, false);
  if ((map_read_ahead ? client.counted_vectors() : client.num_vectors()) > kUntrainedWarningThreshold) {
    const std::string warning = "Warning: querying untrained index with more than " +
                                std::to_string(kUntrainedWarningThreshold) +
                                " indexed vectors.\nQueries may be slow; consider calling `TrainIndex()` to "
                                "speed up queries.";
    logger->warning(warning);
  }
  const internal::QuantizedQueries quantized = AllInClusterZero(queries.rows);
  std::vector<uint32_t> cluster_zero = {0};
  QueryResult candidates = client.RetrieveNeighbors(cluster_zero, true, KeptRowNorms(index_config->metric),
                                                    KeptMetadataForm(params.filters), nullptr, map_read_ahead);
  internal::MarkFilterPassed(filter, candidates, operands);
  return RankPayloadsInPlace(candidates, quantized, queries, static_cast<uint32_t>(params.top_k),
                             index_config->metric, params.include);
}

QueryResults EncryptedIndex::RetrieveTrained(Array2D<float>& queries, const QueryParams& params,
                                             const nlohmann::json& filter, internal::FilterOperands& operands) {
  logger->info("RetrieveTrained");
  const float widening = params.greedy ? 1.0f : 0.0f;
  const auto top_k = static_cast<uint32_t>(params.top_k);
  const IndexConfig& config = *index_config;
  const internal::QuerySteps steps = internal::ChooseQuerySteps(gpu_config);

  // Where every cluster passes (no filter, or none that the summaries rule a cluster out for), the
  // quantizer is used as it is, not copied.
  std::vector<unsigned int> passing;
  std::vector<internal::Quantizer> filtered_coarse;
  const bool filtered = !params.filters.empty();
  // The pre-filtering reads the clusters' metadata summaries, which the map must not be older than:
  // a map read ahead came with them, in the same step.
  const bool map_read_ahead = std::exchange(map_read_ahead_, false);
  bool reduced = false;
  if (filtered) {
    std::optional<internal::JudgedClusters>* judged = parsed_filter_ && &parsed_filter_->filter == &filter
                                                          ? &parsed_filter_->judged
                                                          : nullptr;
    passing = PassingClusters(filter, config.index_type != IndexType::IVF, map_read_ahead, judged);
    reduced = passing != AllClusters();
    if (reduced) filtered_coarse = ReducedCoarse(quantizer_models.coarse, passing);
  }
  const std::vector<internal::Quantizer>& coarse = reduced ? filtered_coarse : quantizer_models.coarse;
  const int32_t passing_clusters = coarse.empty() ? 0 : coarse.front().n_clusters;
  if (filtered) logger->info("Pre-filtered to " + std::to_string(passing_clusters) + " centroids.");
  if (passing_clusters <= 0) {
    // No cluster can hold a match: the summaries read with the map (when it was read ahead) told.
    if (map_read_ahead) index_client->NoteServedByMapRead();
    return QueryResults(queries.rows, 0);
  }

  internal::QuantizedQueries quantized;
  switch (config.index_type) {
    case IndexType::IVF:
      quantized = steps.quantize_with_distances(queries, coarse, params.n_probes, config.metric, widening);
      break;
    case IndexType::IVFFLAT:
    case IndexType::IVFPQ:
      quantized = steps.quantize(queries, coarse, params.n_probes, config.metric, widening);
      break;
    default: {
      const std::string message = "Unsupported index type for quantization.";
      logger->error(message);
      throw std::invalid_argument(message);
    }
  }
  std::vector<uint32_t> probed;
  probed.reserve(quantized.centroid_ids.size());
  const uint64_t n_passing = reduced ? passing.size() : static_cast<uint64_t>(passing_clusters);
  for (uint32_t position : quantized.centroid_ids) {
    if (position >= n_passing) {
      const std::string message = "Invalid filtered centroid index: " + std::to_string(position) +
                                  " (mapping size: " + std::to_string(n_passing) + ")";
      logger->error(message);
      throw std::out_of_range(message);
    }
    probed.push_back(reduced ? passing[position] : position);
  }
  // The CPU rankings of IVF-Flat and IVF-PQ read the payload rows (vectors, codes) where they lie
  // and pass over missing records and those a filter refused themselves; the other rankings take
  // one matrix without gaps.
  const bool pq = config.index_type == IndexType::IVFPQ;
  const bool flat_in_place = config.index_type == IndexType::IVFFLAT && !steps.on_gpu;
  const bool pq_in_place = pq && !steps.on_gpu;
  const bool in_place = flat_in_place || pq_in_place;
  const std::optional<ombrix_encrypted_index::PayloadForm> code_blocks =
      pq_in_place ? internal::cpu::ranking::PQCodeBlocksForm(quantizer_models.pq, config.metric) : std::nullopt;
  QueryResult candidates =
      index_client->RetrieveNeighbors(probed, in_place, pq ? nullptr : KeptRowNorms(config.metric),
                                      in_place ? KeptMetadataForm(params.filters) : nullptr,
                                      code_blocks ? &*code_blocks : nullptr, map_read_ahead);
  if (in_place && filtered) internal::MarkFilterPassed(filter, candidates, operands);
  if (pq_in_place) {
    return internal::cpu::ranking::RankIVFPQInPlace(
        candidates, internal::cpu::ranking::CandidateCodes::OfPayloads(candidates), quantized, queries,
        quantizer_models.pq, top_k, config.metric, params.include);
  }
  if (in_place) {
    return RankPayloadsInPlace(candidates, quantized, queries, top_k, config.metric, params.include);
  }
  DropMissingRecords(candidates);
  // A trained IVF index filters through the cluster pruning above only.
  if (config.index_type != IndexType::IVF && !params.filters.empty()) {
    candidates = PostFilteringParsed(candidates, filter, &operands);
  }
  switch (config.index_type) {
    case IndexType::IVF:
      return steps.rank_ivf(candidates, quantized, top_k);
    case IndexType::IVFFLAT: {
      const Array2D<float> vectors = internal::PayloadsAs<float>(candidates.payloads);
      return steps.rank_ivf_flat(candidates, vectors, quantized, queries, top_k, config.metric, params.include);
    }
    default: {
      const Array2D<unsigned int> codes = internal::PayloadsAs<unsigned int>(candidates.payloads);
      return steps.rank_ivf_pq(candidates, codes, quantized, queries, quantizer_models.pq, top_k, config.metric,
                               params.include);
    }
  }
}

}  // namespace ombrix
