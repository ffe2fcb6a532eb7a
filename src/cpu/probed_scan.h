// Exact distances between a batch of queries and the candidates of the clusters each query
// probes, for IVF-Flat ranking. The work is cut into tiles: up to 16 queries that probe the same
// cluster against a block of that cluster's candidate rows, so that each candidate row is read
// once per tile instead of once per query. The kernel of a tile is chosen by how many queries it
// holds (cpu/tile_kernels.h). Every distance is bitwise the value that
// `utils::ComputeDistance` gives for the pair, each lane summing its own pair in index order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/index_config.h"
#include "core/types.h"
#include "cpu/quantizer.h"

namespace ombrix::internal::cpu::ranking {

// Calls visit(q, walk) once for every query q below quantized_queries.num_queries, from several
// threads at once. walk[t] is the distance from query q to the t-th candidate of its walk: its
// probes in row order, and within a probed cluster the candidate rows offsets[c] to
// offsets[c + 1] - 1 in ascending order. `metric` is Cosine or SquaredEuclidean. The callers have
// checked the probes against the offsets and the dimensions of both matrices. The first
// exception raised by `visit` is rethrown after every thread has stopped.
template <DistanceMetric metric>
void ScanProbedCandidates(const Array2D<float>& vectors, const Array2D<float>& queries,
                          const QuantizedQueries& quantized_queries, const std::vector<uint64_t>& offsets,
                          const std::function<void(uint64_t query, const float* walk)>& visit);

}  // namespace ombrix::internal::cpu::ranking
