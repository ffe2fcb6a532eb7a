#include "cpu/embedding_quantization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "cpu/distance.h"
#include "cpu/matrix_view.h"
#include "test_data.h"

namespace ombrix::internal::cpu::quantization {
namespace {

using ombrix::testing::ExpectThrowWith;
using ombrix::testing::MakeQuantizer;
using ombrix::testing::RandomMatrix;
using ombrix::testing::WithThreads;

TEST(QuantizeEmbeddings, PicksTheNearestCentroidPerSubVectorOnAnyNumberOfThreads) {
  // 2,500 embeddings span three blocks; four codebooks of 256 centroids over 2 dimensions each.
  const Array2D<float> embeddings = RandomMatrix(2500, 8, 41);
  std::vector<Quantizer> codebooks;
  for (uint32_t m = 0; m < 4; ++m) codebooks.push_back(MakeQuantizer(RandomMatrix(256, 2, 50 + m)));
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::SquaredEuclidean}) {
    const auto run = [&] { return QuantizeEmbeddings(embeddings, codebooks, metric); };
    const Array2D<unsigned int> codes = WithThreads(1, run);
    EXPECT_EQ(WithThreads(8, run).data, codes.data);
    ASSERT_EQ(codes.rows, 2500u);
    ASSERT_EQ(codes.cols, 4u);
    for (uint64_t i = 0; i < codes.rows; i += 7) {
      for (uint64_t m = 0; m < 4; ++m) {
        const auto distance = [&](uint64_t c) {
          const Span<const float> a{embeddings.row(i) + 2 * m, 2}, b{codebooks[m].centroids.row(c), 2};
          return metric == DistanceMetric::Cosine ? utils::ComputeDistance<DistanceMetric::Cosine>(a, b)
                                                  : utils::ComputeDistance<DistanceMetric::SquaredEuclidean>(a, b);
        };
        float best = distance(0);
        for (uint64_t c = 1; c < 256; ++c) best = std::min(best, distance(c));
        ASSERT_LT(codes.row(i)[m], 256u);
        EXPECT_NEAR(distance(codes.row(i)[m]), best, 1e-5f) << i << " " << m;
      }
    }
  }
  // The last embedding comes from the third block: it matches quantizing it alone.
  const Array2D<float> last(std::vector<float>(embeddings.row(2499), embeddings.row(2499) + 8), 8);
  const Array2D<unsigned int> all = QuantizeEmbeddings(embeddings, codebooks, DistanceMetric::Euclidean);
  EXPECT_EQ(QuantizeEmbeddings(last, codebooks, DistanceMetric::Euclidean).data,
            std::vector<unsigned int>(all.row(2499), all.row(2499) + 4));
  // Euclidean is quantized as squared Euclidean.
  EXPECT_EQ(all.data, QuantizeEmbeddings(embeddings, codebooks, DistanceMetric::SquaredEuclidean).data);
}

TEST(QuantizeEmbeddings, SquaredCodesAreTheNearestIndexesOfTheDistanceMatrixWithOrWithoutGivenNorms) {
  // 301 centroids (not a multiple of the scan's four lanes), the last ten repeating earlier ones
  // so that ties occur; 2,100 embeddings over three blocks, some of them centroids themselves.
  Array2D<float> centroids = RandomMatrix(301, 16, 7);
  for (uint64_t c = 291; c < 301; ++c) std::copy_n(centroids.row(c - 291), 16, centroids.row(c));
  Array2D<float> embeddings = RandomMatrix(2100, 16, 8);
  for (uint64_t i = 0; i < 2100; i += 97) std::copy_n(centroids.row(i % 301), 16, embeddings.row(i));
  const std::vector<Quantizer> coarse{MakeQuantizer(centroids)};
  const arma::Mat<float> distances = utils::ComputeDistanceArma<DistanceMetric::SquaredEuclidean>(
      ViewColumns(embeddings), ViewColumns(centroids));
  const arma::Row<float> norms = utils::SquaredColumnNorms(ViewColumns(embeddings));
  // Each code is a nearest centroid; among centroids at equal distance the BLAS product and the
  // scan may round differently, so a code is checked by its distance, not by its index.
  const auto expect_nearest = [&](const std::vector<unsigned int>& codes, int threads) {
    ASSERT_EQ(codes.size(), 2100u);
    for (uint64_t i = 0; i < 2100; ++i) {
      const float* row_distances = distances.colptr(i);
      ASSERT_LT(codes[i], 301u);
      EXPECT_NEAR(row_distances[codes[i]], row_distances[utils::NearestIndex(row_distances, 301)], 1e-4f)
          << i << " on " << threads << " threads";
    }
  };
  const auto plain = [&] { return QuantizeEmbeddingsMetric<DistanceMetric::SquaredEuclidean>(embeddings, coarse); };
  const auto given = [&] {
    return QuantizeEmbeddingsMetric<DistanceMetric::SquaredEuclidean>(embeddings, coarse, norms.memptr());
  };
  const std::vector<unsigned int> codes = WithThreads(1, plain).data;
  expect_nearest(codes, 1);
  expect_nearest(WithThreads(1, given).data, 1);
  EXPECT_EQ(WithThreads(3, plain).data, codes);
  expect_nearest(WithThreads(3, given).data, 3);
  // Sub-vector codebooks compute their own norms: whole-vector norms given are not read.
  const std::vector<Quantizer> halves(2, MakeQuantizer(RandomMatrix(40, 8, 9)));
  EXPECT_EQ(QuantizeEmbeddingsMetric<DistanceMetric::SquaredEuclidean>(embeddings, halves, norms.memptr()).data,
            QuantizeEmbeddingsMetric<DistanceMetric::SquaredEuclidean>(embeddings, halves).data);
  // Without centroids every code is 0.
  unsigned int nearest[3] = {7, 7, 7};
  utils::NearestBySquaredDistance(ViewColumns(embeddings.row(0), 16, 3), norms.memptr(), arma::Mat<float>(16, 0),
                                  nullptr, nearest, 1);
  EXPECT_EQ(std::vector<unsigned int>(nearest, nearest + 3), std::vector<unsigned int>(3, 0));
}

TEST(NearestBySquaredDistance, IsTheNearestIndexOfTheDistanceMatrixOfTheSamePointsBitForBit) {
  // 2,100 points (sixteen at a time and a tail of four) against 301 centroids of which the last ten
  // repeat earlier ones (ties) and some points are centroids; then a NaN centroid, which is never
  // chosen unless it comes first, when it stays chosen.
  Array2D<float> centroids = RandomMatrix(301, 16, 21);
  for (uint64_t c = 291; c < 301; ++c) std::copy_n(centroids.row(c - 291), 16, centroids.row(c));
  Array2D<float> points = RandomMatrix(2100, 16, 22);
  for (uint64_t i = 0; i < 2100; i += 97) std::copy_n(centroids.row(i % 301), 16, points.row(i));
  for (uint64_t nan_centroid : {uint64_t{301}, uint64_t{7}, uint64_t{0}}) {
    SCOPED_TRACE(nan_centroid);
    if (nan_centroid < 301) centroids.row(nan_centroid)[3] = std::numeric_limits<float>::quiet_NaN();
    const arma::Mat<float> distances =
        utils::ComputeDistanceArma<DistanceMetric::SquaredEuclidean>(ViewColumns(points), ViewColumns(centroids));
    std::vector<unsigned int> nearest(2 * 2100, 7);
    utils::NearestBySquaredDistance(ViewColumns(points), utils::SquaredColumnNorms(ViewColumns(points)).memptr(),
                                    ViewColumns(centroids), utils::SquaredColumnNorms(ViewColumns(centroids)).memptr(),
                                    nearest.data(), 2);
    for (uint64_t i = 0; i < 2100; ++i) {
      ASSERT_EQ(nearest[2 * i], utils::NearestIndex(distances.colptr(i), 301)) << i;
      ASSERT_EQ(nearest[2 * i + 1], 7u) << i;
      if (nan_centroid == 7) ASSERT_NE(nearest[2 * i], 7u) << i;
      if (nan_centroid == 0) ASSERT_EQ(nearest[2 * i], 0u) << i;
    }
  }
}

TEST(NearestByCosineDistance, IsTheNearestIndexOfTheCosineDistanceMatrixFromUnitColumns) {
  // Repeated and scaled centroids tie; a zero point is at 1 from everything and a zero centroid
  // is at 1 from every point.
  Array2D<float> centroids = RandomMatrix(61, 16, 11);
  for (uint64_t c = 51; c < 60; ++c) {
    for (uint64_t e = 0; e < 16; ++e) centroids.row(c)[e] = 3.0f * centroids.row(c - 51)[e];
  }
  std::fill_n(centroids.row(60), 16, 0.0f);
  Array2D<float> points = RandomMatrix(300, 16, 12);
  std::fill_n(points.row(5), 16, 0.0f);
  std::copy_n(centroids.row(2), 16, points.row(6));
  const arma::Mat<float> distances =
      utils::ComputeDistanceArma<DistanceMetric::Cosine>(ViewColumns(points), ViewColumns(centroids));
  std::vector<unsigned int> expected;
  for (uint64_t i = 0; i < 300; ++i) expected.push_back(utils::NearestIndex(distances.colptr(i), 61));
  std::vector<unsigned int> nearest(600, 7);
  utils::NearestByCosineDistance(utils::NormaliseColumns(ViewColumns(points)),
                                 utils::NormaliseColumns(ViewColumns(centroids)), nearest.data(), 2);
  for (uint64_t i = 0; i < 300; ++i) {
    EXPECT_EQ(nearest[2 * i], expected[i]) << i;
    EXPECT_EQ(nearest[2 * i + 1], 7u) << i;
  }
  // Without centroids every code is 0.
  unsigned int none[3] = {7, 7, 7};
  utils::NearestByCosineDistance(ViewColumns(points.row(0), 16, 3), arma::Mat<float>(16, 0), none, 1);
  EXPECT_EQ(std::vector<unsigned int>(none, none + 3), std::vector<unsigned int>(3, 0));
}

TEST(NearestByLargestProduct, IsTheNearestByCosineDistanceWhateverThePointsLength) {
  // Points of any length (long, short, a zero one) against unit centroids, without normalising
  // the points: the choice of the cosine distance matrix.
  Array2D<float> points = RandomMatrix(300, 16, 13);
  for (uint64_t r = 0; r < points.rows; ++r) {
    const float scale = r % 3 == 0 ? 250.0f : r % 3 == 1 ? 0.01f : 1.0f;
    for (uint64_t e = 0; e < 16; ++e) points.row(r)[e] *= scale;
  }
  std::fill_n(points.row(5), 16, 0.0f);
  const Array2D<float> centroids = RandomMatrix(61, 16, 14);
  const arma::Mat<float> distances =
      utils::ComputeDistanceArma<DistanceMetric::Cosine>(ViewColumns(points), ViewColumns(centroids));
  std::vector<unsigned int> nearest(600, 7);
  utils::NearestByLargestProduct(ViewColumns(points), utils::NormaliseColumns(ViewColumns(centroids)),
                                 nearest.data(), 2);
  for (uint64_t i = 0; i < 300; ++i) {
    EXPECT_EQ(nearest[2 * i], utils::NearestIndex(distances.colptr(i), 61)) << i;
    EXPECT_EQ(nearest[2 * i + 1], 7u) << i;
  }
  EXPECT_EQ(nearest[10], 0u);  // the zero point
  unsigned int none[3] = {7, 7, 7};
  utils::NearestByLargestProduct(ViewColumns(points.row(0), 16, 3), arma::Mat<float>(16, 0), none, 1);
  EXPECT_EQ(std::vector<unsigned int>(none, none + 3), std::vector<unsigned int>(3, 0));
}

TEST(QuantizeEmbeddings, TiesGoToTheLowerIndexAndZeroCosineToIndexZero) {
  // Centroids 1 and 2 are equally near (1, 0); under cosine every centroid is at 1 from a zero vector.
  const std::vector<Quantizer> coarse{MakeQuantizer(Array2D<float>({5, 5, 1, 1, 1, -1}, 2))};
  EXPECT_EQ(QuantizeEmbeddings(Array2D<float>({1, 0}, 2), coarse, DistanceMetric::SquaredEuclidean).data,
            std::vector<unsigned int>{1});
  EXPECT_EQ(QuantizeEmbeddings(Array2D<float>({0, 0}, 2), coarse, DistanceMetric::Cosine).data,
            std::vector<unsigned int>{0});
  const Array2D<unsigned int> none = QuantizeEmbeddings(Array2D<float>(0, 2), coarse, DistanceMetric::Cosine);
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 1u);
}

TEST(QuantizeEmbeddings, RefusesUnknownMetricBeforeShapesAndLogsIt) {
  const std::vector<Quantizer> three(3, MakeQuantizer(Array2D<float>({1, 2}, 2)));
  const Array2D<float> embeddings(2, 4);
  ::testing::internal::CaptureStderr();
  ExpectThrowWith<std::runtime_error>(
      [&] { QuantizeEmbeddings(embeddings, three, static_cast<DistanceMetric>(3)); }, "Unsupported distance metric.");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Unsupported distance metric."), std::string::npos);
  ExpectThrowWith<std::invalid_argument>([&] { QuantizeEmbeddings(embeddings, three, DistanceMetric::Cosine); },
                                         "Vector dimension must be divisible by the number of subvectors.");
  ExpectThrowWith<std::invalid_argument>([&] { QuantizeEmbeddings(embeddings, {}, DistanceMetric::Cosine); },
                                         "No quantizer provided.");
  const std::vector<Quantizer> narrow{MakeQuantizer(Array2D<float>({1, 2}, 2))};
  ExpectThrowWith<std::invalid_argument>([&] { QuantizeEmbeddings(embeddings, narrow, DistanceMetric::Cosine); },
                                         "Quantizer centroids do not match the vector dimension.");
}

}  // namespace
}  // namespace ombrix::internal::cpu::quantization
