/*
 * Host arithmetic behind the GPU quantization calls: metric mapping, memory-based batch sizing,
 * the cuVS k-means parameters, and the merge of each query's nearest centroids into one sorted
 * centroid table with per-query positions into it. Only DetermineBatchSize reaches the device: it
 * asks for free memory and hands that to BatchRowsForMemory.
 */
#include "gpu/quantization_support.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "gpu/cuda_check.h"

namespace ombrix::internal::gpu::quantization {

cuvsDistanceType MapDistanceMetric(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return CosineExpanded;
    case DistanceMetric::Euclidean:
      return L2SqrtExpanded;
    case DistanceMetric::SquaredEuclidean:
      return L2Unexpanded;
  }
  throw std::runtime_error("Unsupported distance metric.");
}

size_t BatchRowsForMemory(size_t free_bytes, size_t a, size_t b, size_t c, float fraction) {
  const float row_bytes = static_cast<float>(a + b * c + 1) * 4.0f;
  // Float arithmetic: 1,000,000 free bytes, a 10, b 4, c 2 and fraction 0.5 give rows of 76 bytes,
  // hence 6578 rows.
  const float rows = static_cast<float>(free_bytes) * fraction / row_bytes;
  // Also catches NaN, which fails every comparison.
  if (!(rows >= 1.0f)) return 1;
  // The literal rounds to 2^64 as a float; larger counts would overflow the conversion, so they
  // saturate.
  if (rows >= 18446744073709551615.0f) return SIZE_MAX;
  return static_cast<size_t>(rows);
}

size_t DetermineBatchSize(size_t a, size_t b, size_t c, float fraction) {
  size_t free_bytes = 0;
  size_t total_bytes = 0;
  CheckExecution(cudaMemGetInfo(&free_bytes, &total_bytes));
  return BatchRowsForMemory(free_bytes, a, b, c, fraction);
}

double KMeansTolerance(double tolerance) {
  return tolerance > 0.0 ? tolerance : std::numeric_limits<double>::min();
}

uint64_t FittedClusters(uint64_t rows, uint64_t n_clusters) { return std::min(rows, n_clusters); }

Array2D<float> RepeatCentres(const Array2D<float>& fitted, uint64_t n_clusters) {
  Array2D<float> centres(n_clusters, fitted.cols);
  for (uint64_t r = 0; r < n_clusters; ++r) std::copy_n(fitted.row(r % fitted.rows), fitted.cols, centres.row(r));
  return centres;
}

QuantizedQueries AssembleProbes(uint64_t num_queries, uint64_t k, const std::vector<int64_t>& nearest,
                                const std::vector<float>* distances) {
  QuantizedQueries result;
  result.num_queries = num_queries;
  result.centroid_ids.reserve(nearest.size());
  // Ids are narrowed to uint32 here and the search key below is narrowed the same way, so the
  // lookups match.
  for (int64_t id : nearest) result.centroid_ids.push_back(static_cast<uint32_t>(id));
  std::sort(result.centroid_ids.begin(), result.centroid_ids.end());
  result.centroid_ids.erase(std::unique(result.centroid_ids.begin(), result.centroid_ids.end()),
                            result.centroid_ids.end());
  result.probes = Array2D<unsigned int>(num_queries, k);
  // Each id is present, so lower_bound finds its exact position: nearest {7, 3, 7, 9} gives
  // centroid_ids {3, 7, 9} and probes {1, 0, 1, 2}.
  for (uint64_t i = 0; i < num_queries * k; ++i) {
    const auto at = std::lower_bound(result.centroid_ids.begin(), result.centroid_ids.end(),
                                     static_cast<uint32_t>(nearest[i]));
    result.probes.data[i] = static_cast<unsigned int>(at - result.centroid_ids.begin());
  }
  if (distances != nullptr) {
    result.probe_distances = Array2D<float>(num_queries, k);
    // distances must hold at least num_queries * k entries.
    std::copy_n(distances->begin(), num_queries * k, result.probe_distances.data.begin());
  }
  return result;
}

}  // namespace ombrix::internal::gpu::quantization
