// SHA3-256 of several 32-byte inputs at once. Eight independent Keccak states sit side by side,
// one per element of a vector of 64-bit words, so one pass of the round arithmetic permutes all
// of them (AVX-512 or AVX2 where the CPU has it, chosen at load time; plain code elsewhere).
// Results are bit for bit those of `SHA3Direct256` and `SHA3Direct64` in sha3.h.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ombrix_encrypted_index::internal::cryptography::cpu {

// Inputs hashed by one call at most.
inline constexpr int kParallelHashes = 8;

// digests[i] = SHA3-256(inputs[i]) for i below count (0 .. kParallelHashes).
void SHA3Direct256Parallel(const std::array<uint8_t, 32>* inputs, int count, std::array<uint8_t, 32>* digests);
// digests[i] = SHA3-64(inputs[i]): the first 8 digest bytes read big-endian.
void SHA3Direct64Parallel(const std::array<uint8_t, 32>* inputs, int count, uint64_t* digests);
// The same for messages of lengths[i] bytes each, all shorter than the SHA3-256 rate (136 bytes):
// one permutation per message. Longer messages are refused with std::invalid_argument.
void SHA3Short64Parallel(const uint8_t* const* inputs, const size_t* lengths, int count, uint64_t* digests);

}  // namespace ombrix_encrypted_index::internal::cryptography::cpu
