// Ranking of retrieved candidates into per-query top-k results, for the three index kinds:
// IVF-Flat (exact distances to the candidates' stored vectors; also the exhaustive search of an
// untrained index), IVF (each candidate takes its cluster's probe distance) and IVF-PQ (distances
// to the vectors that product-quantization codes reconstruct). Each query considers only the
// candidates of the clusters it probed. Equal distances never displace a kept result; kept results
// are listed by ascending distance, then id bytes, then metadata text. A top_k of 0 answers rows
// without columns. Stateless but for the forms a PQ codebook keeps (made by the first IVF-PQ
// ranking with it): any number of calls may run at once, except IVF-PQ calls sharing codebooks,
// which run one at a time (as an index's calls do).
#pragma once

#include <cstdint>
#include <vector>

#include "core/index_config.h"
#include "core/types.h"
#include "cpu/candidate_vectors.h"
#include "cpu/quantizer.h"
#include "cpu/query_results.h"
#include "encrypted_index/records.h"

namespace ombrix::internal::cpu::ranking {

// `vectors` holds one row per candidate (its stored vector), in the order of candidates.item_ids.
QueryResults RankIVFFlat(const ombrix_encrypted_index::QueryResult& candidates,
                         const Array2D<float>& vectors, const QuantizedQueries& quantized_queries,
                         const Array2D<float>& queries, uint32_t top_k, DistanceMetric metric,
                         std::vector<ResultFields> include);

// The same ranking reading the candidate vectors where they lie (see cpu/candidate_vectors.h).
// Candidates without an id (missing records), and those whose flag in candidates.filter_passed is
// 0, are passed over; where a filter lets at most one candidate in eight stand, only those are
// scored. Many queries that all probe one token (an exhaustive search) are scanned through matrix
// products (cpu/product_scan.h). Every path keeps the pairwise values in walk order.
QueryResults RankIVFFlatInPlace(const ombrix_encrypted_index::QueryResult& candidates,
                                const CandidateVectors& vectors, const QuantizedQueries& quantized_queries,
                                const Array2D<float>& queries, uint32_t top_k, DistanceMetric metric,
                                std::vector<ResultFields> include);

// `k` is the row width, already reduced to the number of candidates.
template <DistanceMetric metric>
QueryResults RankIVFFlatMetric(const ombrix_encrypted_index::QueryResult& candidates,
                               const CandidateVectors& vectors, const QuantizedQueries& quantized_queries,
                               const Array2D<float>& queries, uint32_t k, std::vector<ResultFields> include);

// Needs quantized queries that carry probe distances. Never returns metadata.
QueryResults RankIVF(const ombrix_encrypted_index::QueryResult& candidates,
                     const QuantizedQueries& quantized_queries, uint32_t top_k);

// `codes` holds one row of PQ codes per candidate; `pq_quantizers` one codebook per sub-vector.
// A candidate's distance is that of the query to the candidate's reconstruction (its codes'
// centroids side by side), from a per-query table of every centroid's part: under cosine
// 1 - (the summed products) / (|query| |reconstruction|), the reconstruction's squared norm
// summed once per candidate from the centroids' squared norms; otherwise the summed squared
// distances of the sub-vectors. Each codebook keeps what the ranking derives from it
// (Quantizer::ranking_forms, made on the calling thread); the queries' work is shared among the
// default team.
QueryResults RankIVFPQ(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<unsigned int>& codes,
                       const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                       const std::vector<Quantizer>& pq_quantizers, uint32_t top_k, DistanceMetric metric,
                       std::vector<ResultFields> include);

// The same ranking reading the candidates' codes where they lie (see cpu/candidate_vectors.h), or,
// where every probed cluster comes with the blocks the cluster cache keeps of its codes for these
// codebooks (candidates.payload_forms, cpu/pq_code_blocks.h), those, with the same results.
// Candidates without an id (missing records), and those whose flag in candidates.filter_passed is
// 0, are passed over.
QueryResults RankIVFPQInPlace(const ombrix_encrypted_index::QueryResult& candidates, const CandidateCodes& codes,
                              const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                              const std::vector<Quantizer>& pq_quantizers, uint32_t top_k, DistanceMetric metric,
                              std::vector<ResultFields> include);

template <DistanceMetric metric>
QueryResults RankIVFPQMetric(const ombrix_encrypted_index::QueryResult& candidates, const CandidateCodes& codes,
                             const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                             const std::vector<Quantizer>& pq_quantizers, uint32_t k,
                             std::vector<ResultFields> include);

}  // namespace ombrix::internal::cpu::ranking
