// The value types of quantization: a trained codebook (`Quantizer`), the codebooks of one index
// (`QuantizerModels`), what a trainer is asked for (`QuantizerConfig`) and the probes chosen for a
// batch of queries (`QuantizedQueries`). Plain data with public members; moved, not shared, and
// used by one thread at a time (a quantizer keeps what queries derive from its centroids).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/types.h"

namespace ombrix::internal {

// What every query derives from a quantizer's centroids alone, kept with the quantizer: the
// centroids' squared norms (squared metrics) or the centroids scaled to unit length (cosine), as
// cpu/distance.h computes them. `made_from` is the centroid storage they were made from: a copy
// of the quantizer has other storage and makes its own.
struct CentroidForms {
  const float* made_from = nullptr;
  std::vector<float> squared_norms;  // one per centroid
  Array2D<float> unit_centroids;     // cosine: n_clusters x dimension
};

// What IVF-PQ ranking derives from one PQ codebook alone, kept with it: the centroids transposed
// (element d of centroid c at d * n_clusters + c), so that a query's table of sub-vector parts is
// computed many centroids at a time, and each centroid's squared norm summed in index order.
// `made_from` as for CentroidForms; `serial` is unique among the forms made in the process, so
// that what is kept elsewhere for one set of codebooks is told apart from another's.
struct CodebookForms {
  const float* made_from = nullptr;
  uint64_t serial = 0;
  std::vector<float> transposed;
  std::vector<float> squared_norms;
};

// One codebook: row c of `centroids` is centroid c; `centroids.rows` equals `n_clusters`.
// `query_forms` is made by the first query quantized with the quantizer, `ranking_forms` by the
// first IVF-PQ ranking with it as a PQ codebook; centroids are not changed in place after that (a
// new quantizer replaces them).
struct Quantizer {
  int32_t n_clusters = 0;
  Array2D<float> centroids;
  mutable std::shared_ptr<const CentroidForms> query_forms = nullptr;
  mutable std::shared_ptr<const CodebookForms> ranking_forms = nullptr;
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
