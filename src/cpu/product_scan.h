// The scan of many queries against one run of candidate rows (the single cluster of an untrained
// index) through matrix products: blocks of queries times blocks of rows in one BLAS product on the
// calling thread, from which a bound proves most rows farther than the k nearest seen so far. Only
// the rows that the bound cannot refuse get their pairwise distance (`utils::ComputeDistance`,
// index order, bitwise), so the values a ranking keeps are those of the pairwise form.
//
// Bounds, with g = EstimateRelativeError(dim) and the squared norms nq, nx summed as
// SquaredRowNorms sums them: a BLAS product p of q and x lies within g |q| |x| of the exact one
// whatever its order of additions. Squared Euclidean: the estimate nq + nx - 2p then lies within
// 2g (nq + nx) / (1 - g) of the exact distance D, and the pairwise value is at least (1 - g) D less
// an underflow slack; a row is refused where (1 - 4g)(nq + nx) - 2(1 - g)p (in double precision)
// exceeds the bar plus that slack. Cosine: the estimate 1 - p / (|q| |x|) is bounded as the tile
// estimates are (EstimateBound<Cosine>).
//
// Stateless; each query is scanned by one thread of the calling thread's team.
#pragma once

#include <cstdint>
#include <functional>

#include "core/index_config.h"
#include "core/types.h"

namespace ombrix::internal::cpu::ranking {

// Whether ScanByProducts can bound `dim`-dimensional sums (not beyond about 16,000 dimensions).
bool ProductsBound(uint64_t dim);

// For every query q < n_queries (the first rows of `queries`) and every row r < n_rows of `rows` (back to back, queries.cols
// floats each) for which stands(r), in ascending r, calls offer(q, r, value) with the pairwise
// value under `metric` (Cosine or SquaredEuclidean), except for rows proven farther than the k-th
// smallest finite value offered to q before. `row_norms` holds the rows' SquaredRowNorms, or is
// nullptr (they are summed here). Then calls done(q). The calls of one query come from one thread,
// those of distinct queries from several at once; the first exception is rethrown after all stop.
template <DistanceMetric metric>
void ScanByProducts(const float* rows, const float* row_norms, uint64_t n_rows, const Array2D<float>& queries,
                    uint64_t n_queries, uint32_t k, const std::function<bool(uint64_t row)>& stands,
                    const std::function<void(uint64_t query, uint64_t row, float value)>& offer,
                    const std::function<void(uint64_t query)>& done);

}  // namespace ombrix::internal::cpu::ranking
