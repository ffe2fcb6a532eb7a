#include "encrypted_index/payload_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ombrix_encrypted_index {
namespace {

TEST(PayloadMatrixTest, SmallAndLargeMatricesAreZeroFilledOfTheirShape) {
  // Below and above the size from which the memory is prepared before it is filled.
  for (const uint64_t rows : {uint64_t{3}, (uint64_t{33} << 20) / 512}) {
    const ombrix::Array2D<uint8_t> m = NewPayloadMatrix(rows, 512);
    EXPECT_EQ(m.rows, rows);
    EXPECT_EQ(m.cols, 512u);
    ASSERT_EQ(m.data.size(), rows * 512);
    EXPECT_TRUE(std::all_of(m.data.begin(), m.data.end(), [](uint8_t b) { return b == 0; })) << rows;
  }
}

}  // namespace
}  // namespace ombrix_encrypted_index
