/*
 * Derives range trapdoors from a per-value binary node tree and hashes metadata field names.
 * GenerateTrapdoors keys the tree with an HMAC of the value, then covers 0 .. upper from the left:
 * each LargestCommonTrapdoor takes the subtree where `start` and `upper` first part, and the next
 * start skips past it. GenerateNodeRevert hashes one level per bit, most significant first, and
 * intermediate buffers are cleansed.
 */
#include "crypto/trapdoors.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "crypto/item_encryption.h"
#include "crypto/log_and_throw.h"
#include "crypto/sha3.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

namespace sha3 = ombrix_encrypted_index::internal::cryptography;

// Reads bit (position mod 32), so position 32 reads bit 0.
uint32_t BitAt(uint32_t value, uint32_t position) { return (value >> (position % 32)) & 1u; }

constexpr uint32_t kMaxTreeDepth = 32;

// A tree of `depth` levels holds the values 0 .. 2^depth - 1: a larger upper bound would make the
// walk repeat nodes and never reach it.
void CheckRange(uint32_t upper, uint32_t depth) {
  // The depth < 32 guard keeps the shift below 32, where a shift of a uint32_t would be undefined;
  // depth 32 takes any upper bound.
  if (depth > kMaxTreeDepth || (depth < kMaxTreeDepth && upper >> depth != 0)) {
    const std::string message = "Trapdoor range 0.." + std::to_string(upper) +
                                " does not fit a tree of depth " + std::to_string(depth);
    LogAndThrow<std::invalid_argument>(message, message);
  }
}

}  // namespace

// The n low bits of value, most significant first: value 6, n 3 gives {1, 1, 0}.
std::vector<uint8_t> ConvertToBinaryRevert(uint32_t value, uint32_t n) {
  std::vector<uint8_t> bits(n);
  for (uint32_t b = 0; b < n; ++b) bits[n - 1 - b] = static_cast<uint8_t>(BitAt(value, b));
  return bits;
}

// The count of levels from the top down to the first bit where a and b differ, or n if no bit
// differs: a 4, b 5, n 3 gives 3.
uint32_t ClosestCommonNode(uint32_t a, uint32_t b, uint32_t n) {
  for (uint32_t k = 1; k <= n; ++k) {
    const uint32_t position = n - k;
    if (BitAt(a, position) != BitAt(b, position)) return k;
  }
  return n;
}

std::array<uint8_t, 32> GenerateNodeRevert(uint32_t value, const std::array<uint8_t, 32>& key,
                                           uint32_t n) {
  const std::vector<uint8_t> bits = ConvertToBinaryRevert(value, n);
  std::array<uint8_t, 32> node = key;
  std::vector<uint8_t> data(node.size());
  for (uint32_t i = 0; i < n; ++i) {
    std::copy(node.begin(), node.end(), data.begin());
    data[0] ^= bits[i];
    std::vector<uint8_t> next = sha3::ComputeHMAC(bits, data, sha3::HMACMode::SHA256);
    std::copy(next.begin(), next.end(), node.begin());
    OPENSSL_cleanse(next.data(), next.size());
  }
  OPENSSL_cleanse(data.data(), data.size());
  return node;
}

Trapdoor LargestCommonTrapdoor(const std::array<uint8_t, 32>& key, uint32_t a, uint32_t b,
                               uint32_t n) {
  const uint32_t common = ClosestCommonNode(a, b, n);
  // The level is the height of the covered subtree, so the trapdoor spans 2^level values.
  return {GenerateNodeRevert(a, key, common), n - common};
}

std::vector<Trapdoor> GenerateTrapdoors(uint32_t value, const std::array<uint8_t, 32>& key,
                                        uint32_t upper, uint32_t depth) {
  CheckRange(upper, depth);
  const std::vector<uint8_t> value_bytes = {
      static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  // Keyed by the value, so the trapdoors of different values share no nodes.
  std::array<uint8_t, 32> value_key = sha3::ComputeHMAC256(key, value_bytes);
  std::vector<Trapdoor> trapdoors;
  // Kept 64-bit so that with upper 2^32 - 1 the step past it ends the loop instead of wrapping to
  // 0. Depth 3, upper 5 gives levels 2, 0, 0, covering 0..3, 4 and 5.
  uint64_t start = 0;
  do {
    trapdoors.push_back(LargestCommonTrapdoor(value_key, static_cast<uint32_t>(start), upper, depth));
    start += uint64_t{1} << (trapdoors.back().level % 32);
  } while (start <= upper);
  OPENSSL_cleanse(value_key.data(), value_key.size());
  return trapdoors;
}

std::vector<uint64_t> HashMetadataFields(const std::vector<std::string>& names) {
  // Converted before the loop, so that nothing inside it allocates.
  const std::vector<std::vector<uint8_t>> bytes = ConvertMetadataToByteVectors(names);
  const int64_t n = static_cast<int64_t>(bytes.size());
  std::vector<uint64_t> hashes(bytes.size());
#pragma omp parallel for schedule(static)
  // Each name is hashed on its own and written only to its own slot, so the output order matches
  // the input.
  for (int64_t i = 0; i < n; ++i) hashes[i] = sha3::cpu::SHA3Variable64(bytes[i]);
  return hashes;
}

}  // namespace ombrix_encrypted_index::internal::encrypted_index
