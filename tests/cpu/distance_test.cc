/*
 * Checks the CPU distance functions against a double-precision reference in both the pairwise span
 * form and the batched Armadillo form, then edge cases: empty inputs, zero and opposite vectors,
 * negative rounding in batched euclidean, the exact summing order of squared column norms,
 * NearestIndex on ties, NaNs and infinities, and the OpenBLAS threading setup. Pairwise and
 * Batched turn a runtime metric into the template argument the library takes.
 */
#include "cpu/distance.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "cpu/matrix_view.h"
#include "test_data.h"

extern "C" int openblas_get_parallel();
extern "C" int openblas_get_num_threads();

namespace ombrix::internal::cpu::utils {
namespace {

using ombrix::testing::RandomMatrix;

Span<const float> SpanOf(const std::vector<float>& v) { return {v.data(), v.size()}; }
Span<const float> RowOf(const Array2D<float>& m, uint64_t r) { return {m.row(r), m.cols}; }

// Sums in double over the same n elements; cosine with either vector all zero counts as distance
// 1, the convention the library is held to below.
double ReferenceDistance(DistanceMetric metric, const float* a, const float* b, uint64_t n) {
  double dot = 0, na = 0, nb = 0, squared = 0;
  for (uint64_t i = 0; i < n; ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
    squared += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  }
  switch (metric) {
    case DistanceMetric::Cosine:
      return na == 0 || nb == 0 ? 1.0 : 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
    case DistanceMetric::Euclidean:
      return std::sqrt(squared);
    case DistanceMetric::SquaredEuclidean:
      return squared;
  }
  return NAN;
}

float Pairwise(DistanceMetric metric, Span<const float> a, Span<const float> b) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return ComputeDistance<DistanceMetric::Cosine>(a, b);
    case DistanceMetric::Euclidean:
      return ComputeDistance<DistanceMetric::Euclidean>(a, b);
    case DistanceMetric::SquaredEuclidean:
      return ComputeDistance<DistanceMetric::SquaredEuclidean>(a, b);
  }
  return NAN;
}

arma::Mat<float> Batched(DistanceMetric metric, const arma::Mat<float>& a, const arma::Mat<float>& b) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return ComputeDistanceArma<DistanceMetric::Cosine>(a, b);
    case DistanceMetric::Euclidean:
      return ComputeDistanceArma<DistanceMetric::Euclidean>(a, b);
    case DistanceMetric::SquaredEuclidean:
      return ComputeDistanceArma<DistanceMetric::SquaredEuclidean>(a, b);
  }
  return {};
}

class DistanceMetrics : public ::testing::TestWithParam<DistanceMetric> {};

TEST_P(DistanceMetrics, PairwiseAndBatchedMatchDoublePrecisionReference) {
  const DistanceMetric metric = GetParam();
  for (uint64_t dim : {1, 3, 16, 128, 131}) {
    Array2D<float> a = RandomMatrix(7, dim, 1);
    Array2D<float> b = RandomMatrix(5, dim, 2);
    // Row 6 of a is zeroed so each metric also meets a zero vector, the cosine special case.
    std::fill(a.row(6), a.row(6) + dim, 0.0f);  // a zero vector among them
    const arma::Mat<float> batched = Batched(metric, ViewColumns(a), ViewColumns(b));
    ASSERT_EQ(batched.n_rows, b.rows);
    // The batched result has one row per vector of b and one column per vector of a, so batched(i,
    // j) compares a.row(j) with b.row(i).
    ASSERT_EQ(batched.n_cols, a.rows);
    for (uint64_t i = 0; i < b.rows; ++i) {
      for (uint64_t j = 0; j < a.rows; ++j) {
        const double expected = ReferenceDistance(metric, a.row(j), b.row(i), dim);
        // The bound grows with the value and with the square root of the dimension: for dim 128
        // and an expected 0.5 it is 1e-5 * 1 * 11.3, about 1.1e-4; the batched form gets ten times
        // that.
        const double tolerance = 1e-5 * std::max(1.0, std::abs(expected)) * std::sqrt(double(dim));
        EXPECT_NEAR(Pairwise(metric, RowOf(a, j), RowOf(b, i)), expected, tolerance) << dim << " " << i << " " << j;
        EXPECT_NEAR(batched(i, j), expected, 10 * tolerance) << dim << " " << i << " " << j;
      }
    }
  }
}

TEST_P(DistanceMetrics, EmptySpansAndLongerSecondSpan) {
  const DistanceMetric metric = GetParam();
  const std::vector<float> empty;
  // Two empty spans give 1 for cosine, the zero-vector case, and 0 for the other metrics.
  EXPECT_EQ(Pairwise(metric, SpanOf(empty), SpanOf(empty)), metric == DistanceMetric::Cosine ? 1.0f : 0.0f);
  const std::vector<float> a{1.0f, 2.0f};
  const std::vector<float> b{1.0f, 2.0f, 99.0f};
  // Only the first span's two elements are compared, so the trailing 99 of b plays no part and the
  // distance is 0.
  EXPECT_NEAR(Pairwise(metric, SpanOf(a), SpanOf(b)), 0.0f, 1e-6f);
}

// An empty quantizer (or an empty batch) gives a distance matrix without rows (or columns); the
// sanitized build aborts on any access to the missing storage.
TEST_P(DistanceMetrics, BatchedFormWithoutCentroidsOrVectors) {
  const arma::Mat<float> vectors(2, 3, arma::fill::ones);
  const arma::Mat<float> none(2, 0);
  // The second argument has no columns, so the result has zero rows and one column per vector of
  // the first; swapping the arguments swaps the empty side.
  const arma::Mat<float> without_centroids = Batched(GetParam(), vectors, none);
  EXPECT_EQ(without_centroids.n_rows, 0u);
  EXPECT_EQ(without_centroids.n_cols, 3u);
  const arma::Mat<float> without_vectors = Batched(GetParam(), none, vectors);
  EXPECT_EQ(without_vectors.n_rows, 3u);
  EXPECT_EQ(without_vectors.n_cols, 0u);
}

INSTANTIATE_TEST_SUITE_P(AllMetrics, DistanceMetrics,
                         ::testing::Values(DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                           DistanceMetric::SquaredEuclidean));

// Each norm is summed in eight interleaved parts added pairwise, the leftover rows last, whether
// its column is summed beside others or alone: bitwise what probe selection has always used.
TEST(SquaredColumnNorms, EveryShapeSumsEachColumnInTheSameOrder) {
  for (const arma::uword rows : {0, 5, 8, 13, 128, 131}) {
    for (const arma::uword cols : {0, 1, 3, 4, 9}) {
      // RandomMatrix is asked for `cols` rows of length `rows`, so the column view is rows x cols;
      // with no rows a 0 x cols matrix is built directly.
      const Array2D<float> m = RandomMatrix(cols, rows, 3);
      const arma::Mat<float> view = rows == 0 ? arma::Mat<float>(0, cols) : ViewColumns(m);
      const arma::Row<float> norms = SquaredColumnNorms(view);
      ASSERT_EQ(norms.n_elem, cols);
      for (arma::uword j = 0; j < cols; ++j) {
        const float* column = view.colptr(j);
        float parts[8] = {};
        arma::uword i = 0;
        // For 13 rows: rows 0 to 7 go one to each part, the parts are added as a balanced tree,
        // then rows 8 to 12 are added one at a time; EXPECT_EQ demands the library reproduce this
        // bit for bit.
        for (; i + 8 <= rows; i += 8) {
          for (int l = 0; l < 8; ++l) parts[l] += column[i + l] * column[i + l];
        }
        float sum = ((parts[0] + parts[1]) + (parts[2] + parts[3])) + ((parts[4] + parts[5]) + (parts[6] + parts[7]));
        for (; i < rows; ++i) sum += column[i] * column[i];
        EXPECT_EQ(norms[j], sum) << rows << " x " << cols << ", column " << j;
      }
    }
  }
}

TEST(CosineDistance, ZeroEqualAndOppositeVectors) {
  const std::vector<float> v{1.0f, -2.0f, 3.0f};
  const std::vector<float> opposite{-1.0f, 2.0f, -3.0f};
  const std::vector<float> zero{0.0f, 0.0f, 0.0f};
  EXPECT_NEAR(ComputeDistance<DistanceMetric::Cosine>(SpanOf(v), SpanOf(v)), 0.0f, 1e-6f);
  EXPECT_NEAR(ComputeDistance<DistanceMetric::Cosine>(SpanOf(v), SpanOf(opposite)), 2.0f, 1e-6f);
  // A zero vector on either side gives exactly 1, not NaN from dividing by a zero norm.
  EXPECT_EQ(ComputeDistance<DistanceMetric::Cosine>(SpanOf(zero), SpanOf(v)), 1.0f);
  EXPECT_EQ(ComputeDistance<DistanceMetric::Cosine>(SpanOf(v), SpanOf(zero)), 1.0f);

  arma::Mat<float> a(3, 2, arma::fill::zeros);
  a.col(1) = arma::Col<float>{1.0f, 2.0f, 3.0f};
  const arma::Mat<float> b = arma::randn<arma::Mat<float>>(3, 4);
  const arma::Mat<float> d = ComputeDistanceArma<DistanceMetric::Cosine>(a, b);
  // Column 0 of a is zero, so every entry in column 0 of the result is 1.
  for (arma::uword i = 0; i < d.n_rows; ++i) EXPECT_EQ(d(i, 0), 1.0f);
}

TEST(EuclideanDistance, BatchedFormClampsCoincidingColumnsAtZero) {
  // Vectors whose squared distance to themselves rounds below zero in the expanded form.
  const Array2D<float> m = RandomMatrix(64, 96, 7);
  arma::Mat<float> view = ViewColumns(m);
  // The scaling is what makes the rounding large enough; the assertion below checks that this seed
  // still yields a negative diagonal entry.
  view *= 1000.0f;
  const arma::Mat<float> squared = ComputeDistanceArma<DistanceMetric::SquaredEuclidean>(view, view);
  const arma::Mat<float> euclidean = ComputeDistanceArma<DistanceMetric::Euclidean>(view, view);
  ASSERT_TRUE(arma::any(squared.diag() < 0.0f)) << "fixture should produce negative rounding";
  // A square root of those negative values would be NaN, so the euclidean form must clamp them to
  // 0 first.
  EXPECT_FALSE(euclidean.has_nan());
  for (arma::uword i = 0; i < view.n_cols; ++i) {
    if (squared(i, i) < 0.0f) EXPECT_EQ(euclidean(i, i), 0.0f);
  }
}

TEST(NearestIndex, ChoosesWhatAScanInIndexOrderChooses) {
  // Values from a small set, so that ties, NaNs and infinities meet at every position and length.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> pool{nan, inf, -inf, 0.0f, -0.0f, 1.0f, 2.0f, 2.0f};
  std::mt19937 generator(11);
  for (uint64_t n = 1; n <= 40; ++n) {
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<float> values(n);
      for (float& v : values) v = pool[generator() % pool.size()];
      uint64_t expected = 0;
      for (uint64_t i = 1; i < n; ++i) {
        // The reference is a strict less-than scan from index 0: ties keep the earlier index, and
        // since any comparison with NaN is false, {NaN, 1} gives 0 and {2, 2} gives 0, while -0.0
        // and 0.0 count as equal.
        if (values[i] < values[expected]) expected = i;
      }
      ASSERT_EQ(NearestIndex(values.data(), n), expected) << "n " << n << " trial " << trial;
    }
  }
}

TEST(Blas, PthreadsBuildRunsProductsOnTheCallingThread) {
  // 1 = the pthreads build, whose pool survives fork() (the OpenMP build would bring GCC's OpenMP
  // runtime, which does not); kept on one thread, a product called from a parallel loop body
  // starts no threads of its own.
  EXPECT_EQ(openblas_get_parallel(), 1);
  const arma::Mat<float> ones(8, 8, arma::fill::ones);
  // The product runs between the two queries, so the thread count is read after OpenBLAS has been
  // used.
  EXPECT_EQ(ComputeDistanceArma<DistanceMetric::SquaredEuclidean>(ones, ones).max(), 0.0f);
  EXPECT_EQ(openblas_get_num_threads(), 1);
}

}  // namespace
}  // namespace ombrix::internal::cpu::utils
