// The launch paths of the ranking and token kernels under the runtime's error rules: a failure is
// reported once with the runtime's text and releases the call's device buffers, the next valid
// call on the same thread succeeds, and a launch never finds less shared memory granted than it
// asked for, whatever other calls do meanwhile.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cpu/test_data.h"
#include "encrypted_index/gpu_tokens.h"
#include "gpu/emulated/emulated_device.h"
#include "gpu/ranking.h"
#include "host_runtime_control.h"

namespace ombrix::internal::gpu::ranking {
namespace {

using ombrix::testing::ExpectThrowWith;
using ombrix::testing::MakeCandidates;
using ombrix::testing::RandomMatrix;

using LaunchErrors = ombrix::testing::EmulatedDevice;

// One IVF-Flat query over two clusters of the given dimension.
QueryResults RankFlat(uint64_t dim) {
  const ombrix_encrypted_index::QueryResult candidates = MakeCandidates({20, 12});
  return RankIVFFlat(candidates, RandomMatrix(32, dim, 1), ombrix::testing::MakeProbes({{0, 1}}, 2),
                     RandomMatrix(1, dim, 2), 5, DistanceMetric::SquaredEuclidean, {});
}

TEST_F(LaunchErrors, AFailedAllocationFailsItsOwnCallOnly) {
  for (uint64_t successes : {0, 4}) {
    SCOPED_TRACE(successes);
    emulation::FailAllocationAfter(successes);
    ExpectThrowWith<std::runtime_error>([] { RankFlat(8); }, "CUDA kernel launch error: out of memory");
    EXPECT_EQ(emulation::LiveAllocations(), 0u);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    EXPECT_NO_THROW(RankFlat(8));
  }
}

TEST_F(LaunchErrors, AFailedTokenAllocationFailsItsOwnCallOnly) {
  namespace tokens = ombrix_encrypted_index::internal::encrypted_index;
  const std::vector<tokens::SaltsAndSeeds> salts(4);
  emulation::FailAllocationAfter(2);
  ExpectThrowWith<std::runtime_error>([&] { tokens::gpu::IngestCentroids({1, 3}, {10, 11}, salts, 32, {0, 1}); },
                                      "CUDA kernel launch error: out of memory");
  EXPECT_EQ(emulation::LiveAllocations(), 0u);
  EXPECT_NO_THROW(tokens::gpu::GenerateQueryTokens({1}, salts, {0, 3, 0, 0}, 32));
}

// 20000 floats of query alone pass the 64 KiB that a block can be granted.
TEST_F(LaunchErrors, SharedMemoryBeyondTheDeviceFailsItsOwnCallOnly) {
  ExpectThrowWith<std::runtime_error>([] { RankFlat(20000); }, "CUDA kernel launch error: invalid argument");
  EXPECT_EQ(emulation::LiveAllocations(), 0u);
  EXPECT_NO_THROW(RankFlat(8));
}

// Both calls need more than the default 48 KiB (dimension 14000: about 58 KiB, 12000: about
// 50 KiB); the smaller one runs to its end between the larger one's grant and its launch.
TEST_F(LaunchErrors, ACallNeedingLessSharedMemoryDoesNotShrinkAnotherCallsGrant) {
  std::exception_ptr smaller_failed;
  emulation::BeforeNextLaunch([&] {
    std::thread([&] {
      try {
        RankFlat(12000);
      } catch (...) {
        smaller_failed = std::current_exception();
      }
    }).join();
  });
  EXPECT_NO_THROW(RankFlat(14000));
  EXPECT_FALSE(smaller_failed);
  EXPECT_EQ(emulation::LaunchCount(), 2u);
}

// A kernel whose threads fault, as an illegal address would.
__global__ void FaultingKernel(int* /*unused*/) { throw std::runtime_error("illegal address"); }

// A fault while a kernel runs sticks to the device: the launch itself succeeds, the
// synchronisation and every later call report the fault, and clearing the last error cannot hide
// it, so the next ranking call fails with it too.
TEST_F(LaunchErrors, AFaultWhileAKernelRunsSticksToTheDevice) {
  int* unused = nullptr;
  void* arguments[] = {&unused};
  EXPECT_EQ(cudaLaunchKernel(FaultingKernel, dim3(2), dim3(32), arguments, 0, nullptr), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  ExpectThrowWith<std::runtime_error>([] { RankFlat(8); }, "CUDA kernel launch error: unspecified launch failure");
  emulation::ResetDevice();
  EXPECT_NO_THROW(RankFlat(8));
}

}  // namespace
}  // namespace ombrix::internal::gpu::ranking
