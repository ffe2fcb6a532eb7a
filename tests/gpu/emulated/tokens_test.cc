// The token kernels and the device test kernels, run on the host, against their CPU twins: equal
// bit for bit, for one block, a partly filled second block and several blocks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/random_bytes.h"
#include "crypto/tokens.h"
#include "encrypted_index/gpu_tokens.h"
#include "gpu/device_test_cases.h"
#include "gpu/emulated/emulated_device.h"
#include "host_runtime_control.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

using Tokens = ombrix::testing::EmulatedDevice;

// Entry c gets arguments 2c + 1 and 2c + 2, so no two arrays across all entries are built from the
// same argument.
std::vector<SaltsAndSeeds> RandomSalts(uint32_t count) {
  std::vector<SaltsAndSeeds> salts(count);
  for (uint32_t c = 0; c < count; ++c) {
    salts[c].salt = ombrix_test::RandomArray<32>(2 * c + 1);
    salts[c].seed = ombrix_test::RandomArray<32>(2 * c + 2);
  }
  return salts;
}

TEST_F(Tokens, IngestionEqualsTheCpuTwin) {
  const std::vector<SaltsAndSeeds> salts = RandomSalts(16);
  std::mt19937_64 generator(1);
  // 1 item leaves one partly filled block, 129 fills a block of 128 and puts one item in a second,
  // and 300 spans three blocks.
  for (uint64_t n : {1, 129, 300}) {
    for (uint32_t depth : {32u, 5u}) {
      SCOPED_TRACE(::testing::Message() << n << " items, depth " << depth);
      std::vector<uint32_t> ids(n);
      std::vector<uint64_t> keys(n);
      std::vector<uint32_t> positions(n);
      for (uint64_t i = 0; i < n; ++i) {
        // Taken modulo the 16 salts so every id is in range.
        ids[i] = static_cast<uint32_t>(generator() % salts.size());
        keys[i] = generator();
        positions[i] = static_cast<uint32_t>(generator());
      }
      const EncryptedTokens gpu_tokens = gpu::IngestCentroids(ids, keys, salts, depth, positions);
      const EncryptedTokens cpu_tokens = cpu::IngestCentroids(ids, keys, salts, depth, positions);
      EXPECT_EQ(gpu_tokens.labels, cpu_tokens.labels);
      EXPECT_EQ(gpu_tokens.masked_keys, cpu_tokens.masked_keys);
      // One block per 128 items, rounded up: 1 item gives 1 block, 129 give 2, 300 give 3.
      EXPECT_EQ(ombrix::emulation::LastLaunch().grid.x, (n + 127) / 128);
    }
  }
}

TEST_F(Tokens, QueryTokensEqualTheCpuTwin) {
  const std::vector<SaltsAndSeeds> salts = RandomSalts(8);
  // In the first case only centroid 3 has items, so centroid 7 contributes none; the second mixes
  // empty and larger counters.
  const struct {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> counts;
  } cases[] = {
      {{3, 7}, {0, 0, 0, 2, 0, 0, 0, 0}},
      {{5, 1, 6, 2}, {4, 100, 3, 0, 9, 70, 1, 0}},
  };
  for (const auto& c : cases) {
    const QueryTokens gpu_tokens = gpu::GenerateQueryTokens(c.ids, salts, c.counts, 32);
    const QueryTokens cpu_tokens = cpu::GenerateQueryTokens(c.ids, salts, c.counts, 32);
    EXPECT_EQ(gpu_tokens.offsets, cpu_tokens.offsets);
    EXPECT_EQ(gpu_tokens.labels, cpu_tokens.labels);
    EXPECT_EQ(gpu_tokens.masks, cpu_tokens.masks);
  }
}

TEST_F(Tokens, EachDeviceTestKernelComputesTheCpuResult) {
  for (const ombrix::internal::gpu::device_tests::Case& c : ombrix::internal::gpu::device_tests::Cases()) {
    SCOPED_TRACE(c.name);
    // Each case runs its kernel and compares with its CPU result itself; the trace names the case
    // that failed.
    c.compare();
  }
}

}  // namespace
}  // namespace ombrix_encrypted_index::internal::encrypted_index
