// Hex text in and out of the test programs, which speak JSON with the Python tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrix_test_tools {

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return bytes;
}

// Exactly 32 bytes (a key or a 32-byte digest input).
inline std::array<uint8_t, 32> Bytes32FromHex(const std::string& hex) {
  const std::vector<uint8_t> bytes = FromHex(hex);
  if (bytes.size() != 32) throw std::invalid_argument("expected 32 bytes");
  std::array<uint8_t, 32> block;
  std::copy(bytes.begin(), bytes.end(), block.begin());
  return block;
}

template <typename Container>
std::string ToHex(const Container& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

}  // namespace ombrix_test_tools
