// CPU-only stand-ins for the GPU token operations of the encrypted index core.
#include "cpu_only/cuda_required.h"
#include "encrypted_index/gpu_tokens.h"

namespace ombrix_encrypted_index::internal::encrypted_index::gpu {

// Throws through the ombrix namespace's ThrowCudaRequired, so the encrypted index core reports the
// same error text as the rest of the CPU-only build.
EncryptedTokens IngestCentroids(const std::vector<uint32_t>&, const std::vector<uint64_t>&,
                                const std::vector<SaltsAndSeeds>&, uint32_t,
                                const std::vector<uint32_t>&) {
  ombrix::internal::cpu_only::ThrowCudaRequired();
}

// Query tokens likewise: the call never returns.
QueryTokens GenerateQueryTokens(const std::vector<uint32_t>&, const std::vector<SaltsAndSeeds>&,
                                const std::vector<uint32_t>&, uint32_t) {
  ombrix::internal::cpu_only::ThrowCudaRequired();
}

}  // namespace ombrix_encrypted_index::internal::encrypted_index::gpu
