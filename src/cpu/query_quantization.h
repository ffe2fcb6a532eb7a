// Query quantization: for a batch of queries, the coarse clusters each query probes, nearest
// first, with the distinct probed clusters to retrieve. In greedy mode (expansion factor above 0)
// each query also probes the nearest of the clusters that other queries of the batch probe
// anyway. The result does not depend on the number of threads. The first call with a quantizer
// keeps what it derives from the centroids alone with it (Quantizer::query_forms), for the calls
// after it: one thread at a time per quantizer.
#pragma once

#include <cstdint>
#include <vector>

#include "core/index_config.h"
#include "core/types.h"
#include "cpu/quantizer.h"

namespace ombrix::internal::cpu::quantization {

// Probes the n_probes nearest centroids of quantizers[0] per query row. With `with_distances`
// the result carries each probe's distance under `metric`; without, Euclidean is served by the
// squared form, which orders centroids alike. Raises std::runtime_error for an unknown metric
// and std::invalid_argument for a query matrix without rows.
template <bool with_distances>
QuantizedQueries QuantizeQueries(const Array2D<float>& queries, const std::vector<Quantizer>& quantizers,
                                 uint64_t n_probes, DistanceMetric metric, float expansion_factor);

// Instances: <true, any metric>, <false, Cosine>, <false, SquaredEuclidean>.
template <bool with_distances, DistanceMetric metric>
QuantizedQueries QuantizeQueriesMetric(const Array2D<float>& queries, const std::vector<Quantizer>& quantizers,
                                       uint64_t n_probes, float expansion_factor);

// Refuses an empty quantizer list and a first quantizer whose centroid storage cannot be read
// as n_clusters rows of `dimension` floats.
void CheckQuantizerShape(const std::vector<Quantizer>& quantizers, uint64_t dimension);

}  // namespace ombrix::internal::cpu::quantization
