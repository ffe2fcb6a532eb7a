// Launches of the GPU build's own kernels on the default stream, through the runtime's launch call
// (cudaLaunchKernel) rather than the <<<...>>> syntax, so that the same source also runs under the
// kernels' host emulation in the tests. Only for .cu files. No state of its own.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <tuple>

#include "gpu/cuda_check.h"

namespace ombrix::internal::gpu {

// Launches `kernel` with `args` converted to its parameter types and throws the launch's error
// ("CUDA kernel launch error: ..."). The thread's last error is cleared first: a failure of an
// earlier call on this thread, already thrown as an exception, must not fail this launch (errors
// that stick to the device are still reported, since the runtime cannot clear them).
template <typename... Params, typename... Args>
void LaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_bytes, Args... args) {
  static_assert(sizeof...(Params) > 0 && sizeof...(Params) == sizeof...(Args), "one argument per parameter");
  std::tuple<Params...> values(args...);
  static_cast<void>(cudaGetLastError());
  const cudaError_t status = std::apply(
      [&](Params&... value) {
        void* pointers[] = {const_cast<void*>(static_cast<const void*>(&value))...};
        return cudaLaunchKernel(kernel, grid, block, pointers, shared_bytes, cudaStream_t{});
      },
      values);
  CheckLaunch(status != cudaSuccess ? status : cudaGetLastError());
}

}  // namespace ombrix::internal::gpu
