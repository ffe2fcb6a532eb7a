// GPU twins of the CPU quantization steps (cpu/kmeans.h, cpu/embedding_quantization.h,
// cpu/query_quantization.h), with the same signatures. The index picks them per call from its GPU
// flags: TRAIN for TrainQuantizers, UPSERT for QuantizeEmbeddings, QUERY for QuantizeQueries. The
// GPU build implements them in src/gpu; the CPU-only build links src/cpu_only, whose versions
// raise the CUDA-required error.
#pragma once

#include <cstdint>
#include <vector>

#include "core/index_config.h"
#include "core/types.h"
#include "cpu/quantizer.h"

namespace ombrix::internal::gpu::quantization {

std::vector<Quantizer> TrainQuantizers(Array2D<float>& vectors, QuantizerConfig& config, DistanceMetric metric);

Array2D<unsigned int> QuantizeEmbeddings(const Array2D<float>& embeddings, const std::vector<Quantizer>& quantizers,
                                         DistanceMetric metric);

// Instances: <true> (with probe distances) and <false>.
template <bool with_distances>
QuantizedQueries QuantizeQueries(const Array2D<float>& queries, const std::vector<Quantizer>& quantizers,
                                 uint64_t n_probes, DistanceMetric metric, float expansion_factor);

}  // namespace ombrix::internal::gpu::quantization
