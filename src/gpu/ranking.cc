// Host bodies of the GPU rankers: the same empty-input rule, K cap, metric dispatch and checks as
// the CPU rankers, then one kernel launch (ranking_kernels.h) and the mapping of the slot hashes
// back to ids and metadata.
#include "gpu/ranking.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "cpu/top_k.h"
#include "gpu/id_hashes.h"
#include "gpu/ranking_kernels.h"

namespace ombrix::internal::gpu::ranking {
namespace {

// True when METADATA appears anywhere in include, however often.
bool WantsMetadata(const std::vector<ResultFields>& include) {
  return std::find(include.begin(), include.end(), ResultFields::METADATA) != include.end();
}

// Candidate counts travel as 32-bit counts on the device.
void CheckCandidateCount(const ombrix_encrypted_index::QueryResult& candidates) {
  // An empty candidate list passes; the public rankers have already returned for it.
  if (candidates.item_ids.size() > UINT32_MAX) throw std::length_error("Too many candidates for GPU ranking");
}

// A row width that the kernels read without gaps: pq_dim codes per candidate, candidate order.
std::vector<uint32_t> PackedCodes(const Array2D<unsigned int>& codes, uint64_t n_candidates, uint64_t pq_dim) {
  // Copies the first pq_dim columns of each of the first n_candidates rows; its only caller runs
  // cpu::ranking::CheckCodes first.
  std::vector<uint32_t> packed(n_candidates * pq_dim);
  for (uint64_t i = 0; i < n_candidates; ++i) std::copy_n(codes.row(i), pq_dim, packed.begin() + i * pq_dim);
  return packed;
}

// Refuses codebooks that are not pq_dim equal matrices covering the query dimension.
void CheckCodebooks(const std::vector<Quantizer>& pq_quantizers, uint64_t dim) {
  const auto same_shape = [&](const Quantizer& quantizer) {
    const Array2D<float>& c = quantizer.centroids;
    const Array2D<float>& first = pq_quantizers[0].centroids;
    // The data.size() test makes each matrix exactly rows * cols floats, so the flattened
    // codebooks put codebook s at offset s * rows * cols.
    return c.rows == first.rows && c.cols == first.cols && c.data.size() == c.rows * c.cols;
  };
  // The empty test comes first, so pq_quantizers[0] is only read when it exists; for example, 8
  // codebooks of 32 columns cover a dimension of 256.
  if (pq_quantizers.empty() || !std::all_of(pq_quantizers.begin(), pq_quantizers.end(), same_shape) ||
      pq_quantizers[0].centroids.cols * pq_quantizers.size() != dim) {
    throw std::invalid_argument("Query embedding dimension must match product quantizer dimension");
  }
}

template <typename Body>
QueryResults DispatchMetric(DistanceMetric metric, Body body) {
  // Turns the runtime metric into a compile-time constant, so the body is instantiated once per
  // metric and each metric gets its own kernel at compile time.
  switch (metric) {
    case DistanceMetric::Cosine:
      return body(std::integral_constant<DistanceMetric, DistanceMetric::Cosine>{});
    case DistanceMetric::Euclidean:
      return body(std::integral_constant<DistanceMetric, DistanceMetric::Euclidean>{});
    case DistanceMetric::SquaredEuclidean:
      return body(std::integral_constant<DistanceMetric, DistanceMetric::SquaredEuclidean>{});
  }
  // Reached only for a value outside the three enumerators.
  throw std::runtime_error("Unsupported distance metric.");
}

}  // namespace

QueryResults RankIVF(const ombrix_encrypted_index::QueryResult& candidates, const QuantizedQueries& quantized_queries,
                     uint32_t top_k) {
  // Empty input gives num_queries empty result lists without touching the device. Unlike the Flat
  // and PQ rankers, top_k is not capped at the candidate count here.
  if (candidates.item_ids.empty() || quantized_queries.num_queries == 0 || top_k == 0) {
    return QueryResults(quantized_queries.num_queries, 0);
  }
  // Candidate ranges are checked before the count, so a malformed walk reports the CPU ranker's
  // error first.
  cpu::ranking::CheckCandidateRanges(candidates, quantized_queries);
  CheckCandidateCount(candidates);
  const Array2D<float>& probe_distances = quantized_queries.probe_distances;
  // The distances travel with the probes to LaunchRankIVF, so both matrices must agree in rows,
  // columns and length.
  if (probe_distances.rows != quantized_queries.probes.rows || probe_distances.cols != quantized_queries.probes.cols ||
      probe_distances.data.size() != quantized_queries.probes.data.size()) {
    throw std::invalid_argument("Probe distances do not match the probes");
  }
  // Hashes are computed once and serve both the kernel and AssembleIds, which looks the slots up
  // among the same values.
  const std::vector<uint64_t> hashes = ConvertItemIDsToHashes(candidates.item_ids);
  // results is sized num_queries x top_k before the launch, which is handed it and returns only
  // the slot hashes.
  QueryResults results(quantized_queries.num_queries, top_k);
  const CandidateWalk walk{hashes, candidates.token_indices, quantized_queries.probes};
  const std::vector<uint64_t> slots = LaunchRankIVF(walk, probe_distances, results);
  // There is no include list here, so only ids are filled.
  AssembleIds(candidates, hashes, slots, false, results);
  return results;
}

QueryResults RankIVFFlat(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<float>& vectors,
                         const QuantizedQueries& quantized_queries, const Array2D<float>& queries, uint32_t top_k,
                         DistanceMetric metric, std::vector<ResultFields> include) {
  // A query matrix with no rows also counts as empty input here, besides the conditions RankIVF
  // checks.
  if (candidates.item_ids.empty() || quantized_queries.num_queries == 0 || queries.rows == 0 || top_k == 0) {
    return QueryResults(quantized_queries.num_queries, 0);
  }
  // K cap: top_k 10 over 3 candidates gives 3 slots per query.
  const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(top_k, candidates.item_ids.size()));
  // include is moved into the one body that runs.
  return DispatchMetric(metric, [&](auto m) {
    return RankIVFFlatMetric<decltype(m)::value>(candidates, vectors, quantized_queries, queries, k,
                                                 std::move(include));
  });
}

template <DistanceMetric metric>
QueryResults RankIVFFlatMetric(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<float>& vectors,
                               const QuantizedQueries& quantized_queries, const Array2D<float>& queries, uint32_t k,
                               std::vector<ResultFields> include) {
  const bool want_metadata = WantsMetadata(include);
  const std::vector<uint64_t> hashes = ConvertItemIDsToHashes(candidates.item_ids);
  if (queries.cols != vectors.cols) {
    throw std::invalid_argument("Query embedding dimension must match embedding dimension");
  }
  // Row i of vectors is candidate i's embedding, so the counts must match and the matrix must be
  // dense.
  if (vectors.rows != candidates.item_ids.size() || vectors.data.size() != vectors.rows * vectors.cols) {
    throw std::invalid_argument("Matching IDs and embeddings have different sizes");
  }
  // These checks all run on the host, so a bad argument fails before any device work.
  cpu::ranking::CheckCandidateRanges(candidates, quantized_queries);
  cpu::ranking::CheckQueryRows(queries, quantized_queries);
  CheckCandidateCount(candidates);
  // Sized with the capped k, so every query has min(top_k, candidates) slots.
  QueryResults results(quantized_queries.num_queries, k);
  const CandidateWalk walk{hashes, candidates.token_indices, quantized_queries.probes};
  // slots holds one candidate hash per result slot, with 0 for an empty one.
  const std::vector<uint64_t> slots = LaunchRankIVFFlat<metric>(walk, queries, vectors, results);
  AssembleIds(candidates, hashes, slots, want_metadata, results);
  return results;
}

QueryResults RankIVFPQ(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<unsigned int>& codes,
                       const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                       const std::vector<Quantizer>& pq_quantizers, uint32_t top_k, DistanceMetric metric,
                       std::vector<ResultFields> include) {
  if (candidates.item_ids.empty() || quantized_queries.num_queries == 0 || queries.rows == 0 || top_k == 0) {
    return QueryResults(quantized_queries.num_queries, 0);
  }
  const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(top_k, candidates.item_ids.size()));
  return DispatchMetric(metric, [&](auto m) {
    return RankIVFPQMetric<decltype(m)::value>(candidates, codes, quantized_queries, queries, pq_quantizers, k,
                                               std::move(include));
  });
}

template <DistanceMetric metric>
QueryResults RankIVFPQMetric(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<unsigned int>& codes,
                             const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                             const std::vector<Quantizer>& pq_quantizers, uint32_t k,
                             std::vector<ResultFields> include) {
  const bool want_metadata = WantsMetadata(include);
  const std::vector<uint64_t> hashes = ConvertItemIDsToHashes(candidates.item_ids);
  // The codebook shapes are checked against queries.cols before the codes, so pq_dim and n_codes
  // below come from matching matrices.
  CheckCodebooks(pq_quantizers, queries.cols);
  cpu::ranking::CheckCandidateRanges(candidates, quantized_queries);
  cpu::ranking::CheckQueryRows(queries, quantized_queries);
  cpu::ranking::CheckCodes(codes, candidates.item_ids.size(), pq_quantizers);
  CheckCandidateCount(candidates);
  const uint64_t pq_dim = pq_quantizers.size();
  // The codebooks are concatenated in quantizer order: row c of codebook s starts at (s * n_codes
  // + c) * sub_dim, the layout PQDistance reads.
  std::vector<float> codebooks;
  for (const Quantizer& quantizer : pq_quantizers) {
    codebooks.insert(codebooks.end(), quantizer.centroids.data.begin(), quantizer.centroids.data.end());
  }
  QueryResults results(quantized_queries.num_queries, k);
  const CandidateWalk walk{hashes, candidates.token_indices, quantized_queries.probes};
  const std::vector<uint64_t> slots =
      LaunchRankIVFPQ<metric>(walk, queries, PackedCodes(codes, candidates.item_ids.size(), pq_dim), codebooks, pq_dim,
                              pq_quantizers[0].centroids.rows, results);
  // Metadata is filled only when include asked for it.
  AssembleIds(candidates, hashes, slots, want_metadata, results);
  return results;
}

// Explicit instances of both per-metric bodies for each metric DispatchMetric can pick, six in
// all.
#define OMBRIX_INSTANTIATE_RANKERS(metric)                                                                   \
  template QueryResults RankIVFFlatMetric<metric>(const ombrix_encrypted_index::QueryResult&,                \
                                                  const Array2D<float>&, const QuantizedQueries&,            \
                                                  const Array2D<float>&, uint32_t, std::vector<ResultFields>); \
  template QueryResults RankIVFPQMetric<metric>(const ombrix_encrypted_index::QueryResult&,                  \
                                                const Array2D<unsigned int>&, const QuantizedQueries&,       \
                                                const Array2D<float>&, const std::vector<Quantizer>&,        \
                                                uint32_t, std::vector<ResultFields>);
OMBRIX_INSTANTIATE_RANKERS(DistanceMetric::Cosine)
OMBRIX_INSTANTIATE_RANKERS(DistanceMetric::Euclidean)
OMBRIX_INSTANTIATE_RANKERS(DistanceMetric::SquaredEuclidean)
#undef OMBRIX_INSTANTIATE_RANKERS

}  // namespace ombrix::internal::gpu::ranking
