// The token derivations of the GPU token kernels over raw 32-byte arrays, for the device and the
// host alike: the twins of crypto/tokens.h's cpu:: functions, bit for bit. Also the device
// records the kernels read: one 64-byte salts-and-seeds record per cluster (byte for byte the
// host record) and one 8-byte query-token request. Pure functions.
#pragma once

#include <cstdint>

#include "crypto/tokens.h"
#include "gpu/host_device.h"
#include "gpu/keccak.h"

namespace ombrix_encrypted_index::internal::encrypted_index::gpu {

namespace sha3_gpu = ombrix_encrypted_index::internal::cryptography::gpu;

struct SaltsAndSeeds {
  uint8_t salt[32];
  uint8_t seed[32];
};
static_assert(sizeof(SaltsAndSeeds) == sizeof(encrypted_index::SaltsAndSeeds), "salts records differ in size");

// One query token to derive: counter value `rotation` of cluster `centroid_id`.
struct Rotations {
  uint32_t centroid_id;
  uint32_t rotation;
};

// The counter-tree node of `value`: from the seed, for level depth - 1 down to 0, XOR bit
// (level mod 32) of the value into byte 0, then hash with SHA3-256.
OMBRIX_HOST_DEVICE void GenerateNodeSHA3(uint32_t value, const uint8_t* seed, uint32_t depth, uint8_t* node) {
  for (int i = 0; i < 32; ++i) node[i] = seed[i];
  for (uint32_t level = depth; level-- > 0;) {
    node[0] ^= static_cast<uint8_t>((value >> (level % 32)) & 1u);
    sha3_gpu::SHA3Direct256(node, node);
  }
}

// SHA3-64 of a[0..16) followed by b[0..16).
OMBRIX_HOST_DEVICE uint64_t GenerateKeyHash(const uint8_t* a, const uint8_t* b) {
  uint8_t input[32];
  for (int i = 0; i < 16; ++i) {
    input[i] = a[i];
    input[16 + i] = b[i];
  }
  return sha3_gpu::SHA3Direct64(input);
}

// (label, mask) = (GenerateKeyHash of the first halves, GenerateKeyHash of the second halves).
OMBRIX_HOST_DEVICE void GenerateKeyValueHash(const uint8_t* a, const uint8_t* b, uint64_t& label, uint64_t& mask) {
  label = GenerateKeyHash(a, b);
  mask = GenerateKeyHash(a + 16, b + 16);
}

OMBRIX_HOST_DEVICE void PerformHashing(const uint8_t* salt, const uint8_t* node, uint64_t* labels, uint64_t* masks,
                                       uint64_t index) {
  GenerateKeyValueHash(salt, node, labels[index], masks[index]);
}

OMBRIX_HOST_DEVICE void PerformHashingXOR(const uint8_t* salt, const uint8_t* node, uint64_t* labels,
                                          uint64_t* masked, uint64_t index, uint64_t value) {
  uint64_t mask = 0;
  GenerateKeyValueHash(salt, node, labels[index], mask);
  masked[index] = value ^ mask;
}

}  // namespace ombrix_encrypted_index::internal::encrypted_index::gpu
