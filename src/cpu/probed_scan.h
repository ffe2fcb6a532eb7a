// Distances between a batch of queries and the candidates of the clusters each query probes, for
// IVF-Flat ranking. The work is cut into tiles: up to 16 queries that probe the same cluster
// against a block of that cluster's candidate rows, so that each candidate row is read once per
// tile instead of once per query. The kernel of a tile is chosen by how many queries it holds
// (cpu/tile_kernels.h): tiles of many queries give bitwise the values of
// `utils::ComputeDistance`, tiles of few queries give estimates with a proven error bound, which
// the ranker recomputes wherever they could decide the result.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <vector>

#include "core/index_config.h"
#include "core/types.h"
#include "cpu/candidate_vectors.h"
#include "cpu/quantizer.h"

namespace ombrix::internal::cpu::ranking {

// The distances of one query's walk: distances[t] belongs to the t-th candidate of the walk, its
// probes in row order, and within a probed cluster the candidate rows offsets[c] to
// offsets[c + 1] - 1 in ascending order. Where exact[p] is set, the distances of probe p's
// candidates are bitwise the pairwise values; elsewhere they are estimates, from which
// `EstimateBound` tells which candidates cannot be kept. Only the rows of the
// few queries that probe a cluster are estimated: recomputing a candidate in index order costs
// more than the estimate saves only when most of them must be kept.
struct Walk {
  const float* distances;
  const uint8_t* exact;  // one flag per probe
};

// Estimated cosine distances whose norms product is below this bound nothing (NaN estimates): their
// pairs are left to the recomputation.
inline constexpr float kSmallestEstimatedDenominator = 0x1p-60f;

// What the walk's estimates of pairwise distances (`metric` Cosine or SquaredEuclidean, `dim`
// dimensions) prove about the distances themselves. Immutable once built.
template <DistanceMetric metric>
class EstimateBound {
 public:
  explicit EstimateBound(uint64_t dim);

  // A value that the pairwise distance is never above, given its estimate (NaN for NaN): the
  // single-precision products and sums here round by far less than the margin built into
  // upper_scale_ and upper_slack_.
  float PairwiseAtMost(float estimate) const { return estimate * upper_scale_ + upper_slack_; }

  // The smallest value f such that a candidate with a finite estimate above f has a pairwise
  // distance above `bar`: infinity when `bar` is not finite or estimates bound nothing.
  float EstimatesRefusedAbove(float bar) const {
    const double at = (static_cast<double>(bar) + slack_) / scale_;
    if (!(at < std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
    return RoundUp(at);
  }

 private:
  static float RoundUp(double value) {
    const float rounded = static_cast<float>(value);
    return static_cast<double>(rounded) >= value ? rounded
                                                 : std::nextafter(rounded, std::numeric_limits<float>::infinity());
  }

  double scale_;  // pairwise >= estimate * scale_ - slack_
  double slack_;
  float upper_scale_;  // pairwise <= estimate * upper_scale_ + upper_slack_
  float upper_slack_;
};

// norms[r] = the sum of rows[r][d]^2 over d < dim in index order, for r < count: bitwise the norm
// that utils::ComputeDistance<Cosine> sums for a row. A RowNormsFunction: the cluster cache
// keeps these for the rows it holds, so that cosine ranking does not sum them for every query.
void SquaredRowNorms(const float* rows, uint64_t count, uint64_t dim, float* norms);

// Calls visit(q, walk) once for every query q below quantized_queries.num_queries, from several
// threads at once. `metric` is Cosine or SquaredEuclidean. The callers have checked the probes
// against the offsets and the dimensions of both matrices. With `standing` (a flag per candidate
// row), the estimated distances of the rows whose flag is 0, which the ranking passes over, are
// not computed: the walk holds infinity there (minus infinity or NaN under cosine). The first
// exception raised by `visit` is rethrown after every thread has stopped.
template <DistanceMetric metric>
void ScanProbedCandidates(const CandidateVectors& vectors, const Array2D<float>& queries,
                          const QuantizedQueries& quantized_queries, const std::vector<uint64_t>& offsets,
                          const uint8_t* standing, const std::function<void(uint64_t query, const Walk& walk)>& visit);

}  // namespace ombrix::internal::cpu::ranking
