/*
 * Checks launch sizing for the top-K kernels. The thread count doubles from 256 until half a block
 * covers K and is refused above 512. The shared-memory size and the offset of the hash window are
 * checked for even float alignment.
 */
#include "gpu/top_k_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace ombrix::internal::gpu::utils {
namespace {

TEST(ThreadsPerBlock, DoublesFrom256UntilHalfTheBlockHoldsK) {
  const struct {
    uint32_t k;
    int threads;
  } cases[] = {{0, 256}, {1, 256}, {128, 256}, {129, 512}, {256, 512}, {257, 1024}, {512, 1024}};
  for (const auto& c : cases) EXPECT_EQ(ThreadsPerBlock(c.k), c.threads) << "K " << c.k;
}

TEST(ThreadsPerBlock, RefusesKAboveHalfTheLargestBlock) {
  for (uint32_t k : {513u, 4096u, 4294967295u}) {
    EXPECT_THAT([&] { ThreadsPerBlock(k); },
                ::testing::ThrowsMessage<std::invalid_argument>(
                    "top_k must be less than or equal to half the number of threads per block for bitonic sort to "
                    "work correctly. Maximum supported top_k is 512"));
  }
}

TEST(RankingSharedMemory, HashWindowStartsOnAnEightByteBoundary) {
  // (dim + 3 (threads + K)) floats, one more when dim + K is odd.
  EXPECT_EQ(RankingSharedMemoryBytes(768, 256, 4), (768 + 3 * 260) * 4u);
  // With dim 768 and K 5, 768 + 5 is odd, so one padding float adds 4 bytes, and 3 × (256 + 5) =
  // 783.
  EXPECT_EQ(RankingSharedMemoryBytes(768, 256, 5), (768 + 3 * 261) * 4u + 4);
  EXPECT_EQ(RankingSharedMemoryBytes(3, 1024, 512), (3 + 3 * 1536) * 4u + 4);
  for (uint64_t dim : {0, 1, 2, 3, 767, 768}) {
    for (uint64_t k : {0, 1, 5, 128}) {
      const uint64_t offset = HashWindowOffset(dim, 256, k);
      // An even offset in 4-byte floats puts the window on an 8-byte boundary, and it must also
      // lie past the dim + threads + K floats before it.
      EXPECT_EQ(offset % 2, 0u);
      EXPECT_GE(offset, dim + 256 + k);
    }
  }
}

}  // namespace
}  // namespace ombrix::internal::gpu::utils
