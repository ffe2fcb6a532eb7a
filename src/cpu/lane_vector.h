// Sixteen single-precision lanes as a GCC/clang vector type, with the unaligned load and store
// and the two-source lane shuffle of the IVF-Flat tile kernels. Header-only, stateless.
#pragma once

#include <cstdint>
#include <cstring>

namespace ombrix::internal::cpu::ranking {

inline constexpr uint32_t kLanes = 16;

using LaneVector = float __attribute__((vector_size(kLanes * sizeof(float))));
using LaneIndex = int __attribute__((vector_size(kLanes * sizeof(int))));

// Through memcpy: neither address need be aligned.
inline __attribute__((always_inline)) void Load(LaneVector& v, const float* from) { std::memcpy(&v, from, sizeof v); }

inline __attribute__((always_inline)) void Store(float* to, const LaneVector& v) { std::memcpy(to, &v, sizeof v); }

// Lanes of a and b picked by `index` (0..15 from a, 16..31 from b): GCC's vector shuffle, and
// the same lane by lane under clang (the fuzz build), which lacks it.
inline __attribute__((always_inline)) LaneVector Shuffle(LaneVector a, LaneVector b, LaneIndex index) {
#if defined(__clang__)
  LaneVector picked;
  for (int j = 0; j < static_cast<int>(kLanes); ++j) {
    picked[j] = index[j] < static_cast<int>(kLanes) ? a[index[j]] : b[index[j] - kLanes];
  }
  return picked;
#else
  return __builtin_shuffle(a, b, index);
#endif
}

}  // namespace ombrix::internal::cpu::ranking
