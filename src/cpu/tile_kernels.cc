#include "cpu/tile_kernels.h"

#include <algorithm>
#include <vector>

#include "cpu/lane_vector.h"

namespace ombrix::internal::cpu::ranking {
namespace {

// Row blocks transposed together by SumRowLanes: 64 rows, 32 KiB at 128 dimensions.
constexpr uint32_t kBlocksPerGroup = 4;
// Rows after the current block of 16 that SumRowLanes prefetches.
constexpr uint64_t kPrefetchRows = 48;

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

template <Sum kind>
inline __attribute__((always_inline)) void QueryLanes(const float* transposed, uint64_t dim, const float* rows,
                                                      uint64_t n_rows, float* out) {
  // Four rows at once, so that their addition chains overlap.
  uint64_t r = 0;
  for (; r + 4 <= n_rows; r += 4) {
    const float* row0 = rows + r * dim;
    const float* row1 = row0 + dim;
    const float* row2 = row1 + dim;
    const float* row3 = row2 + dim;
    LaneVector sum0 = {}, sum1 = {}, sum2 = {}, sum3 = {};
    for (uint64_t d = 0; d < dim; ++d) {
      LaneVector q;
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

// One step of the 16 x 16 transpose: swaps the off-diagonal s x s sub-blocks of every 2s x 2s
// block. After the steps for s = 8, 4, 2, 1, v[j][l] holds what v[l][j] held.
template <int s>
inline __attribute__((always_inline)) void TransposeStep(LaneVector* v) {
  const LaneIndex low = HalvingLow<s>();
  const LaneIndex high = HalvingHigh<s>();
#pragma GCC unroll 16
  for (int i = 0; i < static_cast<int>(kLanes); ++i) {
    if ((i & s) != 0) continue;
    const LaneVector a = v[i];
    const LaneVector b = v[i + s];
    v[i] = Shuffle(a, b, low);
    v[i + s] = Shuffle(a, b, high);
  }
}

// block[d * 16 + l] = element d of row l, for the n_rows (1 to 16) rows at `rows`; the lanes of
// missing rows hold 0. The loads visit the rows' cache lines out of address order, which the
// hardware prefetcher does not follow, so each step prefetches the same lines of the
// `n_ahead` rows that start kPrefetchRows rows further on.
inline __attribute__((always_inline)) void TransposeBlock(const float* rows, uint64_t n_rows, uint64_t dim,
                                                          float* block, uint64_t n_ahead) {
  const float* ahead = rows + kPrefetchRows * dim;
  uint64_t d0 = 0;
  for (; d0 + kLanes <= dim; d0 += kLanes) {
    for (uint64_t r = 0; r < n_ahead; ++r) __builtin_prefetch(ahead + r * dim + d0, 0, 1);
    LaneVector v[kLanes];
#pragma GCC unroll 16
    for (uint64_t r = 0; r < kLanes; ++r) {
      if (r < n_rows) {
        Load(v[r], rows + r * dim + d0);
      } else {
        v[r] = LaneVector{};
      }
    }
    TransposeStep<8>(v);
    TransposeStep<4>(v);
    TransposeStep<2>(v);
    TransposeStep<1>(v);
#pragma GCC unroll 16
    for (uint64_t j = 0; j < kLanes; ++j) Store(block + (d0 + j) * kLanes, v[j]);
  }
  for (; d0 < dim; ++d0) {
    for (uint64_t r = 0; r < kLanes; ++r) block[d0 * kLanes + r] = r < n_rows ? rows[r * dim + d0] : 0.0f;
  }
}

// Sums of `query` against the n_blocks transposed blocks at `group`, one accumulator per block.
template <Sum kind, int n_blocks>
inline __attribute__((always_inline)) void SumGroup(const float* group, uint64_t dim, const float* query,
                                                    LaneVector* sums) {
  LaneVector acc[n_blocks] = {};
  const uint64_t block_size = dim * kLanes;
  for (uint64_t d = 0; d < dim; ++d) {
    const float x = query[d];
#pragma GCC unroll 4
    for (int b = 0; b < n_blocks; ++b) {
      LaneVector row_lanes;
      Load(row_lanes, group + b * block_size + d * kLanes);
      Accumulate<kind>(acc[b], row_lanes, x);
    }
  }
  for (int b = 0; b < n_blocks; ++b) sums[b] = acc[b];
}

template <Sum kind>
inline __attribute__((always_inline)) void RowLanes(const float* const* queries, uint32_t n_queries, uint64_t dim,
                                                    const float* rows, uint64_t n_rows, uint64_t n_readable,
                                                    float* const* outs) {
  thread_local std::vector<float> group;  // transposed rows; grows to the widest group seen
  const uint64_t group_rows = uint64_t{kBlocksPerGroup} * kLanes;
  if (group.size() < kBlocksPerGroup * dim * kLanes) group.resize(kBlocksPerGroup * dim * kLanes);
  for (uint64_t first = 0; first < n_rows; first += group_rows) {
    const uint64_t in_group = std::min(group_rows, n_rows - first);
    const int n_blocks = static_cast<int>((in_group + kLanes - 1) / kLanes);
    for (int b = 0; b < n_blocks; ++b) {
      const uint64_t row = first + uint64_t(b) * kLanes;
      const uint64_t in_block = std::min<uint64_t>(kLanes, n_rows - row);
      const uint64_t ahead = row + kPrefetchRows;
      TransposeBlock(rows + row * dim, in_block, dim, group.data() + b * dim * kLanes,
                     ahead < n_readable ? std::min<uint64_t>(kLanes, n_readable - ahead) : 0);
    }
    for (uint32_t q = 0; q < n_queries; ++q) {
      LaneVector sums[kBlocksPerGroup];
      switch (n_blocks) {
        case 1: SumGroup<kind, 1>(group.data(), dim, queries[q], sums); break;
        case 2: SumGroup<kind, 2>(group.data(), dim, queries[q], sums); break;
        case 3: SumGroup<kind, 3>(group.data(), dim, queries[q], sums); break;
        default: SumGroup<kind, 4>(group.data(), dim, queries[q], sums); break;
      }
      float* out = outs[q] + first;
      for (int b = 0; b < n_blocks; ++b) {
        const uint64_t valid = std::min<uint64_t>(kLanes, in_group - uint64_t(b) * kLanes);
        if (valid == kLanes) {
          Store(out + b * kLanes, sums[b]);
        } else {
          float lanes[kLanes];
          Store(lanes, sums[b]);
          std::copy_n(lanes, valid, out + b * kLanes);
        }
      }
    }
  }
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void QueryLanesSquared(
    const float* transposed, uint64_t dim, const float* rows, uint64_t n_rows, float* out) {
  QueryLanes<Sum::kSquaredDifferences>(transposed, dim, rows, n_rows, out);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void QueryLanesProducts(
    const float* transposed, uint64_t dim, const float* rows, uint64_t n_rows, float* out) {
  QueryLanes<Sum::kProducts>(transposed, dim, rows, n_rows, out);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void RowLanesSquared(
    const float* const* queries, uint32_t n_queries, uint64_t dim, const float* rows, uint64_t n_rows,
    uint64_t n_readable, float* const* outs) {
  RowLanes<Sum::kSquaredDifferences>(queries, n_queries, dim, rows, n_rows, n_readable, outs);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void RowLanesProducts(
    const float* const* queries, uint32_t n_queries, uint64_t dim, const float* rows, uint64_t n_rows,
    uint64_t n_readable, float* const* outs) {
  RowLanes<Sum::kProducts>(queries, n_queries, dim, rows, n_rows, n_readable, outs);
}

}  // namespace

void SumQueryLanes(Sum sum, const float* transposed, uint64_t dim, const float* rows, uint64_t n_rows, float* out) {
  if (sum == Sum::kProducts) {
    QueryLanesProducts(transposed, dim, rows, n_rows, out);
  } else {
    QueryLanesSquared(transposed, dim, rows, n_rows, out);
  }
}

void SumRowLanes(Sum sum, const float* const* queries, uint32_t n_queries, uint64_t dim, const float* rows,
                 uint64_t n_rows, uint64_t n_readable, float* const* outs) {
  if (sum == Sum::kProducts) {
    RowLanesProducts(queries, n_queries, dim, rows, n_rows, n_readable, outs);
  } else {
    RowLanesSquared(queries, n_queries, dim, rows, n_rows, n_readable, outs);
  }
}

}  // namespace ombrix::internal::cpu::ranking
