#include <algorithm>
#include <stdexcept>

#include "cpu/distance.h"
#include "cpu/ranking.h"
#include "cpu/top_k.h"

namespace ombrix::internal::cpu::ranking {

QueryResults RankIVFPQ(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<unsigned int>& codes,
                       const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                       const std::vector<Quantizer>& pq_quantizers, uint32_t top_k, DistanceMetric metric,
                       std::vector<ResultFields> include) {
  if (candidates.item_ids.empty() || quantized_queries.num_queries == 0 || queries.rows == 0 || top_k == 0) {
    return QueryResults(quantized_queries.num_queries, 0);
  }
  const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(top_k, candidates.item_ids.size()));
  switch (metric) {
    case DistanceMetric::Cosine:
      return RankIVFPQMetric<DistanceMetric::Cosine>(candidates, codes, quantized_queries, queries, pq_quantizers,
                                                      k, std::move(include));
    case DistanceMetric::Euclidean:
      return RankIVFPQMetric<DistanceMetric::Euclidean>(candidates, codes, quantized_queries, queries,
                                                         pq_quantizers, k, std::move(include));
    case DistanceMetric::SquaredEuclidean:
      return RankIVFPQMetric<DistanceMetric::SquaredEuclidean>(candidates, codes, quantized_queries, queries,
                                                                pq_quantizers, k, std::move(include));
  }
  throw std::runtime_error("Unsupported distance metric.");
}

template <DistanceMetric metric>
QueryResults RankIVFPQMetric(const ombrix_encrypted_index::QueryResult& candidates,
                             const Array2D<unsigned int>& codes, const QuantizedQueries& quantized_queries,
                             const Array2D<float>& queries, const std::vector<Quantizer>& pq_quantizers,
                             uint32_t k, std::vector<ResultFields> include) {
  const bool want_metadata = std::find(include.begin(), include.end(), ResultFields::METADATA) != include.end();
  const uint64_t sub_dim = pq_quantizers.empty() ? 0 : pq_quantizers[0].centroids.cols;
  const uint64_t n_parts = pq_quantizers.size();
  const bool same_widths = std::all_of(pq_quantizers.begin(), pq_quantizers.end(),
                                       [&](const Quantizer& q) { return q.centroids.cols == sub_dim; });
  if (sub_dim * n_parts != queries.cols || !same_widths) {
    throw std::invalid_argument("Query embedding dimension does not match product quantizer");
  }
  CheckCandidateRanges(candidates, quantized_queries);
  CheckQueryRows(queries, quantized_queries);
  CheckCodes(codes, candidates.item_ids.size(), pq_quantizers);

  // Euclidean ranking sums squared parts and takes the root of the kept sums.
  constexpr DistanceMetric part_metric =
      metric == DistanceMetric::Cosine ? DistanceMetric::Cosine : DistanceMetric::SquaredEuclidean;
  const Array2D<unsigned int>& probes = quantized_queries.probes;
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  QueryResults results(quantized_queries.num_queries, k);
  TopK top(k);
  for (uint64_t query = 0; query < quantized_queries.num_queries; ++query) {
    const float* query_row = queries.row(query);
    for (uint64_t p = 0; p < probes.cols; ++p) {
      const unsigned int cluster = probes.row(query)[p];
      for (uint64_t j = offsets[cluster]; j < offsets[cluster + 1]; ++j) {
        float distance = 0.0f;
        for (uint64_t m = 0; m < n_parts; ++m) {
          const Span<const float> part{query_row + m * sub_dim, sub_dim};
          const Span<const float> centroid{pq_quantizers[m].centroids.row(codes.row(j)[m]), sub_dim};
          distance += utils::ComputeDistance<part_metric>(part, centroid);
        }
        top.Offer(distance, &candidates.item_ids[j], MetadataOf(candidates, j));
      }
    }
    top.WriteRow(results, query, want_metadata, metric == DistanceMetric::Euclidean);
  }
  return results;
}

template QueryResults RankIVFPQMetric<DistanceMetric::Cosine>(const ombrix_encrypted_index::QueryResult&,
                                                              const Array2D<unsigned int>&, const QuantizedQueries&,
                                                              const Array2D<float>&, const std::vector<Quantizer>&,
                                                              uint32_t, std::vector<ResultFields>);
template QueryResults RankIVFPQMetric<DistanceMetric::Euclidean>(const ombrix_encrypted_index::QueryResult&,
                                                                 const Array2D<unsigned int>&,
                                                                 const QuantizedQueries&, const Array2D<float>&,
                                                                 const std::vector<Quantizer>&, uint32_t,
                                                                 std::vector<ResultFields>);
template QueryResults RankIVFPQMetric<DistanceMetric::SquaredEuclidean>(
    const ombrix_encrypted_index::QueryResult&, const Array2D<unsigned int>&, const QuantizedQueries&,
    const Array2D<float>&, const std::vector<Quantizer>&, uint32_t, std::vector<ResultFields>);

}  // namespace ombrix::internal::cpu::ranking
