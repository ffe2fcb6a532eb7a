/*
 * Computes the sums of SumQueryLanes with one query per vector lane: each row element is broadcast
 * against the lanes of the same dimension, so every lane adds its own pair's terms in index order.
 * QueryLanes walks rows four at a time, then singly; two cloned wrappers fix the sum kind, and
 * SumQueryLanes picks one.
 */
#include "cpu/tile_kernels.h"

#include <algorithm>
#include <vector>

#include "cpu/lane_vector.h"

namespace ombrix::internal::cpu::ranking {
namespace {

// Adds f(lanes, x) to `sum`: (lanes - x)^2 for squared differences, lanes * x for products.
// (lanes - x)^2 equals (x - lanes)^2 bitwise, so either operand order gives the pairwise value.
template <Sum kind>
inline __attribute__((always_inline)) void Accumulate(LaneVector& sum, const LaneVector& lanes, float x) {
  if constexpr (kind == Sum::kProducts) {
    sum += lanes * x;
  } else {
    const LaneVector diff = lanes - x;
    sum += diff * diff;
  }
}

// Row r's lane sums go to out[r * kLanes]; with 16 lanes, row 5 starts at out[80].
template <Sum kind>
inline __attribute__((always_inline)) void QueryLanes(const float* transposed, uint64_t dim, const float* rows,
                                                      uint64_t n_rows, float* out) {
  // Four rows at once, so that their addition chains overlap.
  uint64_t r = 0;
  // With n_rows = 10 this runs twice and the loop below takes rows 8 and 9; grouping rows leaves
  // each row's order of addition unchanged.
  for (; r + 4 <= n_rows; r += 4) {
    const float* row0 = rows + r * dim;
    const float* row1 = row0 + dim;
    const float* row2 = row1 + dim;
    const float* row3 = row2 + dim;
    LaneVector sum0 = {}, sum1 = {}, sum2 = {}, sum3 = {};
    for (uint64_t d = 0; d < dim; ++d) {
      LaneVector q;
      // One load of a dimension's query lanes serves all four rows.
      Load(q, transposed + d * kLanes);
      Accumulate<kind>(sum0, q, row0[d]);
      Accumulate<kind>(sum1, q, row1[d]);
      Accumulate<kind>(sum2, q, row2[d]);
      Accumulate<kind>(sum3, q, row3[d]);
    }
    Store(out + r * kLanes, sum0);
    Store(out + (r + 1) * kLanes, sum1);
    Store(out + (r + 2) * kLanes, sum2);
    Store(out + (r + 3) * kLanes, sum3);
  }
  for (; r < n_rows; ++r) {
    const float* row = rows + r * dim;
    LaneVector sum = {};
    for (uint64_t d = 0; d < dim; ++d) {
      LaneVector q;
      Load(q, transposed + d * kLanes);
      Accumulate<kind>(sum, q, row[d]);
    }
    Store(out + r * kLanes, sum);
  }
}

// Cloned for AVX-512F, AVX2 and a default; the loader picks one the processor supports.
__attribute__((target_clones("avx512f", "avx2", "default"))) void QueryLanesSquared(
    const float* transposed, uint64_t dim, const float* rows, uint64_t n_rows, float* out) {
  QueryLanes<Sum::kSquaredDifferences>(transposed, dim, rows, n_rows, out);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void QueryLanesProducts(
    const float* transposed, uint64_t dim, const float* rows, uint64_t n_rows, float* out) {
  QueryLanes<Sum::kProducts>(transposed, dim, rows, n_rows, out);
}

}  // namespace

// Any value other than kProducts gives squared differences.
void SumQueryLanes(Sum sum, const float* transposed, uint64_t dim, const float* rows, uint64_t n_rows, float* out) {
  if (sum == Sum::kProducts) {
    QueryLanesProducts(transposed, dim, rows, n_rows, out);
  } else {
    QueryLanesSquared(transposed, dim, rows, n_rows, out);
  }
}

}  // namespace ombrix::internal::cpu::ranking
