// The cosine guard of the GPU query quantizer, its kernel run on the host: pairs with an all-zero
// query or centroid get distance 1 in the device distance matrix, and an all-zero query probes
// the lowest-index clusters at distance 1, as the CPU quantizer does.
#include "gpu/cosine_zero_norms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cpu/query_quantization.h"
#include "cpu/test_data.h"
#include "gpu/cuda_check.h"
#include "gpu/emulated/emulated_device.h"

namespace ombrix::internal::gpu::quantization {
namespace {

using CosineZeroNorms = ombrix::testing::EmulatedDevice;

TEST_F(CosineZeroNorms, PairsWithAZeroVectorGetDistanceOne) {
  // Queries 1 and 3 and centroid 2 are zero; what cuVS gives for them is NaN.
  Array2D<float> queries = ombrix::testing::RandomMatrix(4, 5, 1);
  Array2D<float> centroids = ombrix::testing::RandomMatrix(300, 5, 2);
  for (float* row : {queries.row(1), queries.row(3), centroids.row(2)}) std::fill_n(row, 5, 0.0f);
  queries.row(3)[0] = -0.0f;
  const ZeroNorms zero = FindZeroNorms(queries, 4, centroids, 300, 5);
  EXPECT_EQ(zero.queries, (std::vector<uint8_t>{0, 1, 0, 1}));
  EXPECT_TRUE(zero.Any());
  std::vector<float> distances(4 * 300, std::numeric_limits<float>::quiet_NaN());
  DeviceBuffer<float> device(distances.data(), distances.size());
  SetZeroNormCosineDistances(device.get(), zero);
  device.CopyTo(distances.data());
  for (uint64_t i = 0; i < 4; ++i) {
    for (uint64_t j = 0; j < 300; ++j) {
      const bool zero_pair = i == 1 || i == 3 || j == 2;
      EXPECT_EQ(std::isnan(distances[i * 300 + j]), !zero_pair) << i << ", " << j;
      if (zero_pair) EXPECT_EQ(distances[i * 300 + j], 1.0f) << i << ", " << j;
    }
  }
}

TEST_F(CosineZeroNorms, AZeroQueryProbesTheLowestClustersLikeTheCpuQuantizer) {
  const Array2D<float> query(1, 6);
  const std::vector<Quantizer> coarse = {ombrix::testing::MakeQuantizer(ombrix::testing::RandomMatrix(9, 6, 3))};
  const QuantizedQueries cpu = cpu::quantization::QuantizeQueries<true>(query, coarse, 3, DistanceMetric::Cosine, 0.0f);
  const ZeroNorms zero = FindZeroNorms(Array2D<float>(1, 6), 1, coarse[0].centroids, 9, 6);
  std::vector<int64_t> nearest = {7, 1, 4};  // any order cuVS might give for three ties
  std::vector<float> distances = {1.0f, 1.0f, 1.0f};
  ProbeLowestClustersForZeroQueries(zero, 3, nearest, distances);
  for (uint64_t p = 0; p < 3; ++p) {
    EXPECT_EQ(nearest[p], cpu.centroid_ids[cpu.probes.data[p]]) << p;
    EXPECT_EQ(distances[p], cpu.probe_distances.data[p]) << p;
  }
}

}  // namespace
}  // namespace ombrix::internal::gpu::quantization
