// The two inner loops of IVF-Flat scoring, for a tile of queries that probe one cluster against a
// block of that cluster's rows. Each computes, for every (query, row) pair, the sum over the
// dimensions of (query[d] - row[d])^2 (`Sum::kSquaredDifferences`) or query[d] * row[d]
// (`Sum::kProducts`), each pair summed on its own in index order: bitwise the sums of
// `utils::ComputeDistance` (SumQueryLanes), or an estimate of it (EstimateRowSums). The kernels
// differ in what fills the vector lanes:
//   - SumQueryLanes: 16 queries, one row at a time; suits tiles that hold many queries;
//   - EstimateRowSums: the dimensions of one pair; suits tiles that hold few queries, where
//     query lanes would mostly compute padding, but its lanes cannot add in index order.
// Both are pure functions over caller-owned memory and may run on many threads at once.
#pragma once

#include <cstdint>
#include <limits>

namespace ombrix::internal::cpu::ranking {

enum class Sum { kSquaredDifferences, kProducts };

// The relative rounding bound of a sum whose terms pass through at most dim + 2 roundings:
// (dim + 2) u / (1 - (dim + 2) u) with u = 2^-24; infinite (no use for estimates) from about
// 16,000 dimensions on, where (dim + 2) u reaches 2^-10.
inline double EstimateRelativeError(uint64_t dim) {
  const double steps = static_cast<double>(dim) + 2.0;
  const double unit = 0x1p-24;
  if (steps * unit >= 0x1p-10) return std::numeric_limits<double>::infinity();
  return steps * unit / (1.0 - steps * unit);
}

// Queries per tile of SumQueryLanes.
inline constexpr uint32_t kQueryLanes = 16;

// `transposed` holds kQueryLanes queries, element d of lane l at transposed[d * kQueryLanes + l]
// (unused lanes may hold anything). out[r * kQueryLanes + l] receives the sum of row r and lane l
// for the n_rows rows stored one after another at `rows`, each `dim` floats long.
void SumQueryLanes(Sum sum, const float* transposed, uint64_t dim, const float* rows, uint64_t n_rows, float* out);

// outs[q][r] receives an estimate of the sum of queries[q] and row r, for q < n_queries and the
// n_rows rows at `rows`, each `dim` floats long, read straight through (the rows of a cluster lie
// back to back, which the hardware prefetcher follows): the dimensions are summed in 16
// interleaved lanes with fused multiply-adds, then the lanes are added pairwise. Every term passes through at most dim + 2 roundings, so
// the estimate and the index-order sum each lie within EstimateRelativeError(dim) times the sum
// of the terms' magnitudes of their exact sum. With `standing` (a flag per row), a row whose flag
// is 0 is not read: its outs are infinity. Each row's sums are its own, whichever rows stand.
void EstimateRowSums(Sum sum, const float* const* queries, uint32_t n_queries, uint64_t dim, const float* rows,
                     uint64_t n_rows, const uint8_t* standing, float* const* outs);

}  // namespace ombrix::internal::cpu::ranking
