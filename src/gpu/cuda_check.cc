#include "gpu/cuda_check.h"

#include <climits>
#include <string>

namespace ombrix::internal::gpu {

void CheckLaunch(cudaError_t status) {
  if (status != cudaSuccess) {
    throw std::runtime_error(std::string("CUDA kernel launch error: ") + cudaGetErrorString(status));
  }
}

void CheckExecution(cudaError_t status) {
  if (status != cudaSuccess) throw std::runtime_error(std::string("CUDA error: ") + cudaGetErrorString(status));
}

unsigned int BlocksFor(uint64_t n, unsigned int threads) {
  const uint64_t blocks = n / threads + (n % threads != 0 ? 1 : 0);
  if (blocks > INT_MAX) throw std::length_error("Too many elements for one GPU launch");
  return static_cast<unsigned int>(blocks);
}

void RequireDevice() { CheckExecution(cudaFree(nullptr)); }

}  // namespace ombrix::internal::gpu
