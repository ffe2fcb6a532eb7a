// Range trapdoors over 32-bit values and the hashing of metadata field names. A keyed binary
// tree over the values: a node is derived from a value's leading bits, and a range 0 .. upper is
// covered by a short list of nodes, each standing for 2^level consecutive values. Independent of
// the token scheme, which derives its own nodes.
//
// Free functions without state; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix_encrypted_index::internal::encrypted_index {

struct Trapdoor {
  std::array<uint8_t, 32> node;
  uint32_t level;  // tree levels below the node: it covers 2^level consecutive values
};

// The low n bits of value, most significant first, one byte (0 or 1) per bit; bit b lands in
// byte n-1-b (bit b mod 32 when n exceeds 32).
std::vector<uint8_t> ConvertToBinaryRevert(uint32_t value, uint32_t n);

// Comparing bit positions n-1 down to 0 (each mod 32): the 1-based count of the first position
// where a and b differ, n when none (or only the last) differs, 0 when n is 0.
uint32_t ClosestCommonNode(uint32_t a, uint32_t b, uint32_t n);

// The node of the first n bits of value: from `key`, n rounds of HMAC-SHA-256 keyed by the bit
// string over (node[0] XOR bit i) | node[1..31]. n = 0 returns the key.
std::array<uint8_t, 32> GenerateNodeRevert(uint32_t value, const std::array<uint8_t, 32>& key,
                                           uint32_t n);

// The node shared by a and b and the number of levels below it.
Trapdoor LargestCommonTrapdoor(const std::array<uint8_t, 32>& key, uint32_t a, uint32_t b,
                               uint32_t n);

// The trapdoors covering 0 .. upper in a tree of `depth` levels, under the key
// HMAC-SHA3-256(key, value). The walk runs in 64 bits. A depth above 32, or an upper bound of
// 2^depth or more, is refused with std::invalid_argument (logged at ERROR first).
std::vector<Trapdoor> GenerateTrapdoors(uint32_t value, const std::array<uint8_t, 32>& key,
                                        uint32_t upper, uint32_t depth);

// SHA3-64 of each name's bytes, in order (parallel over the names).
std::vector<uint64_t> HashMetadataFields(const std::vector<std::string>& names);

}  // namespace ombrix_encrypted_index::internal::encrypted_index
