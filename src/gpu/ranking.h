// GPU twins of the CPU ranking steps (cpu/ranking.h), with the same signatures. The index picks
// them per call when its GPU flags hold QUERY. The GPU build implements them in src/gpu; the
// CPU-only build links src/cpu_only, whose versions raise the CUDA-required error.
#pragma once

#include <cstdint>
#include <vector>

#include "core/index_config.h"
#include "core/types.h"
#include "cpu/quantizer.h"
#include "cpu/query_results.h"
#include "encrypted_index/records.h"

namespace ombrix::internal::gpu::ranking {

QueryResults RankIVFFlat(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<float>& vectors,
                         const QuantizedQueries& quantized_queries, const Array2D<float>& queries, uint32_t top_k,
                         DistanceMetric metric, std::vector<ResultFields> include);

// The per-metric bodies, with K (top_k capped at the number of candidates) in place of top_k.
// Instances: all three metrics.
template <DistanceMetric metric>
QueryResults RankIVFFlatMetric(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<float>& vectors,
                               const QuantizedQueries& quantized_queries, const Array2D<float>& queries, uint32_t k,
                               std::vector<ResultFields> include);

QueryResults RankIVF(const ombrix_encrypted_index::QueryResult& candidates,
                     const QuantizedQueries& quantized_queries, uint32_t top_k);

QueryResults RankIVFPQ(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<unsigned int>& codes,
                       const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                       const std::vector<Quantizer>& pq_quantizers, uint32_t top_k, DistanceMetric metric,
                       std::vector<ResultFields> include);

template <DistanceMetric metric>
QueryResults RankIVFPQMetric(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<unsigned int>& codes,
                             const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                             const std::vector<Quantizer>& pq_quantizers, uint32_t k,
                             std::vector<ResultFields> include);

}  // namespace ombrix::internal::gpu::ranking
