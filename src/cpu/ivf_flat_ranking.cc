#include <algorithm>
#include <limits>
#include <stdexcept>

#include "cpu/distance.h"
#include "cpu/probed_scan.h"
#include "cpu/ranking.h"
#include "cpu/top_k.h"

namespace ombrix::internal::cpu::ranking {

QueryResults RankIVFFlat(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<float>& vectors,
                         const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                         uint32_t top_k, DistanceMetric metric, std::vector<ResultFields> include) {
  if (candidates.item_ids.empty() || quantized_queries.num_queries == 0 || queries.rows == 0 || top_k == 0) {
    return QueryResults(quantized_queries.num_queries, 0);
  }
  const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(top_k, candidates.item_ids.size()));
  switch (metric) {
    case DistanceMetric::Cosine:
      return RankIVFFlatMetric<DistanceMetric::Cosine>(candidates, vectors, quantized_queries, queries, k,
                                                        std::move(include));
    case DistanceMetric::Euclidean:
      return RankIVFFlatMetric<DistanceMetric::Euclidean>(candidates, vectors, quantized_queries, queries, k,
                                                           std::move(include));
    case DistanceMetric::SquaredEuclidean:
      return RankIVFFlatMetric<DistanceMetric::SquaredEuclidean>(candidates, vectors, quantized_queries,
                                                                  queries, k, std::move(include));
  }
  throw std::runtime_error("Unsupported distance metric.");
}

template <DistanceMetric metric>
QueryResults RankIVFFlatMetric(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<float>& vectors,
                               const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                               uint32_t k, std::vector<ResultFields> include) {
  const bool want_metadata = std::find(include.begin(), include.end(), ResultFields::METADATA) != include.end();
  if (vectors.rows != candidates.item_ids.size()) {
    throw std::invalid_argument("Matching IDs and embeddings have different sizes");
  }
  if (vectors.rows == 0) return QueryResults(quantized_queries.num_queries, k);
  if (queries.cols != vectors.cols) {
    throw std::invalid_argument("Query embedding dimension does not match item embedding");
  }
  CheckCandidateRanges(candidates, quantized_queries);
  CheckQueryRows(queries, quantized_queries);

  QueryResults results(quantized_queries.num_queries, k);
  // Euclidean ranking selects on squared distances and takes the root of the kept ones.
  constexpr DistanceMetric selection =
      metric == DistanceMetric::Cosine ? DistanceMetric::Cosine : DistanceMetric::SquaredEuclidean;
  const Array2D<unsigned int>& probes = quantized_queries.probes;
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  const uint64_t dim = queries.cols;
  const EstimateBound<selection> bound(dim);
  ScanProbedCandidates<selection>(
      vectors, queries, quantized_queries, offsets, [&](uint64_t query, const Walk& walk) {
        // First pass: the k-th smallest of the values that each candidate's distance is certainly
        // not above. A candidate farther than that has k nearer ones and is never kept.
        KthSmallest kth(k);
        const float* distance = walk.distances;
        for (uint64_t p = 0; p < probes.cols; ++p) {
          const unsigned int cluster = probes.row(query)[p];
          const float* end = distance + (offsets[cluster + 1] - offsets[cluster]);
          if (walk.exact[p]) {
            for (; distance != end; ++distance) kth.Offer(*distance);
          } else {
            for (; distance != end; ++distance) kth.Offer(bound.PairwiseAtMost(*distance));
          }
        }
        const float keep_at_most = kth.Value();
        // Second pass, in walk order: only a candidate that might be kept is offered, and an
        // estimated one only after its index-order sum is computed.
        TopK top(k);
        float refuse_above = bound.EstimatesRefusedAbove(keep_at_most);  // estimates beyond: never kept
        distance = walk.distances;
        for (uint64_t p = 0; p < probes.cols; ++p) {
          const unsigned int cluster = probes.row(query)[p];
          for (uint64_t j = offsets[cluster]; j < offsets[cluster + 1]; ++j, ++distance) {
            float exact = *distance;
            if (walk.exact[p]) {
              if (exact > keep_at_most) continue;
            } else {
              if (exact > refuse_above && std::isfinite(exact)) continue;
              exact = utils::ComputeDistance<selection>({queries.row(query), dim}, {vectors.row(j), dim});
            }
            if (top.Offer(exact, &candidates.item_ids[j], MetadataOf(candidates, j))) {
              refuse_above = std::min(refuse_above, bound.EstimatesRefusedAbove(top.Bar()));
            }
          }
        }
        top.WriteRow(results, query, want_metadata, metric == DistanceMetric::Euclidean);
      });
  return results;
}

template QueryResults RankIVFFlatMetric<DistanceMetric::Cosine>(const ombrix_encrypted_index::QueryResult&,
                                                                const Array2D<float>&, const QuantizedQueries&,
                                                                const Array2D<float>&, uint32_t,
                                                                std::vector<ResultFields>);
template QueryResults RankIVFFlatMetric<DistanceMetric::Euclidean>(const ombrix_encrypted_index::QueryResult&,
                                                                   const Array2D<float>&, const QuantizedQueries&,
                                                                   const Array2D<float>&, uint32_t,
                                                                   std::vector<ResultFields>);
template QueryResults RankIVFFlatMetric<DistanceMetric::SquaredEuclidean>(
    const ombrix_encrypted_index::QueryResult&, const Array2D<float>&, const QuantizedQueries&,
    const Array2D<float>&, uint32_t, std::vector<ResultFields>);

}  // namespace ombrix::internal::cpu::ranking
