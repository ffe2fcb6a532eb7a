// The dynamic shared memory of a kernel's block, declared under the kernel's own name for it:
// `OMBRIX_DYNAMIC_SHARED_MEMORY(float4, shared_mem);` gives `shared_mem`, an array of the block's
// dynamic shared memory (at least 16-byte aligned). When the kernels' source is compiled for the
// host (their host emulation in the tests), the block's area comes from the code that runs the
// block there, through HostBlockSharedMemory.
#pragma once

#if defined(__CUDACC__)
#define OMBRIX_DYNAMIC_SHARED_MEMORY(type, name) extern __shared__ type name[]
#else
namespace ombrix::internal::gpu {
void* HostBlockSharedMemory();
}  // namespace ombrix::internal::gpu
#define OMBRIX_DYNAMIC_SHARED_MEMORY(type, name) \
  type* const name = static_cast<type*>(::ombrix::internal::gpu::HostBlockSharedMemory())
#endif
