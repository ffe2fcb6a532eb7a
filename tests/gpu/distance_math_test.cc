// The kernels' distance arithmetic, run on the host, against the CPU distances bit for bit.
#include "gpu/distance_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cpu/distance.h"
#include "cpu/ranking.h"
#include "cpu/test_data.h"

namespace ombrix::internal::gpu::ranking {
namespace {

using ombrix::testing::MakeCandidates;
using ombrix::testing::MakeProbes;
using ombrix::testing::MakeQuantizer;
using ombrix::testing::RandomMatrix;

template <DistanceMetric metric>
float CpuDistance(const float* a, const float* b, uint64_t n) {
  return cpu::utils::ComputeDistance<metric>(Span<const float>{a, n}, Span<const float>{b, n});
}

// What a kernel reports for a flat candidate: the sort key, rooted for Euclidean.
template <DistanceMetric metric>
float ReportedFlat(const float* a, const float* b, uint64_t n) {
  return ReportedDistance<metric>(FlatDistance<metric>(a, b, n));
}

TEST(FlatDistance, EqualsTheCpuDistanceBitForBit) {
  for (uint64_t dim : {1, 3, 6, 8, 17, 768}) {
    const Array2D<float> rows = RandomMatrix(16, dim, static_cast<uint32_t>(dim));
    for (uint64_t i = 1; i < rows.rows; ++i) {
      const float* a = rows.row(0);
      const float* b = rows.row(i);
      EXPECT_EQ(ReportedFlat<DistanceMetric::Cosine>(a, b, dim), CpuDistance<DistanceMetric::Cosine>(a, b, dim));
      EXPECT_EQ(ReportedFlat<DistanceMetric::Euclidean>(a, b, dim),
                CpuDistance<DistanceMetric::Euclidean>(a, b, dim));
      EXPECT_EQ(ReportedFlat<DistanceMetric::SquaredEuclidean>(a, b, dim),
                CpuDistance<DistanceMetric::SquaredEuclidean>(a, b, dim));
    }
  }
}

TEST(FlatDistance, ZeroNormCosineIsOne) {
  const std::vector<float> zero(4, 0.0f);
  const std::vector<float> other = {1.0f, -2.0f, 0.5f, 3.0f};
  EXPECT_EQ(FlatDistance<DistanceMetric::Cosine>(zero.data(), other.data(), 4), 1.0f);
  EXPECT_EQ(FlatDistance<DistanceMetric::Cosine>(other.data(), zero.data(), 4), 1.0f);
}

TEST(ReportedDistance, EmptySlotsReportTheLargestFiniteFloat) {
  EXPECT_EQ(ReportedDistance<DistanceMetric::Euclidean>(utils::EmptyKey()), kEmptyDistance);
  EXPECT_EQ(ReportedDistance<DistanceMetric::Cosine>(utils::EmptyKey()), kEmptyDistance);
  EXPECT_EQ(ReportedDistance<DistanceMetric::SquaredEuclidean>(utils::EmptyKey()), kEmptyDistance);
}

// A candidate at the largest finite float is a candidate like any other; NaN stays NaN.
TEST(ReportedDistance, CandidateKeysAreReportedAsTheCpuRankersReportThem) {
  EXPECT_EQ(ReportedDistance<DistanceMetric::Euclidean>(kEmptyDistance), std::sqrt(kEmptyDistance));
  EXPECT_EQ(ReportedDistance<DistanceMetric::Euclidean>(-1e-7f), 0.0f);
  EXPECT_TRUE(std::isnan(ReportedDistance<DistanceMetric::Euclidean>(utils::CandidateKey(std::nanf("")))));
  EXPECT_FALSE(utils::IsEmptyKey(utils::CandidateKey(utils::EmptyKey())));
}

// IVF-PQ, Euclidean: the root of the summed slice squares, as on the CPU, not the sum of the slice
// roots: query (0, 0) against code rows (3) and (4) is 5, not 7.
TEST(PQDistance, EuclideanIsTheRootOfTheSummedSliceSquares) {
  const std::vector<float> query = {0.0f, 0.0f};
  const std::vector<float> codebooks = {3.0f, 4.0f};  // two codebooks of one row of width 1
  const std::vector<uint32_t> codes = {0, 0};
  EXPECT_EQ(ReportedDistance<DistanceMetric::Euclidean>(
                PQDistance<DistanceMetric::Euclidean>(query.data(), codes.data(), codebooks.data(), 2, 1, 1)),
            5.0f);
}

template <DistanceMetric metric>
void ExpectPQMatchesCpu() {
  // pq_dim 4 codebooks of 5 rows of width 3; every distance is the CPU ranker's.
  constexpr uint64_t kPQDim = 4, kCodes = 5, kSubDim = 3;
  const Array2D<float> codebooks = RandomMatrix(kPQDim * kCodes, kSubDim, 7);
  const Array2D<float> queries = RandomMatrix(6, kPQDim * kSubDim, 8);
  const std::vector<uint32_t> codes = {4, 0, 2, 1};
  std::vector<Quantizer> quantizers;
  for (uint64_t s = 0; s < kPQDim; ++s) {
    quantizers.push_back(MakeQuantizer(
        Array2D<float>(std::vector<float>(codebooks.row(s * kCodes), codebooks.row((s + 1) * kCodes)), kSubDim)));
  }
  // One candidate with those codes, probed by every query.
  const QueryResults cpu = cpu::ranking::RankIVFPQ(
      MakeCandidates({1}), Array2D<unsigned int>(std::vector<unsigned int>(codes.begin(), codes.end()), kPQDim),
      MakeProbes(std::vector<std::vector<unsigned int>>(queries.rows, {0}), 1), queries, quantizers, 1, metric, {});
  for (uint64_t q = 0; q < queries.rows; ++q) {
    EXPECT_EQ(ReportedDistance<metric>(
                  PQDistance<metric>(queries.row(q), codes.data(), codebooks.data.data(), kPQDim, kCodes, kSubDim)),
              cpu.distances.row(q)[0]);
  }
}

TEST(PQDistance, EqualsTheCpuRankersFormulaBitForBit) {
  ExpectPQMatchesCpu<DistanceMetric::Cosine>();
  ExpectPQMatchesCpu<DistanceMetric::Euclidean>();
  ExpectPQMatchesCpu<DistanceMetric::SquaredEuclidean>();
}

}  // namespace
}  // namespace ombrix::internal::gpu::ranking
