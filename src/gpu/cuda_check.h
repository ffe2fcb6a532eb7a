// CUDA runtime results as the exceptions of the GPU twins. Work up to and including a kernel
// launch (allocation, copy, fill, launch) fails with std::runtime_error "CUDA kernel launch
// error: <runtime text>"; what the device reports afterwards (synchronisation, copies back) with
// "CUDA error: <runtime text>". `DeviceBuffer` owns one device allocation for the length of a
// call and frees it also when the call unwinds. No shared state: safe from any thread.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace ombrix::internal::gpu {

// Throw the launch-side or the execution-side exception for any status but cudaSuccess, after
// clearing the thread's last error, which the exception now reports (so that a later check of
// this thread, here or in cuVS and RAFT, does not report it again).
void CheckLaunch(cudaError_t status);
void CheckExecution(cudaError_t status);

// Grid size of a one-dimensional launch of `n` threads in blocks of `threads`; refuses a grid
// beyond what one launch can address (std::length_error).
unsigned int BlocksFor(uint64_t n, unsigned int threads);

// Lets `kernel` launch with `bytes` of dynamic shared memory. Above what the kernel may use already
// (48 KiB per block unless raised) its attribute is raised, and never lowered: a call that needs
// less cannot take away, between another call's grant and its launch, what that call was granted.
// A size beyond what the device grants fails ("CUDA kernel launch error: ..."), one beyond int
// with std::length_error. Thread-safe: grants are made under one process-wide lock.
void ReserveDynamicSharedMemory(const void* kernel, size_t bytes);

// Initialises the runtime on the current device, so that a missing device or driver is reported
// before any library work ("CUDA error: ...").
void RequireDevice();

template <typename T>
class DeviceBuffer {
 public:
  // Allocates `count` elements (nothing for 0).
  explicit DeviceBuffer(size_t count) : count_(count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::length_error("Device buffer too large");
    if (count > 0) CheckLaunch(cudaMalloc(reinterpret_cast<void**>(&data_), count * sizeof(T)));
  }
  // Allocates and fills from `count` host elements.
  DeviceBuffer(const T* host, size_t count) : DeviceBuffer(count) {
    if (count > 0) CheckLaunch(cudaMemcpy(data_, host, count * sizeof(T), cudaMemcpyHostToDevice));
  }
  ~DeviceBuffer() {
    if (data_ != nullptr) cudaFree(data_);
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  T* get() const { return data_; }
  size_t size() const { return count_; }

  void Zero() {
    if (count_ > 0) CheckLaunch(cudaMemset(data_, 0, count_ * sizeof(T)));
  }
  // Copies the whole buffer to `host`, which holds size() elements.
  void CopyTo(T* host) const {
    if (count_ > 0) CheckExecution(cudaMemcpy(host, data_, count_ * sizeof(T), cudaMemcpyDeviceToHost));
  }

 private:
  size_t count_ = 0;
  T* data_ = nullptr;
};

}  // namespace ombrix::internal::gpu
