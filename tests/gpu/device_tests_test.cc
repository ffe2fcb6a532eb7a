// The device test kernels against the CPU twins. With no device (this machine) each launcher must
// fail with the runtime's error 35 text; with a device, each must compute what the CPU computes.
#include "gpu/device_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "crypto/random_bytes.h"
#include "crypto/sha3.h"
#include "crypto/tokens.h"
#include "gpu/cuda_unavailable.h"

namespace ombrix::internal::gpu::device_tests {
namespace {

namespace sha3_cpu = ombrix_encrypted_index::internal::cryptography::cpu;
namespace tokens_cpu = ombrix_encrypted_index::internal::encrypted_index::cpu;

// Each case: what the device computes, compared with the CPU twin when a device is there.
struct Case {
  const char* name;
  std::function<void()> compare;
};

std::vector<Case> Cases() {
  const Bytes32 a = ombrix_test::RandomArray<32>(1);
  const Bytes32 b = ombrix_test::RandomArray<32>(2);
  return {
      {"SHA3Direct256", [=] { EXPECT_EQ(SHA3Direct256(a), sha3_cpu::SHA3Direct256(a)); }},
      {"SHA3Direct64", [=] { EXPECT_EQ(SHA3Direct64(a), sha3_cpu::SHA3Direct64(a)); }},
      {"GenerateKeyHash", [=] { EXPECT_EQ(GenerateKeyHash(a, b), tokens_cpu::GenerateKeyHash(a, b)); }},
      {"GenerateKeyValueHash", [=] { EXPECT_EQ(GenerateKeyValueHash(a, b), tokens_cpu::GenerateKeyValueHash(a, b)); }},
      {"GenerateNodeSHA3",
       [=] { EXPECT_EQ(GenerateNodeSHA3(0x1234u, a, 32), tokens_cpu::GenerateNodeSHA3(0x1234u, a, 32)); }},
      {"PerformHashing", [=] { EXPECT_EQ(PerformHashing(a, b), tokens_cpu::GenerateKeyValueHash(a, b)); }},
      {"PerformHashingXOR",
       [=] {
         const auto [label, mask] = tokens_cpu::GenerateKeyValueHash(a, b);
         EXPECT_EQ(PerformHashingXOR(a, b, 77), std::make_pair(label, mask ^ 77));
       }},
      {"BitonicSort",
       [] {
         std::vector<float> keys(256);
         std::vector<unsigned long> values(256);
         for (int i = 0; i < 256; ++i) {
           keys[i] = static_cast<float>(256 - i);
           values[i] = static_cast<unsigned long>(i);
         }
         BitonicSort(keys, values);
         for (int i = 0; i < 256; ++i) {
           EXPECT_EQ(keys[i], static_cast<float>(i + 1));
           EXPECT_EQ(values[i], static_cast<unsigned long>(255 - i));
         }
       }},
  };
}

TEST(DeviceTests, EachKernelComputesTheCpuResultOrReportsTheMissingDriver) {
  const bool device = ombrix::testing::DeviceAvailable();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    if (device) {
      c.compare();
    } else {
      ombrix::testing::ExpectNoDriverError("CUDA kernel launch error: ", c.compare);
    }
  }
}

TEST(DeviceTests, SortRefusesSizesOneBlockCannotSort) {
  for (size_t n : {0, 3, 2048}) {
    std::vector<float> keys(n);
    std::vector<unsigned long> values(n);
    EXPECT_THROW(BitonicSort(keys, values), std::invalid_argument) << n;
  }
  std::vector<float> keys(4);
  std::vector<unsigned long> values(2);
  EXPECT_THROW(BitonicSort(keys, values), std::invalid_argument);
}

}  // namespace
}  // namespace ombrix::internal::gpu::device_tests
