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

// D(i, j) = distance between column j of a and column i of b; a and b need the same row count.
// Squared Euclidean entries may round slightly below 0 for coinciding columns; the Euclidean
// form clamps them at 0 before the root. A zero column has cosine distance 1 to everything.
template <DistanceMetric metric>
arma::Mat<float> ComputeDistanceArma(const arma::Mat<float>& a, const arma::Mat<float>& b);

// The position of the smallest of values[0 .. n - 1] (n >= 1), scanning in index order and moving
// only to a strictly smaller value: ties go to the lowest position, and a NaN never becomes the
// smallest (a NaN at position 0 stays chosen).
inline uint64_t NearestIndex(const float* values, uint64_t n) {
  uint64_t nearest = 0;
  float smallest = values[0];
  for (uint64_t i = 1; i < n; ++i) {
    if (values[i] < smallest) {
      smallest = values[i];
      nearest = i;
    }
  }
  return nearest;
}

}  // namespace ombrix::internal::cpu::utils
