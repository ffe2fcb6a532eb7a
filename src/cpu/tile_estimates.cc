// Built with fused multiply-adds allowed (see CMakeLists.txt): these sums are estimates, and the
// ranking keeps only values it has recomputed in index order.
#include <limits>

#include "cpu/lane_vector.h"
#include "cpu/tile_kernels.h"

namespace ombrix::internal::cpu::ranking {
namespace {

// Adds f(row lanes, query lanes) to `sum`, one multiply-add per lane.
template <Sum kind>
inline __attribute__((always_inline)) void AccumulateLanes(LaneVector& sum, const float* row,
                                                           const LaneVector& query_lanes) {
  // The row's lanes are loaded here; the caller loads the query's matching lanes at the same
  // offset.
  LaneVector row_lanes;
  Load(row_lanes, row);
  if constexpr (kind == Sum::kProducts) {
    sum += row_lanes * query_lanes;
  } else {
    const LaneVector diff = row_lanes - query_lanes;
    sum += diff * diff;
  }
}

// The sum of the lanes of v, added pairwise.
inline __attribute__((always_inline)) float SumLanes(LaneVector v) {
  // Each step adds the upper half of the live lanes onto the lower: lane i gains lane i + 8, then
  // i + 4, then i + 2, so v[0] ends with the even lanes and v[1] with the odd ones.
  v += Shuffle(v, v, LaneIndex{8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7});
  v += Shuffle(v, v, LaneIndex{4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3});
  v += Shuffle(v, v, LaneIndex{2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1});
  return v[0] + v[1];
}

// Adds the dimensions from `from` to dim one at a time in index order onto `total`, the lanes'
// sum; with from == dim it returns total unchanged.
template <Sum kind>
inline __attribute__((always_inline)) float TailSum(float total, const float* row, const float* query, uint64_t from,
                                                    uint64_t dim) {
  for (uint64_t d = from; d < dim; ++d) {
    if constexpr (kind == Sum::kProducts) {
      total += row[d] * query[d];
    } else {
      const float diff = row[d] - query[d];
      total += diff * diff;
    }
  }
  return total;
}

// With 16 lanes and dim = 50: the paired loop covers dimensions 0 to 31, the single group 32 to
// 47, and TailSum 48 and 49.
template <Sum kind>
inline __attribute__((always_inline)) float RowSum(const float* row, const float* query, uint64_t dim) {
  // Two accumulators, so that consecutive lane groups do not wait on each other.
  LaneVector sum = {}, other = {};
  uint64_t d = 0;
  for (; d + 2 * kLanes <= dim; d += 2 * kLanes) {
    LaneVector query_lanes, next_query_lanes;
    Load(query_lanes, query + d);
    Load(next_query_lanes, query + d + kLanes);
    AccumulateLanes<kind>(sum, row + d, query_lanes);
    AccumulateLanes<kind>(other, row + d + kLanes, next_query_lanes);
  }
  if (d + kLanes <= dim) {
    LaneVector query_lanes;
    Load(query_lanes, query + d);
    AccumulateLanes<kind>(sum, row + d, query_lanes);
    d += kLanes;
  }
  // The accumulators merge lane by lane before the horizontal sum, and the scalar tail is added
  // after it.
  return TailSum<kind>(SumLanes(sum + other), row, query, d, dim);
}

// Reads each row once and scores it against every query while it is in cache; rows holds n_rows *
// dim floats and each outs[q] needs room for n_rows.
template <Sum kind>
inline __attribute__((always_inline)) void Estimate(const float* const* queries, uint32_t n_queries, uint64_t dim,
                                                    const float* rows, uint64_t n_rows, const uint8_t* standing,
                                                    float* const* outs) {
  for (uint64_t r = 0; r < n_rows; ++r) {
    // A row flagged 0 is never read; every query gets infinity for it.
    if (standing != nullptr && standing[r] == 0) {
      for (uint32_t q = 0; q < n_queries; ++q) outs[q][r] = std::numeric_limits<float>::infinity();
      continue;
    }
    const float* row = rows + r * dim;
    for (uint32_t q = 0; q < n_queries; ++q) outs[q][r] = RowSum<kind>(row, queries[q], dim);
  }
}

// Built for the two named x86-64 levels and a default, the clone picked at load time for the
// running processor; Estimate is inlined into each clone.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void EstimateSquared(
    const float* const* queries, uint32_t n_queries, uint64_t dim, const float* rows, uint64_t n_rows,
    const uint8_t* standing, float* const* outs) {
  Estimate<Sum::kSquaredDifferences>(queries, n_queries, dim, rows, n_rows, standing, outs);
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void EstimateProducts(
    const float* const* queries, uint32_t n_queries, uint64_t dim, const float* rows, uint64_t n_rows,
    const uint8_t* standing, float* const* outs) {
  Estimate<Sum::kProducts>(queries, n_queries, dim, rows, n_rows, standing, outs);
}

}  // namespace

// Any value other than kProducts takes squared differences; the sum kind is fixed per call, so the
// inner loops compile without testing it.
void EstimateRowSums(Sum sum, const float* const* queries, uint32_t n_queries, uint64_t dim, const float* rows,
                     uint64_t n_rows, const uint8_t* standing, float* const* outs) {
  if (sum == Sum::kProducts) {
    EstimateProducts(queries, n_queries, dim, rows, n_rows, standing, outs);
  } else {
    EstimateSquared(queries, n_queries, dim, rows, n_rows, standing, outs);
  }
}

}  // namespace ombrix::internal::cpu::ranking
