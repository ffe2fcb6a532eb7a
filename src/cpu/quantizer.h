// The value types of quantization: a trained codebook (`Quantizer`), the codebooks of one index
// (`QuantizerModels`), what a trainer is asked for (`QuantizerConfig`) and the probes chosen for a
// batch of queries (`QuantizedQueries`). Plain data with public members; moved, not shared.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"

namespace ombrix::internal {

// One codebook: row c of `centroids` is centroid c; `centroids.rows` equals `n_clusters`.
struct Quantizer {
  int32_t n_clusters = 0;
  Array2D<float> centroids;
};

struct QuantizerModels {
  std::vector<Quantizer> coarse;  // after training: one quantizer of n_lists centroids
  std::vector<Quantizer> pq;      // IVF-PQ only: pq_dim codebooks over consecutive sub-vectors
};

struct QuantizerConfig {
  uint64_t n_subquantizers = 1;  // one codebook per sub-vector; must divide the dimension
  uint64_t n_clusters = 0;       // centroids per codebook
  uint64_t max_iters = 0;        // mini-batch iterations, all of them run
  uint64_t batch_size = 0;       // 0 lets the trainer choose
  double tolerance = 0.0;        // not read by the CPU trainer
};

struct QuantizedQueries {
  uint64_t num_queries = 0;
  std::vector<uint32_t> centroid_ids;  // distinct probed clusters, ascending
  Array2D<unsigned int> probes;        // num_queries x P positions in centroid_ids, nearest first
  Array2D<float> probe_distances;      // same shape as probes when requested, otherwise 0 x 0
};

}  // namespace ombrix::internal
