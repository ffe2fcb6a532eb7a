#include "core/large_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ombrix {
namespace {

TEST(LargeMatrixTest, SmallAndLargeMatricesAreZeroFilledOfTheirShape) {
  // Below and above the size from which the memory is prepared before it is filled.
  for (const uint64_t rows : {uint64_t{3}, (uint64_t{33} << 20) / 512}) {
    const Array2D<uint8_t> m = NewLargeMatrix<uint8_t>(rows, 512);
    EXPECT_EQ(m.rows, rows);
    EXPECT_EQ(m.cols, 512u);
    ASSERT_EQ(m.data.size(), rows * 512);
    EXPECT_TRUE(std::all_of(m.data.begin(), m.data.end(), [](uint8_t b) { return b == 0; })) << rows;
    const Array2D<float> f = NewLargeMatrix<float>(rows, 128);
    ASSERT_EQ(f.data.size(), rows * 128);
    EXPECT_TRUE(std::all_of(f.data.begin(), f.data.end(), [](float x) { return x == 0.0f; })) << rows;
  }
}

}  // namespace
}  // namespace ombrix
