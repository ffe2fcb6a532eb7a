// The block-wide bitonic sort of the ranking kernels: n (key, value) pairs in memory that the
// whole block shares, one pair per thread, sorted ascending in the order of sort_keys.h (finite
// keys, then infinities, then NaN, then empty entries) with each value moving with its key. n is
// the block size, a power of two. A collective: every thread of the block calls it with the same
// arguments from uniform control flow. Not stable: keys of equal rank are never exchanged with
// each other, but may end in any relative order.
#pragma once

#include <cstdint>

#include "gpu/sort_keys.h"

namespace ombrix::internal::gpu::utils {

template <typename T>
__device__ void BitonicSort(float* keys, T* values, int n) {
  const int t = static_cast<int>(threadIdx.x);
  for (int k = 2; k <= n; k <<= 1) {
    for (int j = k >> 1; j > 0; j >>= 1) {
      const int partner = t ^ j;
      if (partner > t && t < n) {
        const bool ascending = (t & k) == 0;
        const uint32_t mine = KeyRank(keys[t]);
        const uint32_t theirs = KeyRank(keys[partner]);
        if (ascending ? mine > theirs : mine < theirs) {
          const float key = keys[t];
          keys[t] = keys[partner];
          keys[partner] = key;
          const T value = values[t];
          values[t] = values[partner];
          values[partner] = value;
        }
      }
      __syncthreads();
    }
  }
}

}  // namespace ombrix::internal::gpu::utils
