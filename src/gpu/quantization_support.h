// Host helpers of the GPU quantization twins (gpu/quantization.h): the cuVS distance type of a
// metric, the row batch that fits into the free device memory, and the probe lists built from
// each query's nearest centroids. Pure functions except DetermineBatchSize, which asks the device.
#pragma once

#include <cuvs/distance/distance.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/index_config.h"
#include "cpu/quantizer.h"

namespace ombrix::internal::gpu::quantization {

// 0 cosine -> CosineExpanded, 1 euclidean -> L2SqrtExpanded, 2 squared euclidean -> L2Unexpanded;
// anything else throws std::runtime_error "Unsupported distance metric.".
cuvsDistanceType MapDistanceMetric(DistanceMetric metric);

// Rows of (a + b * c + 1) floats each that fit into `fraction` of `free_bytes`, at least 1.
size_t BatchRowsForMemory(size_t free_bytes, size_t a, size_t b, size_t c, float fraction);
// The same for the free memory of the current device; a failed query raises "CUDA error: ...".
size_t DetermineBatchSize(size_t a, size_t b, size_t c, float fraction);

// The k-means tolerance handed to cuVS, which refuses one that is not positive: `tolerance` when
// it is, else the smallest positive normal double (the fit then stops only when it converges or
// runs out of iterations, like the CPU trainer, which does not read the tolerance).
double KMeansTolerance(double tolerance);

// Centroids that cuVS fits for `n_clusters` over `rows` training rows: at most one per row, since
// its seeding reads past its own index array when asked for more.
uint64_t FittedClusters(uint64_t rows, uint64_t n_clusters);

// `n_clusters` centroids from the fitted ones, repeated in order (row r is fitted row r modulo
// their number) where fewer were fitted, as the CPU trainer repeats centres when it has fewer
// distinct points than clusters. `fitted` has at least one row.
Array2D<float> RepeatCentres(const Array2D<float>& fitted, uint64_t n_clusters);

// The quantized queries of num_queries rows of k nearest centroids each (row-major, nearest
// first): centroid_ids = the distinct centroids, ascending; probes = their positions in it; with
// distances, probe_distances = the given distances.
QuantizedQueries AssembleProbes(uint64_t num_queries, uint64_t k, const std::vector<int64_t>& nearest,
                                const std::vector<float>* distances);

}  // namespace ombrix::internal::gpu::quantization
