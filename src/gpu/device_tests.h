// Host launchers of the device test kernels: each runs one device function of the GPU build on
// the given inputs (one thread, or one block for the sort) and returns what the device computed,
// for test programs that compare it with the host and CPU forms. Nothing in the library calls
// them. Each call owns its device buffers; no shared state. Failures: cuda_check.h ("CUDA kernel
// launch error: ..." / "CUDA error: ...").
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace ombrix::internal::gpu::device_tests {

using Bytes32 = std::array<uint8_t, 32>;

// utils::BitonicSort on n pairs with one block of n threads; n is a power of two up to 1024 and
// both lists have n entries (std::invalid_argument otherwise).
void BitonicSort(std::vector<float>& keys, std::vector<unsigned long>& values);

Bytes32 SHA3Direct256(const Bytes32& input);
uint64_t SHA3Direct64(const Bytes32& input);
uint64_t GenerateKeyHash(const Bytes32& a, const Bytes32& b);
std::pair<uint64_t, uint64_t> GenerateKeyValueHash(const Bytes32& a, const Bytes32& b);
Bytes32 GenerateNodeSHA3(uint32_t value, const Bytes32& seed, uint32_t depth);
// (label, mask) and (label, value XOR mask) as written at index 0.
std::pair<uint64_t, uint64_t> PerformHashing(const Bytes32& salt, const Bytes32& node);
std::pair<uint64_t, uint64_t> PerformHashingXOR(const Bytes32& salt, const Bytes32& node, uint64_t value);

}  // namespace ombrix::internal::gpu::device_tests
