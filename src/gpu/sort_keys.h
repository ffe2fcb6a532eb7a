// The order in which the ranking kernels sort their (distance, id hash) window, for the device and
// the host alike: finite distances ascending (-0 equal to +0), then infinities, then NaN, then the
// key of an empty window entry. It is a total order on every float, so one NaN or infinity among
// the candidates cannot stall the sort or lose to an empty entry, and it keeps the CPU rankers'
// rule that non-finite distances come after every finite one. The empty key is one NaN bit pattern
// that candidates never carry (CandidateKey moves a candidate off it). Pure functions.
#pragma once

#include <cstdint>

#if !defined(__CUDA_ARCH__)
#include <bit>
#endif

#include "gpu/host_device.h"

namespace ombrix::internal::gpu::utils {

inline constexpr uint32_t kEmptyKeyBits = 0xFFFFFFFFu;
inline constexpr uint32_t kQuietNaNBits = 0x7FC00000u;

OMBRIX_HOST_DEVICE uint32_t FloatBits(float value) {
#if defined(__CUDA_ARCH__)
  return __float_as_uint(value);
#else
  return std::bit_cast<uint32_t>(value);
#endif
}

OMBRIX_HOST_DEVICE float BitsFloat(uint32_t bits) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(bits);
#else
  return std::bit_cast<float>(bits);
#endif
}

OMBRIX_HOST_DEVICE float EmptyKey() { return BitsFloat(kEmptyKeyBits); }
OMBRIX_HOST_DEVICE bool IsEmptyKey(float key) { return FloatBits(key) == kEmptyKeyBits; }

// The key a candidate's distance is sorted under: the distance itself, unless it is the empty
// key's NaN pattern, which becomes the ordinary quiet NaN.
OMBRIX_HOST_DEVICE float CandidateKey(float distance) {
  return IsEmptyKey(distance) ? BitsFloat(kQuietNaNBits) : distance;
}

// Position of a key in the sort order as an unsigned integer: equal for keys the order holds
// equal, larger for keys sorted later.
OMBRIX_HOST_DEVICE uint32_t KeyRank(float key) {
  const uint32_t bits = FloatBits(key);
  if (bits == kEmptyKeyBits) return 0xFFFFFFFFu;
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return 0xFFFFFFFEu;   // NaN
  if (magnitude == 0x7F800000u) return 0xFFFFFFFDu;  // either infinity
  if (magnitude == 0) return 0x80000000u;            // +0 and -0
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

}  // namespace ombrix::internal::gpu::utils
