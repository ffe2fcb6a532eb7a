// The device test kernels against the CPU twins. With no device (this machine) each launcher must
// fail with the runtime's error 35 text; with a device, each must compute what the CPU computes.
#include "gpu/device_tests.h"

#include <gtest/gtest.h>

#include <vector>

#include "gpu/cuda_unavailable.h"
#include "gpu/device_test_cases.h"

namespace ombrix::internal::gpu::device_tests {
namespace {

TEST(DeviceTests, EachKernelComputesTheCpuResultOrReportsTheMissingDriver) {
  const bool device = ombrix::testing::DeviceAvailable();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    if (device) {
      c.compare();
    } else {
      ombrix::testing::ExpectNoDriverError("CUDA kernel launch error: ", c.compare);
    }
  }
}

TEST(DeviceTests, SortRefusesSizesOneBlockCannotSort) {
  for (size_t n : {0, 3, 2048}) {
    std::vector<float> keys(n);
    std::vector<unsigned long> values(n);
    EXPECT_THROW(BitonicSort(keys, values), std::invalid_argument) << n;
  }
  std::vector<float> keys(4);
  std::vector<unsigned long> values(2);
  EXPECT_THROW(BitonicSort(keys, values), std::invalid_argument);
}

}  // namespace
}  // namespace ombrix::internal::gpu::device_tests
