/*
 * Ranks IVF candidates per query without computing any distance: each query walks its probed
 * clusters in probe order and copies candidate ids from each cluster's slice of the candidate
 * list, giving every id its cluster's probe distance. Queries run in parallel, each writing only
 * its own row of the results.
 */
#include <stdexcept>

#include "cpu/parallel.h"
#include "cpu/ranking.h"
#include "cpu/top_k.h"

namespace ombrix::internal::cpu::ranking {

QueryResults RankIVF(const ombrix_encrypted_index::QueryResult& candidates,
                     const QuantizedQueries& quantized_queries, uint32_t top_k) {
  if (candidates.item_ids.empty() || quantized_queries.num_queries == 0 || top_k == 0) {
    // Empty input yields results of width 0.
    return QueryResults(quantized_queries.num_queries, 0);
  }
  CheckCandidateRanges(candidates, quantized_queries);
  const Array2D<unsigned int>& probes = quantized_queries.probes;
  const Array2D<float>& probe_distances = quantized_queries.probe_distances;
  if (probe_distances.rows != probes.rows || probe_distances.cols != probes.cols) {
    throw std::invalid_argument("Probe distances do not match the probes");
  }
  const std::vector<uint64_t>& offsets = candidates.token_indices;

  QueryResults results(quantized_queries.num_queries, top_k);
  ParallelFor(quantized_queries.num_queries, [&](uint64_t query) {
    if (query >= results.num_queries) throw std::out_of_range("Query index is out of bounds");
    // The first top_k candidates in probe order, each at its cluster's probe distance.
    uint32_t count = 0;
    for (uint64_t p = 0; p < probes.cols && count < top_k; ++p) {
      const unsigned int cluster = probes.row(query)[p];
      const float distance = probe_distances.row(query)[p];
      // token_indices bound each cluster's slice: with offsets {0, 3, 5}, cluster 1 gives j = 3
      // and 4; counting stops at top_k even within a cluster.
      for (uint64_t j = offsets[cluster]; j < offsets[cluster + 1] && count < top_k; ++j, ++count) {
        // Row-major: query 2, top_k 10, count 4 writes slot 24.
        results.ids.data[query * top_k + count] = candidates.item_ids[j];
        results.distances.data[query * top_k + count] = distance;
      }
    }
    // Below top_k when the probed clusters hold fewer candidates.
    results.counts[query] = count;
  });
  return results;
}

}  // namespace ombrix::internal::cpu::ranking
