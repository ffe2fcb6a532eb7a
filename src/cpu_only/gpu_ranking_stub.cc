// CPU-only stand-ins for the GPU ranking steps.
#include "cpu_only/cuda_required.h"
#include "gpu/ranking.h"

namespace ombrix::internal::gpu::ranking {

// Throws std::runtime_error with kCudaRequiredMessage before looking at candidates, queries or k,
// so no QueryResults is ever built.
QueryResults RankIVFFlat(const ombrix_encrypted_index::QueryResult&, const Array2D<float>&, const QuantizedQueries&,
                         const Array2D<float>&, uint32_t, DistanceMetric, std::vector<ResultFields>) {
  cpu_only::ThrowCudaRequired();
}

// Same for IVF ranking without embeddings; the arguments are never read.
QueryResults RankIVF(const ombrix_encrypted_index::QueryResult&, const QuantizedQueries&, uint32_t) {
  cpu_only::ThrowCudaRequired();
}

// Same for IVF-PQ; the codes and quantizers are not checked first.
QueryResults RankIVFPQ(const ombrix_encrypted_index::QueryResult&, const Array2D<unsigned int>&,
                       const QuantizedQueries&, const Array2D<float>&, const std::vector<Quantizer>&, uint32_t,
                       DistanceMetric, std::vector<ResultFields>) {
  cpu_only::ThrowCudaRequired();
}

}  // namespace ombrix::internal::gpu::ranking
