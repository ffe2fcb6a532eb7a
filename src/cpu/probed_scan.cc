#include "cpu/probed_scan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "cpu/parallel.h"
#include "cpu/tile_kernels.h"

namespace ombrix::internal::cpu::ranking {
namespace {

constexpr uint64_t kRowBlock = 256;                      // candidate rows per tile
constexpr uint64_t kChunkDistances = uint64_t{1} << 22;  // walk distances held at once (16 MiB)
// Tiles with fewer queries than this estimate their sums with the dimensions in the vector lanes.
constexpr uint32_t kEstimateBelow = 8;
// Tiles handed to a thread at once: enough tasks per thread to balance, few enough hand-outs.
constexpr uint64_t kTasksPerThread = 16;

// Rows whose norms are summed side by side: each row's sum is a chain of additions that waits on
// itself, several rows' chains do not wait on each other.
constexpr uint64_t kNormRowsAtOnce = 8;

// Rows per thread below which the candidates' norms are summed by fewer threads.
constexpr uint64_t kMinNormRowsPerThread = 4096;

int NormTeam(uint64_t rows) {
  return static_cast<int>(std::clamp<uint64_t>(rows / kMinNormRowsPerThread, 1,
                                               static_cast<uint64_t>(omp_get_max_threads())));
}

// The distances of a chunk's walks, written by the tiles before they are read: not zero-filled.
class WalkBuffer {
 public:
  void Reserve(uint64_t n) {
    if (n <= capacity_) return;
    values_.reset(new float[n]);
    capacity_ = n;
  }
  float* data() { return values_.get(); }
  const float* data() const { return values_.get(); }

 private:
  std::unique_ptr<float[]> values_;
  uint64_t capacity_ = 0;
};

// One probe slot of one query: where its cluster's distances go in the chunk's buffer.
struct Slot {
  uint64_t query;
  uint64_t destination;
  uint32_t probe;
};

// Up to kQueryLanes slots of one cluster against rows [row_begin, row_end) of the candidates.
struct Tile {
  uint64_t first_slot;  // position in the cluster-ordered slot list
  uint64_t cluster;
  uint32_t n_lanes;
  uint64_t cluster_begin;
  uint64_t row_begin;
  uint64_t row_end;
};

template <DistanceMetric metric>
class ChunkScan {
 public:
  using Visit = std::function<void(uint64_t query, const Walk& walk)>;

  ChunkScan(const CandidateVectors& vectors, const Array2D<float>& queries, const Array2D<unsigned int>& probes,
            const std::vector<uint64_t>& offsets, const uint8_t* standing)
      : vectors_(vectors), queries_(queries), probes_(probes), offsets_(offsets), standing_(standing) {
    if constexpr (metric == DistanceMetric::Cosine) {
      FindCandidateNorms();
      query_norms_.resize(queries.rows);
      SquaredRowNorms(queries.data.data(), queries.rows, queries.cols, query_norms_.data());
    }
  }

  uint64_t WalkLength(uint64_t query) const {
    uint64_t length = 0;
    for (uint64_t p = 0; p < probes_.cols; ++p) length += ClusterSize(probes_.row(query)[p]);
    return length;
  }

  // Computes the walks of queries [first, last) into `walks`, one after the other, and visits
  // each query as soon as the last tile of its walk is done: one parallel loop, no barrier
  // between the distances and the ranking.
  void Run(uint64_t first, uint64_t last, WalkBuffer& walks, const Visit& visit) {
    // The slots grouped by cluster (a counting sort), ascending query within a cluster.
    const uint64_t n_clusters = offsets_.empty() ? 0 : offsets_.size() - 1;
    std::vector<uint64_t> cluster_slots(n_clusters + 1, 0);  // then: each cluster's first slot
    for (uint64_t q = first; q < last; ++q) {
      for (uint64_t p = 0; p < probes_.cols; ++p) ++cluster_slots[probes_.row(q)[p] + 1];
    }
    for (uint64_t c = 0; c < n_clusters; ++c) cluster_slots[c + 1] += cluster_slots[c];
    slots_.resize((last - first) * probes_.cols);
    std::vector<uint64_t> filled(cluster_slots.begin(), cluster_slots.end() - 1);
    std::vector<uint64_t> starts;
    starts.reserve(last - first);
    uint64_t total = 0;
    for (uint64_t q = first; q < last; ++q) {
      starts.push_back(total);
      for (uint64_t p = 0; p < probes_.cols; ++p) {
        const unsigned int cluster = probes_.row(q)[p];
        slots_[filled[cluster]++] = {q, total, static_cast<uint32_t>(p)};
        total += ClusterSize(cluster);
      }
    }
    walks.Reserve(total);

    exact_.assign((last - first) * probes_.cols, 0);
    std::vector<Tile> tiles;
    std::vector<std::atomic<uint64_t>> pending(last - first);  // tiles left per query
    for (uint64_t cluster = 0; cluster < n_clusters; ++cluster) {
      const uint64_t first_slot = cluster_slots[cluster];
      const uint64_t n_slots = cluster_slots[cluster + 1] - first_slot;
      const Slot* slots = slots_.data() + first_slot;
      const uint64_t begin = offsets_[cluster];
      const uint64_t end = offsets_[cluster + 1];
      for (uint64_t s = 0; s < n_slots; s += kQueryLanes) {
        const uint32_t lanes = static_cast<uint32_t>(std::min<uint64_t>(kQueryLanes, n_slots - s));
        for (uint32_t l = 0; l < lanes; ++l) {
          exact_[(slots[s + l].query - first) * probes_.cols + slots[s + l].probe] = lanes >= kEstimateBelow;
        }
        for (uint64_t row = begin; row < end; row += kRowBlock) {
          tiles.push_back({first_slot + s, cluster, lanes, begin, row, std::min(end, row + kRowBlock)});
          for (uint32_t l = 0; l < lanes; ++l) ++pending[slots[s + l].query - first];
        }
      }
    }
    std::vector<uint64_t> without_tiles;  // queries whose walk is empty
    for (uint64_t q = first; q < last; ++q) {
      if (pending[q - first] == 0) without_tiles.push_back(q);
    }

    const uint64_t n_tasks = tiles.size() + without_tiles.size();
    const uint64_t team = std::min<uint64_t>(static_cast<uint64_t>(omp_get_max_threads()),
                                             1 + total * queries_.cols / kMinDistanceTermsPerThread);
    const uint64_t per_hand_out = std::max<uint64_t>(1, n_tasks / (kTasksPerThread * team));
    ParallelFor((n_tasks + per_hand_out - 1) / per_hand_out, [&](uint64_t hand_out) {
      const uint64_t task_end = std::min(n_tasks, (hand_out + 1) * per_hand_out);
      for (uint64_t task = hand_out * per_hand_out; task < task_end; ++task) {
        if (task >= tiles.size()) {
          VisitQuery(without_tiles[task - tiles.size()], first, starts, walks, visit);
          continue;
        }
        const Tile& tile = tiles[task];
        ScanTile(tile, walks.data());
        for (uint32_t l = 0; l < tile.n_lanes; ++l) {
          const uint64_t query = slots_[tile.first_slot + l].query;
          if (pending[query - first].fetch_sub(1, std::memory_order_acq_rel) == 1) {
            VisitQuery(query, first, starts, walks, visit);
          }
        }
      }
    }, team);
  }

 private:
  uint64_t ClusterSize(unsigned int cluster) const { return offsets_[cluster + 1] - offsets_[cluster]; }

  // Each token's squared norms: where the cluster cache keeps them, else summed here.
  void FindCandidateNorms() {
    const uint64_t n_tokens = offsets_.empty() ? 0 : offsets_.size() - 1;
    token_norms_.assign(n_tokens, nullptr);
    std::vector<int64_t> to_sum;
    for (uint64_t t = 0; t < n_tokens; ++t) {
      token_norms_[t] = vectors_.squared_norms(t);
      if (token_norms_[t] == nullptr && ClusterSize(t) != 0) to_sum.push_back(static_cast<int64_t>(t));
    }
    if (to_sum.empty()) return;
    summed_norms_.resize(vectors_.rows());
    for (const int64_t t : to_sum) token_norms_[t] = summed_norms_.data() + offsets_[t];
    const int64_t n_sums = static_cast<int64_t>(to_sum.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(NormTeam(vectors_.rows()))
    for (int64_t i = 0; i < n_sums; ++i) {
      const uint64_t t = static_cast<uint64_t>(to_sum[i]);
      SquaredRowNorms(vectors_.row(t, offsets_[t]), ClusterSize(t), vectors_.cols(),
                      summed_norms_.data() + offsets_[t]);
    }
  }

  void VisitQuery(uint64_t query, uint64_t first, const std::vector<uint64_t>& starts, const WalkBuffer& walks,
                  const Visit& visit) const {
    visit(query, Walk{walks.data() + starts[query - first], exact_.data() + (query - first) * probes_.cols});
  }

  void ScanTile(const Tile& tile, float* walks) const {
    const uint64_t n_rows = tile.row_end - tile.row_begin;
    const float* rows = vectors_.row(tile.cluster, tile.row_begin);
    const Sum sum = metric == DistanceMetric::Cosine ? Sum::kProducts : Sum::kSquaredDifferences;
    float* outs[kQueryLanes];
    for (uint32_t l = 0; l < tile.n_lanes; ++l) {
      outs[l] = walks + slots_[tile.first_slot + l].destination + (tile.row_begin - tile.cluster_begin);
    }
    const bool estimated = tile.n_lanes < kEstimateBelow;
    if (estimated) {
      const float* queries[kQueryLanes];
      for (uint32_t l = 0; l < tile.n_lanes; ++l) queries[l] = queries_.row(slots_[tile.first_slot + l].query);
      EstimateRowSums(sum, queries, tile.n_lanes, queries_.cols, rows, n_rows,
                      standing_ == nullptr ? nullptr : standing_ + tile.row_begin, outs);
    } else {
      SumWithQueryLanes(tile, sum, rows, n_rows, outs);
    }
    if constexpr (metric == DistanceMetric::Cosine) {
      for (uint32_t l = 0; l < tile.n_lanes; ++l) {
        const float query_norm = std::sqrt(query_norms_[slots_[tile.first_slot + l].query]);
        const float* row_norms = token_norms_[tile.cluster] + (tile.row_begin - tile.cluster_begin);
        for (uint64_t r = 0; r < n_rows; ++r) {
          const float denominator = query_norm * std::sqrt(row_norms[r]);
          if (estimated && denominator < kSmallestEstimatedDenominator) {
            outs[l][r] = std::numeric_limits<float>::quiet_NaN();  // bounds nothing: recomputed
          } else {
            outs[l][r] = denominator == 0.0f ? 1.0f : 1.0f - outs[l][r] / denominator;
          }
        }
      }
    }
  }

  void SumWithQueryLanes(const Tile& tile, Sum sum, const float* rows, uint64_t n_rows, float* const* outs) const {
    const uint64_t dim = queries_.cols;
    thread_local std::vector<float> transposed;
    thread_local std::vector<float> sums;
    transposed.assign(dim * kQueryLanes, 0.0f);
    for (uint32_t l = 0; l < tile.n_lanes; ++l) {
      const float* query = queries_.row(slots_[tile.first_slot + l].query);
      for (uint64_t d = 0; d < dim; ++d) transposed[d * kQueryLanes + l] = query[d];
    }
    sums.resize(n_rows * kQueryLanes);
    SumQueryLanes(sum, transposed.data(), dim, rows, n_rows, sums.data());
    for (uint32_t l = 0; l < tile.n_lanes; ++l) {
      for (uint64_t r = 0; r < n_rows; ++r) outs[l][r] = sums[r * kQueryLanes + l];
    }
  }

  const CandidateVectors& vectors_;
  const Array2D<float>& queries_;
  const Array2D<unsigned int>& probes_;
  const std::vector<uint64_t>& offsets_;
  const uint8_t* standing_;  // a flag per candidate row, or nullptr
  std::vector<const float*> token_norms_;  // per token, its first row's squared norm
  std::vector<float> summed_norms_;        // by candidate row: the norms summed here
  std::vector<float> query_norms_;
  std::vector<Slot> slots_;  // grouped by cluster, ascending query within a cluster
  std::vector<uint8_t> exact_;  // per query of the chunk and probe: exact distances, not estimates
};

}  // namespace

void SquaredRowNorms(const float* rows, uint64_t count, uint64_t dim, float* norms) {
  uint64_t r = 0;
  for (; r + kNormRowsAtOnce <= count; r += kNormRowsAtOnce) {
    const float* block = rows + r * dim;
    float sums[kNormRowsAtOnce] = {};
    for (uint64_t d = 0; d < dim; ++d) {
      for (uint64_t i = 0; i < kNormRowsAtOnce; ++i) sums[i] += block[i * dim + d] * block[i * dim + d];
    }
    std::copy_n(sums, kNormRowsAtOnce, norms + r);
  }
  for (; r < count; ++r) {
    float sum = 0.0f;
    for (uint64_t d = 0; d < dim; ++d) sum += rows[r * dim + d] * rows[r * dim + d];
    norms[r] = sum;
  }
}

template <DistanceMetric metric>
EstimateBound<metric>::EstimateBound(uint64_t dim) {
  const double error = EstimateRelativeError(dim);
  if (!std::isfinite(error)) {  // no bound: no estimate refuses anything
    scale_ = 1.0;
    slack_ = std::numeric_limits<double>::infinity();
    upper_scale_ = 1.0f;
    upper_slack_ = std::numeric_limits<float>::infinity();
    return;
  }
  // A pairwise distance lies within estimate * (1 -+ 3 error) -+ slack_ (cosine: estimate -+
  // slack_): each of the two sums is within `error` of the exact sum of the rounded terms'
  // magnitudes, up to at most one subnormal rounding per step.
  const double subnormal_slack = 4.0 * static_cast<double>(dim + 2) * 0x1p-149;
  if constexpr (metric == DistanceMetric::Cosine) {
    // The two dot products differ by at most 2 error |q| |v|, divided by the same rounded norms
    // product (at least kSmallestEstimatedDenominator); the divisions and the subtractions from
    // 1 add at most four roundings of values below 2.
    scale_ = 1.0;
    slack_ = 3.0 * error + 8.0 * 0x1p-24 + subnormal_slack / kSmallestEstimatedDenominator;
    upper_scale_ = 1.0f;
    // Twice the slack: room for the rounding of the sum in PairwiseAtMost.
    upper_slack_ = static_cast<float>(2.0 * slack_);
  } else {
    // Terms are non-negative: the exact sum lies within estimate (1 -+ error) / (1 +- error).
    scale_ = 1.0 - 3.0 * error;
    slack_ = subnormal_slack;
    // error is at least 130 u: 1 + 4 error covers 1 + 3 error and the two roundings of
    // PairwiseAtMost; the smallest normal float covers the subnormal slack without subnormal
    // arithmetic.
    upper_scale_ = static_cast<float>(1.0 + 4.0 * error);
    upper_slack_ = std::max(std::numeric_limits<float>::min(), static_cast<float>(2.0 * slack_));
  }
}

template class EstimateBound<DistanceMetric::Cosine>;
template class EstimateBound<DistanceMetric::SquaredEuclidean>;

template <DistanceMetric metric>
void ScanProbedCandidates(const CandidateVectors& vectors, const Array2D<float>& queries,
                          const QuantizedQueries& quantized_queries, const std::vector<uint64_t>& offsets,
                          const uint8_t* standing, const std::function<void(uint64_t query, const Walk& walk)>& visit) {
  static_assert(metric == DistanceMetric::Cosine || metric == DistanceMetric::SquaredEuclidean);
  ChunkScan<metric> scan(vectors, queries, quantized_queries.probes, offsets, standing);
  WalkBuffer walks;
  uint64_t first = 0;
  while (first < quantized_queries.num_queries) {
    // A chunk holds at least one query and stops before its walks would pass the budget.
    uint64_t last = first;
    uint64_t length = 0;
    while (last < quantized_queries.num_queries) {
      const uint64_t next = scan.WalkLength(last);
      if (last > first && length + next > kChunkDistances) break;
      length += next;
      ++last;
    }
    scan.Run(first, last, walks, visit);
    first = last;
  }
}

template void ScanProbedCandidates<DistanceMetric::Cosine>(
    const CandidateVectors&, const Array2D<float>&, const QuantizedQueries&, const std::vector<uint64_t>&,
    const uint8_t*, const std::function<void(uint64_t, const Walk&)>&);
template void ScanProbedCandidates<DistanceMetric::SquaredEuclidean>(
    const CandidateVectors&, const Array2D<float>&, const QuantizedQueries&, const std::vector<uint64_t>&,
    const uint8_t*, const std::function<void(uint64_t, const Walk&)>&);

}  // namespace ombrix::internal::cpu::ranking
