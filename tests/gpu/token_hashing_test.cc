// The token kernels' Keccak sponge and token derivations, run on the host, against the CPU twins
// bit for bit.
#include "gpu/token_hashing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "crypto/random_bytes.h"
#include "crypto/sha3.h"
#include "crypto/tokens.h"

namespace ombrix_encrypted_index::internal::encrypted_index::gpu {
namespace {

namespace sha3_cpu = ombrix_encrypted_index::internal::cryptography::cpu;

// Both sponges advance in lockstep, and position, the full 200-byte buffer and all 25 lanes are
// asserted after every absorb, so a divergence shows at the step that causes it rather than only
// in the digest.
TEST(DeviceKeccak, PermutationAndSpongeStepsMatchTheCpuSponge) {
  sha3_cpu::KeccakState cpu_state{};
  sha3_cpu::SpongeBuffer cpu_buffer{};
  uint64_t cpu_position = 0;
  uint64_t state[25] = {};
  // 200 bytes is the full 25-lane state width, and the whole buffer is compared, not just the
  // rate-sized prefix.
  uint8_t buffer[200] = {};
  uint64_t position = 0;
  // Five absorbs of 32 bytes cross the 136-byte rate once; then pad and squeeze 40 bytes.
  for (uint32_t block = 0; block < 5; ++block) {
    // Seeding by block index makes every run absorb the same inputs.
    const Bytes32 input = ombrix_test::RandomArray<32>(block);
    sha3_cpu::Absorb(cpu_state, sha3_cpu::kSHA3256Rate, cpu_buffer, cpu_position, input);
    sha3_gpu::Absorb(state, sha3_gpu::kSHA3256Rate, buffer, position, input.data());
    ASSERT_EQ(position, cpu_position);
    ASSERT_TRUE(std::equal(buffer, buffer + 200, cpu_buffer.begin()));
    ASSERT_TRUE(std::equal(state, state + 25, cpu_state.begin()));
  }
  sha3_cpu::Pad(cpu_state, sha3_cpu::kSHA3256Rate, cpu_buffer, cpu_position);
  // Padding is compared on the state alone, before any squeeze reads from it.
  sha3_gpu::Pad(state, sha3_gpu::kSHA3256Rate, buffer, position);
  ASSERT_TRUE(std::equal(state, state + 25, cpu_state.begin()));
  const Bytes32 cpu_digest = sha3_cpu::Squeeze256(cpu_state, sha3_cpu::kSHA3256Rate, cpu_buffer, cpu_position);
  uint8_t digest[32];
  sha3_gpu::Squeeze256(state, sha3_gpu::kSHA3256Rate, buffer, position, digest);
  EXPECT_TRUE(std::equal(digest, digest + 32, cpu_digest.begin()));
  // Squeeze64 runs after Squeeze256 on the same sponges, so it also checks that both squeeze
  // positions moved identically.
  EXPECT_EQ(sha3_gpu::Squeeze64(state, sha3_gpu::kSHA3256Rate, buffer, position),
            sha3_cpu::Squeeze64(cpu_state, sha3_cpu::kSHA3256Rate, cpu_buffer, cpu_position));

  // The CPU side permutes a copy, which leaves cpu_state as the squeezed state, and the device
  // side permutes its own state in place. Both therefore apply KeccakF to the same non-trivial
  // state.
  sha3_cpu::KeccakState permuted = cpu_state;
  sha3_cpu::KeccakF(permuted);
  sha3_gpu::KeccakF(state);
  EXPECT_TRUE(std::equal(state, state + 25, permuted.begin()));
}

TEST(DeviceKeccak, DirectDigestsMatchTheCpuDigests) {
  for (uint32_t seed = 0; seed < 32; ++seed) {
    // Seeds start at 100, so these inputs differ from the block seeds 0 to 4 used above.
    const Bytes32 input = ombrix_test::RandomArray<32>(100 + seed);
    const Bytes32 expected = sha3_cpu::SHA3Direct256(input);
    Bytes32 digest;
    sha3_gpu::SHA3Direct256(input.data(), digest.data());
    EXPECT_EQ(digest, expected);
    EXPECT_EQ(sha3_gpu::SHA3Direct64(input.data()), sha3_cpu::SHA3Direct64(input));
  }
}

TEST(DeviceTokenHashing, NodesMatchTheCpuForEveryDepth) {
  const Bytes32 seed = ombrix_test::RandomArray<32>(7);
  // Depth 33 wraps to bit 0 again, as on the CPU.
  for (uint32_t depth : {1u, 2u, 5u, 32u, 33u}) {
    // The values cover zero, small numbers, a word with both the top and bottom bits set, and all
    // ones.
    for (uint32_t value : {0u, 1u, 2u, 0x80000001u, 0xffffffffu}) {
      Bytes32 node;
      GenerateNodeSHA3(value, seed.data(), depth, node.data());
      EXPECT_EQ(node, cpu::GenerateNodeSHA3(value, seed, depth)) << "depth " << depth << " value " << value;
    }
  }
}

TEST(DeviceTokenHashing, LabelsMasksAndMaskedKeysMatchTheCpu) {
  const Bytes32 salt = ombrix_test::RandomArray<32>(11);
  const Bytes32 node = ombrix_test::RandomArray<32>(12);
  // The CPU version returns label and mask as a pair, while the device version writes them through
  // reference out-parameters.
  const auto [cpu_label, cpu_mask] = cpu::GenerateKeyValueHash(salt, node);
  uint64_t label = 0;
  uint64_t mask = 0;
  GenerateKeyValueHash(salt.data(), node.data(), label, mask);
  EXPECT_EQ(label, cpu_label);
  EXPECT_EQ(mask, cpu_mask);
  EXPECT_EQ(GenerateKeyHash(salt.data(), node.data()), cpu::GenerateKeyHash(salt, node));

  std::vector<uint64_t> cpu_labels(3), cpu_values(3), labels(3), values(3);
  cpu::PerformHashing(salt, node, cpu_labels, cpu_values, 1);
  PerformHashing(salt.data(), node.data(), labels.data(), values.data(), 1);
  EXPECT_EQ(labels, cpu_labels);
  EXPECT_EQ(values, cpu_values);
  // Both sides reuse their vectors from the previous pass, so the XOR variant starts from
  // identical contents whatever it reads from them.
  cpu::PerformHashingXOR(salt, node, cpu_labels, cpu_values, 2, 0x0123456789abcdefULL);
  PerformHashingXOR(salt.data(), node.data(), labels.data(), values.data(), 2, 0x0123456789abcdefULL);
  EXPECT_EQ(labels, cpu_labels);
  EXPECT_EQ(values, cpu_values);
}

TEST(DeviceTokenHashing, SaltsRecordsAreTheHostRecordsByteForByte) {
  encrypted_index::SaltsAndSeeds host{ombrix_test::RandomArray<32>(1), ombrix_test::RandomArray<32>(2)};
  // Reading the host object through the device type only works if both lay out salt then seed as
  // contiguous 32-byte arrays. Any padding or reordering between the two would show in these
  // comparisons.
  const auto* device = reinterpret_cast<const SaltsAndSeeds*>(&host);
  EXPECT_TRUE(std::equal(host.salt.begin(), host.salt.end(), device->salt));
  EXPECT_TRUE(std::equal(host.seed.begin(), host.seed.end(), device->seed));
}

}  // namespace
}  // namespace ombrix_encrypted_index::internal::encrypted_index::gpu
