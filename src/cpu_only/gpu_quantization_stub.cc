// CPU-only stand-ins for the GPU quantization steps.
#include "cpu_only/cuda_required.h"
#include "gpu/quantization.h"

namespace ombrix::internal::gpu::quantization {

// Every parameter is left unnamed and ignored; the call always throws std::runtime_error with
// kCudaRequiredMessage, and since ThrowCudaRequired is [[noreturn]] no return value is needed.
std::vector<Quantizer> TrainQuantizers(Array2D<float>&, QuantizerConfig&, DistanceMetric) {
  cpu_only::ThrowCudaRequired();
}

Array2D<unsigned int> QuantizeEmbeddings(const Array2D<float>&, const std::vector<Quantizer>&, DistanceMetric) {
  cpu_only::ThrowCudaRequired();
}

// Both instantiations below throw alike, whatever with_distances is.
template <bool with_distances>
QuantizedQueries QuantizeQueries(const Array2D<float>&, const std::vector<Quantizer>&, uint64_t, DistanceMetric,
                                 float) {
  cpu_only::ThrowCudaRequired();
}

// Explicit instantiations, so that callers of either variant link against this file.
template QuantizedQueries QuantizeQueries<true>(const Array2D<float>&, const std::vector<Quantizer>&, uint64_t,
                                                DistanceMetric, float);
template QuantizedQueries QuantizeQueries<false>(const Array2D<float>&, const std::vector<Quantizer>&, uint64_t,
                                                 DistanceMetric, float);

}  // namespace ombrix::internal::gpu::quantization
