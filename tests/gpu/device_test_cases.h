// The device test kernels' cases: each runs one launcher of gpu/device_tests.h and compares what
// the device computed with the CPU twin. Shared by the checks without a device and by the host
// emulation of the kernels.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "crypto/random_bytes.h"
#include "crypto/sha3.h"
#include "crypto/tokens.h"
#include "gpu/device_tests.h"

namespace ombrix::internal::gpu::device_tests {

namespace sha3_cpu = ombrix_encrypted_index::internal::cryptography::cpu;
namespace tokens_cpu = ombrix_encrypted_index::internal::encrypted_index::cpu;

// Each case: what the device computes, compared with the CPU twin when a device is there.
struct Case {
  const char* name;
  std::function<void()> compare;
};

inline std::vector<Case> Cases() {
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

}  // namespace ombrix::internal::gpu::device_tests
