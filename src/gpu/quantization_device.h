// Device side of the GPU quantization twins (gpu/quantization.h), on cuVS, RAFT and RMM. Each
// call builds its own raft::resources, copies its inputs to the device, computes on the
// resources' stream, copies the results back and frees every device buffer before returning (also
// when it throws). Callers check shapes and metrics first. cuVS, RAFT and RMM failures pass as
// those libraries' exceptions. No state of its own: calls from several threads share only the
// device and RMM's per-device memory resource.
#pragma once

#include <cuvs/distance/distance.h>

#include <cstdint>
#include <vector>

#include "core/types.h"
#include "cpu/quantizer.h"
#include "gpu/cosine_zero_norms.h"

namespace ombrix::internal::gpu::quantization {

// k-means (squared Euclidean, k-means++ seeding, at most 100 iterations, seed 0) on each of the
// n_subquantizers consecutive column slices of `data`: one centroid matrix of n_clusters rows per
// slice, in slice order.
std::vector<Array2D<float>> FitCentroids(const Array2D<float>& data, uint64_t n_subquantizers, int n_clusters,
                                         double tolerance);

// codes(r, i) = the nearest centroid (squared Euclidean) of quantizer i to slice i of row r,
// predicted `batch_rows` rows at a time. `codes` is data.rows x quantizers.size().
void PredictCodes(const Array2D<float>& data, const std::vector<Quantizer>& quantizers, uint64_t batch_rows,
                  Array2D<unsigned int>& codes);

// For each of the num_queries first query rows, its k nearest centroids under `distance`, nearest
// first: `nearest` and `distances` receive num_queries x k entries, row-major. Pairs with a zero
// vector in `zero` (cosine) are at distance 1.
void SelectNearestCentroids(const Array2D<float>& queries, uint64_t num_queries, const Quantizer& coarse, uint64_t k,
                            cuvsDistanceType distance, const ZeroNorms& zero, std::vector<int64_t>& nearest,
                            std::vector<float>& distances);

}  // namespace ombrix::internal::gpu::quantization
