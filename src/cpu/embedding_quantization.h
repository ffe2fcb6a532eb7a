// Embedding quantization: each embedding's nearest centroid in every quantizer of a list, the
// m-th quantizer applied to the m-th of equal consecutive sub-vectors. With the coarse list this
// gives the embeddings' clusters, with the PQ list their PQ codes. Stateless; the result does not
// depend on the number of threads.
#pragma once

#include <vector>

#include "core/index_config.h"
#include "core/types.h"
#include "cpu/quantizer.h"

namespace ombrix::internal::cpu::quantization {

// Returns embeddings.rows x quantizers.size() centroid indexes; equal distances go to the lower
// index. Euclidean is served by the squared form. An unknown metric is logged and raises
// std::runtime_error; an empty quantizer list, a dimension the list size does not divide, or a
// quantizer too small for its sub-vector width raise std::invalid_argument.
Array2D<unsigned int> QuantizeEmbeddings(const Array2D<float>& embeddings, const std::vector<Quantizer>& quantizers,
                                         DistanceMetric metric);

// The quantizer checks of QuantizeEmbeddings (std::invalid_argument), shared with its GPU twin.
void CheckEmbeddingQuantizers(uint64_t dimension, const std::vector<Quantizer>& quantizers);

// Instances: Cosine, SquaredEuclidean. `row_norms`, when given, holds the squared norms of the
// embeddings' rows as utils::SquaredColumnNorms computes them, for a caller that assigns the same
// embeddings again and again; only the squared metric with one quantizer reads it.
template <DistanceMetric metric>
Array2D<unsigned int> QuantizeEmbeddingsMetric(const Array2D<float>& embeddings,
                                               const std::vector<Quantizer>& quantizers,
                                               const float* row_norms = nullptr);

}  // namespace ombrix::internal::cpu::quantization
