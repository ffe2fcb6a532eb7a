// The device test kernels of the sort and the token functions, and their host launchers.
#include <stdexcept>

#include "gpu/bitonic_sort.cuh"
#include "gpu/cuda_check.h"
#include "gpu/device_tests.h"
#include "gpu/kernel_launch.cuh"
#include "gpu/shared_memory.cuh"
#include "gpu/token_hashing.h"

namespace ombrix::internal::gpu::utils {

__global__ void __launch_bounds__(1024) DeviceTestBitonicSort(float* keys, unsigned long* values, int n) {
  OMBRIX_DYNAMIC_SHARED_MEMORY(unsigned long, shared_mem);
  unsigned long* shared_values = shared_mem;
  float* shared_keys = reinterpret_cast<float*>(shared_values + n);
  const int t = static_cast<int>(threadIdx.x);
  shared_keys[t] = keys[t];
  shared_values[t] = values[t];
  __syncthreads();
  BitonicSort(shared_keys, shared_values, n);
  __syncthreads();
  keys[t] = shared_keys[t];
  values[t] = shared_values[t];
}

}  // namespace ombrix::internal::gpu::utils

namespace ombrix_encrypted_index::internal::cryptography::gpu {

__global__ void DeviceTestSHA3Direct256(const uint8_t* input, uint8_t* output) { SHA3Direct256(input, output); }
__global__ void DeviceTestSHA3Direct64(const uint8_t* input, uint64_t* output) { *output = SHA3Direct64(input); }

}  // namespace ombrix_encrypted_index::internal::cryptography::gpu

namespace ombrix_encrypted_index::internal::encrypted_index::gpu {

__global__ void DeviceTestGenerateKeyHash(const uint8_t* a, const uint8_t* b, uint64_t* output) {
  *output = GenerateKeyHash(a, b);
}
__global__ void DeviceTestGenerateKeyValueHash(const uint8_t* a, const uint8_t* b, uint64_t* first, uint64_t* second) {
  GenerateKeyValueHash(a, b, *first, *second);
}
__global__ void DeviceTestGenerateNodeSHA3(uint32_t value, const uint8_t* seed, uint32_t depth, uint8_t* output) {
  GenerateNodeSHA3(value, seed, depth, output);
}
__global__ void DeviceTestPerformHashing(const uint8_t* salt, const uint8_t* node, uint64_t* labels, uint64_t* masks,
                                         uint64_t index) {
  PerformHashing(salt, node, labels, masks, index);
}
__global__ void DeviceTestPerformHashingXOR(const uint8_t* salt, const uint8_t* node, uint64_t* labels,
                                            uint64_t* masked, uint64_t index, uint64_t value) {
  PerformHashingXOR(salt, node, labels, masked, index, value);
}

}  // namespace ombrix_encrypted_index::internal::encrypted_index::gpu

namespace ombrix::internal::gpu::device_tests {
namespace {

namespace sha3_gpu = ombrix_encrypted_index::internal::cryptography::gpu;
namespace tokens_gpu = ombrix_encrypted_index::internal::encrypted_index::gpu;

// Device copies of the 32-byte inputs.
DeviceBuffer<uint8_t> OnDevice(const Bytes32& bytes) { return DeviceBuffer<uint8_t>(bytes.data(), bytes.size()); }

// Waits for the device and copies each output buffer to its host place.
template <typename... Outputs>
void Finish(const Outputs&... outputs) {
  CheckExecution(cudaDeviceSynchronize());
  (outputs.first.CopyTo(outputs.second), ...);
}

template <typename T>
std::pair<const DeviceBuffer<T>&, T*> Into(const DeviceBuffer<T>& buffer, T* host) {
  return {buffer, host};
}

// Runs launch(a, b, first, second) on device copies of a and b and returns the two words written.
template <typename Launch>
std::pair<uint64_t, uint64_t> TwoWords(const Bytes32& a, const Bytes32& b, Launch launch) {
  DeviceBuffer<uint8_t> device_a = OnDevice(a);
  DeviceBuffer<uint8_t> device_b = OnDevice(b);
  DeviceBuffer<uint64_t> first(1);
  DeviceBuffer<uint64_t> second(1);
  launch(device_a.get(), device_b.get(), first.get(), second.get());
  std::pair<uint64_t, uint64_t> values;
  Finish(Into(first, &values.first), Into(second, &values.second));
  return values;
}

}  // namespace

void BitonicSort(std::vector<float>& keys, std::vector<unsigned long>& values) {
  const size_t n = keys.size();
  if (n == 0 || n > 1024 || (n & (n - 1)) != 0 || values.size() != n) {
    throw std::invalid_argument("The sort takes a power of two up to 1024 of keys, one value each");
  }
  DeviceBuffer<float> device_keys(keys.data(), n);
  DeviceBuffer<unsigned long> device_values(values.data(), n);
  LaunchKernel(utils::DeviceTestBitonicSort, 1, static_cast<unsigned int>(n), 12 * n, device_keys.get(),
               device_values.get(), static_cast<int>(n));
  Finish(Into(device_keys, keys.data()), Into(device_values, values.data()));
}

Bytes32 SHA3Direct256(const Bytes32& input) {
  DeviceBuffer<uint8_t> device_input = OnDevice(input);
  DeviceBuffer<uint8_t> output(32);
  LaunchKernel(sha3_gpu::DeviceTestSHA3Direct256, 1, 1, 0, device_input.get(), output.get());
  Bytes32 digest{};
  Finish(Into(output, digest.data()));
  return digest;
}

uint64_t SHA3Direct64(const Bytes32& input) {
  DeviceBuffer<uint8_t> device_input = OnDevice(input);
  DeviceBuffer<uint64_t> output(1);
  LaunchKernel(sha3_gpu::DeviceTestSHA3Direct64, 1, 1, 0, device_input.get(), output.get());
  uint64_t value = 0;
  Finish(Into(output, &value));
  return value;
}

uint64_t GenerateKeyHash(const Bytes32& a, const Bytes32& b) {
  DeviceBuffer<uint8_t> device_a = OnDevice(a);
  DeviceBuffer<uint8_t> device_b = OnDevice(b);
  DeviceBuffer<uint64_t> output(1);
  LaunchKernel(tokens_gpu::DeviceTestGenerateKeyHash, 1, 1, 0, device_a.get(), device_b.get(), output.get());
  uint64_t value = 0;
  Finish(Into(output, &value));
  return value;
}

std::pair<uint64_t, uint64_t> GenerateKeyValueHash(const Bytes32& a, const Bytes32& b) {
  return TwoWords(a, b, [](const uint8_t* x, const uint8_t* y, uint64_t* first, uint64_t* second) {
    LaunchKernel(tokens_gpu::DeviceTestGenerateKeyValueHash, 1, 1, 0, x, y, first, second);
  });
}

Bytes32 GenerateNodeSHA3(uint32_t value, const Bytes32& seed, uint32_t depth) {
  DeviceBuffer<uint8_t> device_seed = OnDevice(seed);
  DeviceBuffer<uint8_t> output(32);
  LaunchKernel(tokens_gpu::DeviceTestGenerateNodeSHA3, 1, 1, 0, value, device_seed.get(), depth, output.get());
  Bytes32 node{};
  Finish(Into(output, node.data()));
  return node;
}

std::pair<uint64_t, uint64_t> PerformHashing(const Bytes32& salt, const Bytes32& node) {
  return TwoWords(salt, node, [](const uint8_t* x, const uint8_t* y, uint64_t* labels, uint64_t* masks) {
    LaunchKernel(tokens_gpu::DeviceTestPerformHashing, 1, 1, 0, x, y, labels, masks, 0);
  });
}

std::pair<uint64_t, uint64_t> PerformHashingXOR(const Bytes32& salt, const Bytes32& node, uint64_t value) {
  return TwoWords(salt, node, [value](const uint8_t* x, const uint8_t* y, uint64_t* labels, uint64_t* masked) {
    LaunchKernel(tokens_gpu::DeviceTestPerformHashingXOR, 1, 1, 0, x, y, labels, masked, 0, value);
  });
}

}  // namespace ombrix::internal::gpu::device_tests
