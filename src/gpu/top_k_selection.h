// Device top-k selection of the IVF-Flat and IVF-PQ ranking kernels: each block keeps its query's
// running top K in shared memory and merges new candidates into it by sorting a window of
// threads_per_block (distance, id hash) pairs with one block-wide bitonic sort. This header holds
// the host side: the block size for a K and the shared memory a launch reserves. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/host_device.h"

namespace ombrix::internal::gpu::utils {

// Block size for K: 256 up to K 128, 512 up to 256, 1024 up to 512. Refuses (std::invalid_argument)
// a K above half the block, with the largest K that is served.
int ThreadsPerBlock(uint32_t top_k);

// Dynamic shared memory of one ranking block: the query (dim floats), the distance window
// (threads_per_block + K floats), then the hash window (threads_per_block + K uint64) from the
// next 8-byte boundary.
size_t RankingSharedMemoryBytes(uint64_t dim, int threads_per_block, uint32_t top_k);

// Offset, in floats, of the hash window in that layout: after the query and the distance window,
// moved up by one float when needed to lie on an 8-byte boundary.
OMBRIX_HOST_DEVICE uint64_t HashWindowOffset(uint64_t dim, uint64_t threads_per_block, uint64_t top_k) {
  const uint64_t end = dim + threads_per_block + top_k;
  return end + (end % 2);
}
}  // namespace ombrix::internal::gpu::utils
