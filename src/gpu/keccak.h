// The Keccak-f[1600] sponge of SHA3-256 (FIPS 202) over raw pointers, for the token kernels and
// the host alike: the device twin of crypto/sha3.h's cpu:: sponge, step for step. The state is 25
// lanes, the sponge buffer 200 bytes, both owned by the caller; the round constants sit in device
// constant memory (KECCAK_RC) for the device and in a host array for the host. Pure functions.
#pragma once

#include <cstdint>

#include "gpu/host_device.h"

#define OMBRIX_KECCAK_ROUND_CONSTANTS                                                                    \
  0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,            \
      0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,        \
      0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,        \
      0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,        \
      0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,        \
      0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL

namespace ombrix_encrypted_index::internal::cryptography::gpu {

#if defined(__CUDACC__)
static __constant__ uint64_t KECCAK_RC[24] = {OMBRIX_KECCAK_ROUND_CONSTANTS};
#endif
inline constexpr uint64_t kHostKeccakRC[24] = {OMBRIX_KECCAK_ROUND_CONSTANTS};

// SHA-3 domain-separation byte.
inline constexpr uint8_t DSBYTE = 0x06;
// Rate of SHA3-256 in bytes.
inline constexpr uint64_t kSHA3256Rate = 136;

OMBRIX_HOST_DEVICE uint64_t RoundConstant(int round) {
#if defined(__CUDA_ARCH__)
  return KECCAK_RC[round];
#else
  return kHostKeccakRC[round];
#endif
}

OMBRIX_HOST_DEVICE uint64_t RotateLeft(uint64_t value, int bits) {
  return bits == 0 ? value : (value << bits) | (value >> (64 - bits));
}

// The permutation, in place.
OMBRIX_HOST_DEVICE void KeccakF(uint64_t* state) {
  const int kRho[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};
  for (int round = 0; round < 24; ++round) {
    uint64_t parity[5];
    for (int x = 0; x < 5; ++x) parity[x] = state[x] ^ state[x + 5] ^ state[x + 10] ^ state[x + 15] ^ state[x + 20];
    uint64_t moved[25];
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5;
      const int y = i / 5;
      const uint64_t theta = parity[(x + 4) % 5] ^ RotateLeft(parity[(x + 1) % 5], 1);
      moved[y + 5 * ((2 * x + 3 * y) % 5)] = RotateLeft(state[i] ^ theta, kRho[i]);
    }
    for (int i = 0; i < 25; ++i) {
      const int row = i - i % 5;
      state[i] = moved[i] ^ (~moved[row + (i + 1) % 5] & moved[row + (i + 2) % 5]);
    }
    state[0] ^= RoundConstant(round);
  }
}

// XORs the 200 buffer bytes into the state (little-endian lanes), permutes, clears the buffer.
OMBRIX_HOST_DEVICE void Permute(uint64_t* state, uint8_t* buffer, uint64_t& position) {
  for (int lane = 0; lane < 25; ++lane) {
    uint64_t value = 0;
    for (int b = 7; b >= 0; --b) value = (value << 8) | buffer[8 * lane + b];
    state[lane] ^= value;
  }
  KeccakF(state);
  for (int i = 0; i < 200; ++i) buffer[i] = 0;
  position = 0;
}

// Absorbs 32 input bytes, permuting whenever `rate` bytes are collected.
OMBRIX_HOST_DEVICE void Absorb(uint64_t* state, uint64_t rate, uint8_t* buffer, uint64_t& position,
                               const uint8_t* input) {
  for (int i = 0; i < 32; ++i) {
    buffer[position++] ^= input[i];
    if (position == rate) Permute(state, buffer, position);
  }
}

OMBRIX_HOST_DEVICE void Pad(uint64_t* state, uint64_t rate, uint8_t* buffer, uint64_t& position) {
  buffer[position] ^= DSBYTE;
  buffer[rate - 1] ^= 0x80;
  Permute(state, buffer, position);
}

// Reads `n` output bytes, permuting whenever `rate` bytes are read.
OMBRIX_HOST_DEVICE void SqueezeBytes(uint64_t* state, uint64_t rate, uint8_t* buffer, uint64_t& position,
                                     uint8_t* output, int n) {
  for (int i = 0; i < n; ++i) {
    output[i] = static_cast<uint8_t>(state[position / 8] >> (8 * (position % 8)));
    if (++position == rate) Permute(state, buffer, position);
  }
}

OMBRIX_HOST_DEVICE void Squeeze256(uint64_t* state, uint64_t rate, uint8_t* buffer, uint64_t& position,
                                   uint8_t* output) {
  SqueezeBytes(state, rate, buffer, position, output, 32);
}

// 8 output bytes, the first most significant.
OMBRIX_HOST_DEVICE uint64_t Squeeze64(uint64_t* state, uint64_t rate, uint8_t* buffer, uint64_t& position) {
  uint8_t bytes[8];
  SqueezeBytes(state, rate, buffer, position, bytes, 8);
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// SHA3-256 of 32 bytes; input and output may be the same array.
OMBRIX_HOST_DEVICE void SHA3Direct256(const uint8_t* input, uint8_t* output) {
  uint64_t state[25] = {};
  uint8_t buffer[200] = {};
  uint64_t position = 0;
  Absorb(state, kSHA3256Rate, buffer, position, input);
  Pad(state, kSHA3256Rate, buffer, position);
  Squeeze256(state, kSHA3256Rate, buffer, position, output);
}

// The first 8 bytes of SHA3-256 of 32 bytes, read big-endian.
OMBRIX_HOST_DEVICE uint64_t SHA3Direct64(const uint8_t* input) {
  uint64_t state[25] = {};
  uint8_t buffer[200] = {};
  uint64_t position = 0;
  Absorb(state, kSHA3256Rate, buffer, position, input);
  Pad(state, kSHA3256Rate, buffer, position);
  return Squeeze64(state, kSHA3256Rate, buffer, position);
}

}  // namespace ombrix_encrypted_index::internal::cryptography::gpu
