#include <algorithm>
#include <stdexcept>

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
  ScanProbedCandidates<selection>(vectors, queries, quantized_queries, offsets,
                                  [&](uint64_t query, const float* walk) {
                                    TopK top(k);
                                    for (uint64_t p = 0; p < probes.cols; ++p) {
                                      const unsigned int cluster = probes.row(query)[p];
                                      for (uint64_t j = offsets[cluster]; j < offsets[cluster + 1]; ++j) {
                                        top.Offer(*walk++, &candidates.item_ids[j], MetadataOf(candidates, j));
                                      }
                                    }
                                    top.WriteRow(results, query, want_metadata,
                                                 metric == DistanceMetric::Euclidean);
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
