// The one error of the CPU-only build: every GPU entry point is replaced by a stub with the same
// signature that raises it.
#pragma once

namespace ombrix::internal::cpu_only {

inline constexpr const char* kCudaRequiredMessage =
    "CUDA support is required, but the library was built without CUDA. Please build and run the "
    "program with CUDA support (make gpu builds it).";

// Throws std::runtime_error with kCudaRequiredMessage.
[[noreturn]] void ThrowCudaRequired();

}  // namespace ombrix::internal::cpu_only
