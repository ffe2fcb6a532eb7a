// GPU twins of the token batch operations, with the signatures of their cpu:: counterparts and
// identical results. The core picks them per call from its GPU-operation bits (UPSERT for ingest,
// QUERY for retrieval). The CPU-only build links stubs that raise the CUDA-required error.
// The salts are named with their namespace, since the GPU build has a device record of the same
// name in this namespace.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/tokens.h"

namespace ombrix_encrypted_index::internal::encrypted_index::gpu {

EncryptedTokens IngestCentroids(const std::vector<uint32_t>& centroid_ids,
                                const std::vector<uint64_t>& data_keys,
                                const std::vector<encrypted_index::SaltsAndSeeds>& salts_and_seeds, uint32_t depth,
                                const std::vector<uint32_t>& positions);

QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& centroid_ids,
                                const std::vector<encrypted_index::SaltsAndSeeds>& salts_and_seeds,
                                const std::vector<uint32_t>& counter_map, uint32_t depth);

}  // namespace ombrix_encrypted_index::internal::encrypted_index::gpu
