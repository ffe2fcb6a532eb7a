// The block-wide bitonic sort of the ranking kernels: n (distance, value) pairs in memory that the
// whole block shares, one pair per thread, sorted ascending by distance with each value moving
// with its distance. n is the block size, a power of two. A collective: every thread of the block
// calls it with the same arguments from uniform control flow. Not stable; a NaN key is never moved.
#pragma once

#include <cstdint>

namespace ombrix::internal::gpu::utils {

template <typename T>
__device__ void BitonicSort(float* keys, T* values, int n) {
  const int t = static_cast<int>(threadIdx.x);
  for (int k = 2; k <= n; k <<= 1) {
    for (int j = k >> 1; j > 0; j >>= 1) {
      const int partner = t ^ j;
      if (partner > t && t < n) {
        const bool ascending = (t & k) == 0;
        const bool swap = ascending ? keys[t] > keys[partner] : keys[t] < keys[partner];
        if (swap) {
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
