// Test helper: reproducible pseudo-random bytes for inputs of the cryptographic tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace ombrix_test {

// Each byte is the low eight bits of one mt19937 draw, so a given length and seed always give the
// same bytes.
inline std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(length);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

// The first N bytes RandomBytes gives for seed, as a fixed array.
template <size_t N>
std::array<uint8_t, N> RandomArray(uint32_t seed) {
  const std::vector<uint8_t> bytes = RandomBytes(N, seed);
  std::array<uint8_t, N> result;
  std::copy(bytes.begin(), bytes.end(), result.begin());
  return result;
}

}  // namespace ombrix_test
