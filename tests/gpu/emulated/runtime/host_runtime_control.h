// Test controls of the host stand-in of the CUDA runtime (cuda_runtime_api.h): failures to inject,
// a hook that runs inside the next launch, what the last launch asked for, and the device reset.
// The controls are process-wide; tests that use them run one at a time (GoogleTest runs the
// cases of one program in sequence).
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ombrix::emulation {

// The shape of a launch that passed its checks.
struct LaunchRecord {
  dim3 grid;
  dim3 block;
  size_t shared_bytes = 0;
};

// Makes the allocation after `successes` further successful ones fail with
// cudaErrorMemoryAllocation (once).
void FailAllocationAfter(uint64_t successes);

// Runs `hook` on the launching thread at the start of the next launch, before the launch reads its
// configuration or the kernel's attributes (once).
void BeforeNextLaunch(std::function<void()> hook);

// The last launch that ran, and the number of launches that ran since the reset.
LaunchRecord LastLaunch();
uint64_t LaunchCount();

// Device allocations not yet freed.
size_t LiveAllocations();

// What cudaDeviceReset does for these tests: clears a sticky error, the kernels' attributes and
// the pending injections and hook (allocations stay).
void ResetDevice();

// The largest dynamic shared memory a kernel may have without raising its attribute, and the
// largest that the attribute may grant (a compute capability 7.5 device).
inline constexpr size_t kDefaultSharedLimit = 48 * 1024;
inline constexpr size_t kOptInSharedLimit = 64 * 1024;

}  // namespace ombrix::emulation
