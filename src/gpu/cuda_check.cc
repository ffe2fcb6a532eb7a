/*
 * Turns CUDA status codes into exceptions and checks launch sizes and device readiness.
 */
#include "gpu/cuda_check.h"

#include <climits>
#include <mutex>
#include <string>

namespace ombrix::internal::gpu {

void CheckLaunch(cudaError_t status) {
  if (status != cudaSuccess) {
    // Reading the last error resets it, so a later check does not report this failure again.
    static_cast<void>(cudaGetLastError());
    throw std::runtime_error(std::string("CUDA kernel launch error: ") + cudaGetErrorString(status));
  }
}

void CheckExecution(cudaError_t status) {
  if (status != cudaSuccess) {
    static_cast<void>(cudaGetLastError());
    throw std::runtime_error(std::string("CUDA error: ") + cudaGetErrorString(status));
  }
}

unsigned int BlocksFor(uint64_t n, unsigned int threads) {
  // Ceiling division: 1000 elements at 256 threads give 3 + 1 = 4 blocks.
  const uint64_t blocks = n / threads + (n % threads != 0 ? 1 : 0);
  if (blocks > INT_MAX) throw std::length_error("Too many elements for one GPU launch");
  return static_cast<unsigned int>(blocks);
}

void ReserveDynamicSharedMemory(const void* kernel, size_t bytes) {
  constexpr size_t kDefaultLimit = 48 * 1024;
  if (bytes > INT_MAX) throw std::length_error("Ranking input too large for one GPU launch");
  // Up to 48 KiB needs no opt-in. Beyond that, the kernel's limit is raised under a lock, so
  // concurrent callers do not interleave the query and the set.
  if (bytes <= kDefaultLimit) return;
  static std::mutex grants;
  std::lock_guard lock(grants);
  cudaFuncAttributes attributes{};
  CheckLaunch(cudaFuncGetAttributes(&attributes, kernel));
  if (static_cast<size_t>(attributes.maxDynamicSharedSizeBytes) >= bytes) return;
  CheckLaunch(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(bytes)));
}

// Freeing nullptr creates the device context, so a missing or failing device surfaces here.
void RequireDevice() { CheckExecution(cudaFree(nullptr)); }

}  // namespace ombrix::internal::gpu
