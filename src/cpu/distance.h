// Distances under the three metrics (cosine, Euclidean, squared Euclidean), in single precision.
// `ComputeDistance` scores one pair of vectors; `ComputeDistanceArma` scores every column of one
// matrix against every column of another with one BLAS product. All functions are pure and may
// be called from any number of threads.
#pragma once

#include <armadillo>
#include <cstdint>

#include "core/index_config.h"
#include "cpu/span.h"

namespace ombrix::internal::cpu::utils {

// The distance between a and b over a.size elements (b must hold at least as many), each sum
// accumulated one element at a time in index order. Cosine: 1 - a.b / (|a| |b|), exactly 1 when
// either norm (or both) is 0. Euclidean: the root of the squared distance, clamped at 0.
template <DistanceMetric metric>
float ComputeDistance(Span<const float> a, Span<const float> b);

// out[i] = ComputeDistance<metric>(a, {rows[i], a.size}) bitwise, for i < n: four rows at a time,
// so that their addition chains overlap.
template <DistanceMetric metric>
void ComputeDistances(Span<const float> a, const float* const* rows, uint64_t n, float* out);

// D(i, j) = distance between column j of a and column i of b; a and b need the same row count.
// Squared Euclidean entries may round slightly below 0 for coinciding columns; the Euclidean
// form clamps them at 0 before the root. A zero column has cosine distance 1 to everything. The
// products come from one BLAS product a' b (the columns of a as its long side, the orientation
// OpenBLAS runs at full rate on one thread), transposed.
template <DistanceMetric metric>
arma::Mat<float> ComputeDistanceArma(const arma::Mat<float>& a, const arma::Mat<float>& b);

// ComputeDistanceArma<metric>(a, b) bit for bit, from what depends on b alone: `b_norms`, its
// SquaredColumnNorms (squared metrics), and `b_form`, b itself or, for cosine, NormaliseColumns(b).
// For a b that many calls share.
template <DistanceMetric metric>
arma::Mat<float> ComputeDistanceArmaPrepared(const arma::Mat<float>& a, const arma::Mat<float>& b_form,
                                             const float* b_norms);

// nearest[j * stride] = NearestIndex of column j of ComputeDistanceArma<SquaredEuclidean>(a, b), bit for
// bit, given norms_a and norms_b, the SquaredColumnNorms of a and b (a caller that assigns the same
// columns again computes them once). The distances are finished and scanned sixteen columns of a at
// a time, straight from the products, with no distance matrix. With no column in b every entry is 0.
void NearestBySquaredDistance(const arma::Mat<float>& a, const float* norms_a, const arma::Mat<float>& b,
                              const float* norms_b, unsigned int* nearest, uint64_t stride);

// nearest[j * stride] = NearestIndex of column j of ComputeDistanceArma<Cosine>(a, b), bit for bit,
// given unit_a and unit_b, NormaliseColumns of a and b (a caller that assigns to the same centres
// many times normalises them once). With no column in b every entry is 0.
void NearestByCosineDistance(const arma::Mat<float>& unit_a, const arma::Mat<float>& unit_b, unsigned int* nearest,
                             uint64_t stride);

// nearest[j * stride] = the column of unit_b (unit-length columns) with the largest product with
// column j of a: the one nearest to that column by cosine distance whatever its length, without
// normalising it (up to rounding; ties, and every column for a zero column of a, go to the lowest
// position). With no column in b every entry is 0.
void NearestByLargestProduct(const arma::Mat<float>& a, const arma::Mat<float>& unit_b, unsigned int* nearest,
                             uint64_t stride);

// The squared Euclidean norm of every column, summed in eight interleaved partial sums (the
// batched distances are exact only up to rounding).
arma::Row<float> SquaredColumnNorms(const arma::Mat<float>& m);

// Each column divided by its Euclidean norm (from SquaredColumnNorms); a zero column stays zero.
arma::Mat<float> NormaliseColumns(const arma::Mat<float>& m);

// The position of the smallest of values[0 .. n - 1] (1 <= n < 2^31), scanning in index order and
// moving only to a strictly smaller value: ties go to the lowest position, and a NaN never becomes
// the smallest (a NaN at position 0 stays chosen). Four lanes each keep the first strictly
// smallest of their own positions; the lowest position among equal lane minima is the one the
// scan would keep.
inline uint64_t NearestIndex(const float* values, uint64_t n) {
  if (!(values[0] == values[0])) return 0;  // NaN at 0: nothing is strictly smaller
  using Lanes = float __attribute__((vector_size(4 * sizeof(float))));
  using Positions = int32_t __attribute__((vector_size(4 * sizeof(int32_t))));
  constexpr float kInfinity = __builtin_inff();
  Lanes best = {kInfinity, kInfinity, kInfinity, kInfinity};
  Positions best_at = {-1, -1, -1, -1};
  Positions at = {0, 1, 2, 3};
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Lanes v;
    __builtin_memcpy(&v, values + i, sizeof v);
    const Positions smaller = v < best;
    best = smaller ? v : best;
    best_at = smaller ? at : best_at;
    at += 4;
  }
  float smallest = kInfinity;
  int64_t nearest = -1;
  for (int l = 0; l < 4; ++l) {
    if (best_at[l] >= 0 && (nearest < 0 || best[l] < smallest || (best[l] == smallest && best_at[l] < nearest))) {
      smallest = best[l];
      nearest = best_at[l];
    }
  }
  for (; i < n; ++i) {
    if (values[i] < smallest) {
      smallest = values[i];
      nearest = static_cast<int64_t>(i);
    }
  }
  return nearest < 0 ? 0 : static_cast<uint64_t>(nearest);
}

}  // namespace ombrix::internal::cpu::utils
