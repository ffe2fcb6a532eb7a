/*
 * Tests host-side helpers for GPU quantization with small literal inputs. They map metrics to cuVS
 * distance values, make a k-means tolerance positive, cap the fitted cluster count at the row
 * count and cycle fitted centres up to the full count. They also size row batches to a fraction of
 * free memory and turn flat per-query centroid lists into positions within one sorted list of
 * distinct centroids.
 */
#include "gpu/quantization_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ombrix::internal::gpu::quantization {
namespace {

TEST(MapDistanceMetric, MapsEachMetricToItsCuvsDistance) {
  EXPECT_EQ(MapDistanceMetric(DistanceMetric::Cosine), CosineExpanded);
  EXPECT_EQ(MapDistanceMetric(DistanceMetric::Euclidean), L2SqrtExpanded);
  EXPECT_EQ(MapDistanceMetric(DistanceMetric::SquaredEuclidean), L2Unexpanded);
  // The integer values are pinned as well as the names, so renumbering the enum fails here.
  EXPECT_EQ(static_cast<int>(CosineExpanded), 2);
  EXPECT_EQ(static_cast<int>(L2SqrtExpanded), 1);
  EXPECT_EQ(static_cast<int>(L2Unexpanded), 4);
  // 3 lies outside the three metrics, so the mapping must throw with exactly this message.
  EXPECT_THAT([] { MapDistanceMetric(static_cast<DistanceMetric>(3)); },
              ::testing::ThrowsMessage<std::runtime_error>("Unsupported distance metric."));
}

// cuVS refuses a tolerance that is not positive, where the CPU trainer (which ignores it) trains.
TEST(KMeansTolerance, ZeroAndNegativeBecomeTheSmallestPositive) {
  EXPECT_EQ(KMeansTolerance(1e-4), 1e-4);
  // NaN and negative zero fail a positive check like zero does, so every entry maps to
  // numeric_limits<double>::min(), the smallest positive normal double.
  for (double tolerance : {0.0, -0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(KMeansTolerance(tolerance), std::numeric_limits<double>::min()) << tolerance;
  }
}

// More clusters than training rows (IVF-PQ with 2^16 codes on 10,000 vectors): cuVS fits one per
// row and the rest repeat them, as the CPU trainer repeats centres.
TEST(FittedClusters, AtMostOnePerRowTheRestRepeated) {
  // The result is the smaller of rows and clusters: 10000 rows against 65536 clusters gives 10000,
  // and 70000 rows against 256 gives 256.
  EXPECT_EQ(FittedClusters(10000, 65536), 10000u);
  EXPECT_EQ(FittedClusters(65536, 65536), 65536u);
  EXPECT_EQ(FittedClusters(70000, 256), 256u);
  // Six floats with 2 columns make 3 fitted rows. Repeating them to 7 cycles rows 0,1,2,0,1,2,0,
  // which gives the 14 values below.
  const Array2D<float> fitted(std::vector<float>{1, 2, 3, 4, 5, 6}, 2);
  const Array2D<float> centres = RepeatCentres(fitted, 7);
  EXPECT_EQ(centres.rows, 7u);
  EXPECT_EQ(centres.cols, 2u);
  EXPECT_EQ(centres.data, (std::vector<float>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1, 2}));
}

TEST(BatchRowsForMemory, RowsOfTheFreeFractionNeverFewerThanOne) {
  // Embedding quantization reckons (2 dim + 1) floats a row: dim 8, sub-vectors of 2, 4 of them.
  EXPECT_EQ(BatchRowsForMemory(1000000, 8, 2, 4, 0.8f), 11764u);
  // A row is 17 floats, or 68 bytes. 1,000,000 × 0.8 / 68 = 11764.7 floors to 11764, 68 bytes fit
  // exactly one row, and 67 or 0 bytes fit none but are raised to one.
  EXPECT_EQ(BatchRowsForMemory(68, 8, 2, 4, 1.0f), 1u);
  EXPECT_EQ(BatchRowsForMemory(67, 8, 2, 4, 1.0f), 1u);
  EXPECT_EQ(BatchRowsForMemory(0, 8, 2, 4, 0.8f), 1u);
  // With dim 1 a row is 3 floats, or 12 bytes, so 4096 / 12 = 341.3 floors to 341.
  EXPECT_EQ(BatchRowsForMemory(4096, 1, 1, 1, 1.0f), 341u);
}

TEST(AssembleProbes, DistinctCentroidsAscendingAndProbesAsTheirPositions) {
  const std::vector<float> distances = {0.5f, 0.75f, 0.25f, 1.5f};
  // Rows are {5,2} and {2,9}, and the distinct ascending ids are {2,5,9}. Each probe becomes its
  // id's position there: 5→1, 2→0, 2→0, 9→2.
  const QuantizedQueries with = AssembleProbes(2, 2, {5, 2, 2, 9}, &distances);
  EXPECT_EQ(with.num_queries, 2u);
  EXPECT_EQ(with.centroid_ids, (std::vector<uint32_t>{2, 5, 9}));
  EXPECT_EQ(with.probes.rows, 2u);
  EXPECT_EQ(with.probes.cols, 2u);
  EXPECT_EQ(with.probes.data, (std::vector<unsigned int>{1, 0, 0, 2}));
  EXPECT_EQ(with.probe_distances.rows, 2u);
  EXPECT_EQ(with.probe_distances.data, distances);

  // Without distances the probe positions are unchanged, and the distance array has no rows at all
  // rather than empty rows.
  const QuantizedQueries without = AssembleProbes(2, 2, {5, 2, 2, 9}, nullptr);
  EXPECT_EQ(without.probes.data, with.probes.data);
  EXPECT_EQ(without.probe_distances.rows, 0u);
  EXPECT_TRUE(without.probe_distances.data.empty());
}

TEST(AssembleProbes, NoColumnsWhenNothingIsProbed) {
  const std::vector<float> none;
  // With nothing probed, both arrays keep one row per query with zero columns.
  const QuantizedQueries result = AssembleProbes(3, 0, {}, &none);
  EXPECT_EQ(result.probes.rows, 3u);
  EXPECT_EQ(result.probes.cols, 0u);
  EXPECT_EQ(result.probe_distances.rows, 3u);
  EXPECT_EQ(result.probe_distances.cols, 0u);
  EXPECT_TRUE(result.centroid_ids.empty());
}

}  // namespace
}  // namespace ombrix::internal::gpu::quantization
