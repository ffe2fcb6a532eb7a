/*
 * Host-side sizing for the ranking kernels' top-k selection: the block size a given K needs, and
 * the bytes of dynamic shared memory one block reserves.
 */
#include "gpu/top_k_selection.h"

#include <stdexcept>
#include <string>

namespace ombrix::internal::gpu::utils {

int ThreadsPerBlock(uint32_t top_k) {
  int threads = 256;
  while (threads <= 1023 && threads / 2 < static_cast<int64_t>(top_k)) threads *= 2;
  if (threads > 1024) threads = 1024;
  if ((threads & (threads - 1)) != 0) throw std::invalid_argument("threads_per_block must be a power of 2");
  if (top_k > static_cast<uint32_t>(threads / 2)) {
    throw std::invalid_argument(
        "top_k must be less than or equal to half the number of threads per block for bitonic sort to work "
        "correctly. Maximum supported top_k is " +
        std::to_string(threads / 2));
  }
  return threads;
}

size_t RankingSharedMemoryBytes(uint64_t dim, int threads_per_block, uint32_t top_k) {
  const uint64_t window = static_cast<uint64_t>(threads_per_block) + top_k;
  // Each uint64 hash takes the room of two floats, hence 2 x window: dim 3, 256 threads and K 10
  // give offset 270 and (270 + 532) x 4 = 3208 bytes.
  return (HashWindowOffset(dim, threads_per_block, top_k) + 2 * window) * sizeof(float);
}

}  // namespace ombrix::internal::gpu::utils
