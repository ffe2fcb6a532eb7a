// Marks functions that the kernels and the host share: compiled for both sides by nvcc, as plain
// inline host functions by the C++ compiler (so host tests can check them against the CPU twins).
#pragma once

#if defined(__CUDACC__)
#define OMBRIX_HOST_DEVICE __host__ __device__ __forceinline__
#else
#define OMBRIX_HOST_DEVICE inline
#endif
