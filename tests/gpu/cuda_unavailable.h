// Checks for the GPU entry points on a machine without a usable device: every call that gets
// past its argument checks must fail with the runtime's own error text. With a device present
// the checks skip, since the calls would then succeed.
#pragma once

#include <cuda_runtime_api.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace ombrix::testing {

// The runtime's text for cudaErrorInsufficientDriver (35), what every call answers without a
// driver.
inline std::string NoDriverText() { return cudaGetErrorString(cudaErrorInsufficientDriver); }

inline bool DeviceAvailable() {
  int count = 0;
  return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

// Expects `call` to throw std::runtime_error "<prefix><runtime text of error 35>".
inline void ExpectNoDriverError(const std::string& prefix, const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), prefix + NoDriverText());
  }
}

}  // namespace ombrix::testing
