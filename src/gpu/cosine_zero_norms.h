// All-zero vectors in the GPU query quantizer's cosine distances. cuVS computes the cosine
// distance as 1 - a.b / (|a| |b|), which is NaN when a norm is 0, so such a query would probe
// arbitrary clusters; the CPU quantizer gives distance 1 to every pair with a zero vector and
// probes an all-zero query's lowest-index clusters. These functions make the GPU twin do the same.
// No state; the device function waits for its kernel.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"

namespace ombrix::internal::gpu::quantization {

// Which queries and which centroids have a squared norm of 0 (1 = zero), over `dim` columns.
struct ZeroNorms {
  std::vector<uint8_t> queries;
  std::vector<uint8_t> centroids;
  bool Any() const;
};

// The first `n_queries` query rows and `n_centroids` centroid rows, each of `dim` floats.
ZeroNorms FindZeroNorms(const Array2D<float>& queries, uint64_t n_queries, const Array2D<float>& centroids,
                        uint64_t n_centroids, uint64_t dim);

// Sets entry (i, j) of the queries x centroids device distance matrix (row-major) to 1 where query
// i or centroid j is zero, on the default stream, and waits. Errors: cuda_check.h.
void SetZeroNormCosineDistances(float* device_distances, const ZeroNorms& zero);

// Gives every zero query the probes 0 .. k-1 at distance 1, in its rows of `nearest` and
// `distances` (num_queries x k, row-major).
void ProbeLowestClustersForZeroQueries(const ZeroNorms& zero, uint64_t k, std::vector<int64_t>& nearest,
                                       std::vector<float>& distances);

}  // namespace ombrix::internal::gpu::quantization
