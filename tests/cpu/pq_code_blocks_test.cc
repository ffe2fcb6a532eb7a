#include "cpu/pq_code_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "test_data.h"

namespace ombrix::internal::cpu::ranking {
namespace {

using ombrix::testing::MakeQuantizer;
using ombrix::testing::RandomMatrix;
using ombrix_encrypted_index::PayloadRows;

PayloadRows RowsOf(const std::vector<uint32_t>& codes, uint64_t width) {
  PayloadRows rows;
  for (uint64_t r = 0; r * width < codes.size(); ++r) {
    rows.Append(reinterpret_cast<const uint8_t*>(codes.data() + r * width), width * sizeof(uint32_t));
  }
  return rows;
}

std::vector<Quantizer> Codebooks(uint64_t parts, uint64_t centroids, uint64_t sub_dim = 2) {
  std::vector<Quantizer> codebooks;
  for (uint64_t m = 0; m < parts; ++m) codebooks.push_back(MakeQuantizer(RandomMatrix(centroids, sub_dim, 20 + m)));
  return codebooks;
}

// Every kernel this processor runs sums each row in index order from 0, bit for bit as a scalar
// sum, for row counts around the block size and any number of codebooks; blocks keep the codes'
// rows in order and, under cosine, the roots of the reconstructions' squared norms summed the
// same way; the rows a filter keeps, summed alone, get the same sums.
TEST(PQCodeBlocks, EveryKernelSumsEachRowInIndexOrder) {
  for (const uint64_t parts : {1, 3, 16, 48}) {
    const std::vector<Quantizer> codebooks = Codebooks(parts, 256);
    const auto form = PQCodeBlocksForm(codebooks, DistanceMetric::Cosine);
    ASSERT_TRUE(form.has_value());
    // Entries of very different sizes, so that another order of the additions rounds otherwise.
    const Array2D<float> table = RandomMatrix(parts, 256, 5);
    std::vector<float> scaled(table.data);
    for (uint64_t e = 0; e < scaled.size(); ++e) scaled[e] *= (e % 3 == 0) ? 1e6f : (e % 3 == 1 ? 1.0f : 1e-6f);
    for (const uint64_t rows : {1, 15, 16, 17, 33, 100}) {
      SCOPED_TRACE(::testing::Message() << parts << " codebooks, " << rows << " rows");
      std::vector<uint32_t> codes(rows * (parts + 1));  // one code more per row than codebooks: not read
      for (uint64_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint32_t>((i * 7919 + rows) % 256);
      const auto kept = std::static_pointer_cast<const PQCodeBlocks>(form->make(RowsOf(codes, parts + 1)));
      ASSERT_NE(kept, nullptr);
      ASSERT_EQ(kept->rows, rows);
      ASSERT_EQ(kept->roots.size(), rows);
      std::vector<float> expected(rows);
      for (uint64_t r = 0; r < rows; ++r) {
        float sum = 0.0f, norm = 0.0f;
        for (uint64_t m = 0; m < parts; ++m) {
          const uint32_t code = codes[r * (parts + 1) + m];
          sum += scaled[m * 256 + code];
          const float* centroid = codebooks[m].centroids.row(code);
          norm += centroid[0] * centroid[0] + centroid[1] * centroid[1];
        }
        expected[r] = sum;
        EXPECT_EQ(kept->roots[r], std::sqrt(norm)) << r;
      }
      for (const SumCodeBlocksKernel kernel : SumCodeBlocksKernels()) {
        std::vector<float> sums(rows + 1, -1.0f);
        kernel(scaled.data(), 256, *kept, sums.data());
        EXPECT_EQ(std::vector<float>(sums.begin(), sums.end() - 1), expected);
        EXPECT_EQ(sums.back(), -1.0f);  // nothing written past the rows
      }
      // A row summed on its own (as for the few rows a filter keeps): the same sum.
      for (uint64_t r = 0; r < rows; ++r) EXPECT_EQ(SumOfBlockRow(scaled.data(), 256, *kept, r), expected[r]) << r;
    }
  }
}

// Blocks are made only where every row's codes name a centroid of their codebook and rows share
// one width holding a code per codebook; under Euclidean they carry no norms; codebooks of more
// than 256 centroids, or of several widths, get no form; the key tells codebooks and metrics apart.
TEST(PQCodeBlocks, MadeOnlyForCodesThatFitTheirCodebooks) {
  const std::vector<Quantizer> small = Codebooks(2, 5);
  const auto form = PQCodeBlocksForm(small, DistanceMetric::Euclidean);
  ASSERT_TRUE(form.has_value());
  EXPECT_NE(form->make(RowsOf({0, 4, 4, 0}, 2)), nullptr);
  EXPECT_TRUE(std::static_pointer_cast<const PQCodeBlocks>(form->make(RowsOf({0, 4}, 2)))->roots.empty());
  EXPECT_EQ(form->make(RowsOf({0, 4, 5, 0}, 2)), nullptr);  // a code past its codebook
  EXPECT_EQ(form->make(RowsOf({0}, 1)), nullptr);           // fewer codes than codebooks
  PayloadRows mixed = RowsOf({0, 1}, 2);
  const uint32_t wider[] = {0, 1, 2};
  mixed.Append(reinterpret_cast<const uint8_t*>(wider), sizeof wider);
  EXPECT_EQ(form->make(mixed), nullptr);
  EXPECT_FALSE(PQCodeBlocksForm(Codebooks(2, 257), DistanceMetric::Euclidean).has_value());
  std::vector<Quantizer> uneven = Codebooks(2, 5);
  uneven[1] = MakeQuantizer(RandomMatrix(5, 3, 9));
  EXPECT_FALSE(PQCodeBlocksForm(uneven, DistanceMetric::Euclidean).has_value());
  EXPECT_EQ(form->key, CodeBlocksKey(small, DistanceMetric::Euclidean));
  EXPECT_NE(form->key, CodeBlocksKey(small, DistanceMetric::Cosine));
  EXPECT_NE(form->key, CodeBlocksKey(Codebooks(2, 5), DistanceMetric::Euclidean));  // other codebooks
}

}  // namespace
}  // namespace ombrix::internal::cpu::ranking
