// Host stand-in for the part of the CUDA runtime that the GPU build's own kernels and their host
// sides use, so that their source compiles with the host compiler and runs on a machine without a
// GPU (the gpu-emulated tests). Written for these tests: it declares only what that code calls,
// with the runtime's documented error rules (host_runtime.cc):
// - every failing call records its error as the calling thread's last error; cudaGetLastError
//   returns and clears it, cudaPeekAtLastError returns it only;
// - an error raised while a kernel runs sticks to the device: every later call returns it and
//   cudaGetLastError cannot clear it (until emulation::ResetDevice).
// A launch runs one host thread per CUDA thread of a block, block after block, with
// __syncthreads as a real barrier and the block's dynamic shared memory sized exactly as launched
// and poisoned. Device memory is poisoned host memory; kernels run to completion inside the
// launch call, and a kernel thread that throws leaves the sticky "unspecified launch failure".
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#define __host__
#define __device__
#define __global__
#define __forceinline__ inline
#define __launch_bounds__(...)

enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInsufficientDriver = 35,
  cudaErrorLaunchFailure = 719,
};

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
};

enum cudaFuncAttribute { cudaFuncAttributeMaxDynamicSharedMemorySize = 8 };

// The one attribute of a kernel that the code reads.
struct cudaFuncAttributes {
  int maxDynamicSharedSizeBytes;
};

struct CUstream_st;
using cudaStream_t = CUstream_st*;

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int x_ = 1, unsigned int y_ = 1, unsigned int z_ = 1) : x(x_), y(y_), z(z_) {}
};

struct alignas(8) float2 {
  float x, y;
};

struct alignas(16) float4 {
  float x, y, z, w;
};

// The built-in variables of the CUDA thread that the calling host thread runs.
inline thread_local uint3 threadIdx{};
inline thread_local uint3 blockIdx{};
inline thread_local dim3 blockDim;
inline thread_local dim3 gridDim;

void __syncthreads();

cudaError_t cudaMalloc(void** pointer, size_t bytes);
template <typename T>
cudaError_t cudaMalloc(T** pointer, size_t bytes) {
  return cudaMalloc(reinterpret_cast<void**>(pointer), bytes);
}
cudaError_t cudaFree(void* pointer);
cudaError_t cudaMemcpy(void* destination, const void* source, size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* destination, int value, size_t bytes);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaFuncSetAttribute(const void* kernel, cudaFuncAttribute attribute, int value);
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* kernel);
template <typename T>
cudaError_t cudaFuncSetAttribute(T* kernel, cudaFuncAttribute attribute, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel), attribute, value);
}

namespace ombrix::emulation {

// Runs `thread_body` once per CUDA thread of the grid, with the built-in variables set, and
// returns the launch's status. `kernel` identifies the kernel's attributes.
cudaError_t LaunchGrid(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes,
                       const std::function<void()>& thread_body);

template <typename... Params, size_t... I>
void CallKernel(void (*kernel)(Params...), void** args, std::index_sequence<I...>) {
  kernel(*static_cast<std::remove_cv_t<Params>*>(args[I])...);
}

}  // namespace ombrix::emulation

template <typename... Params>
cudaError_t cudaLaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args, size_t shared_bytes = 0,
                             cudaStream_t /*stream*/ = nullptr) {
  return ombrix::emulation::LaunchGrid(reinterpret_cast<const void*>(kernel), grid, block, shared_bytes, [&] {
    ombrix::emulation::CallKernel(kernel, args, std::index_sequence_for<Params...>{});
  });
}
