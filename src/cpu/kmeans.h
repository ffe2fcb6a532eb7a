// Training of quantizers: k-means++ seeding on a random sample, then mini-batch k-means for a
// fixed number of iterations, then Lloyd passes over the vectors (over a random sample of 256 per
// centre where there are more) until a pass changes at most one assignment in 1,000, 8 passes at
// most (none without iterations, which leaves the seeds; between passes a single codebook has a
// list that holds several dense regions, left by a seeding that gave one region two centres and
// another none, split by the centre that costs least to give up, or else its largest lists split by
// the centres of its smallest, so that its lists come out about even),
// once per sub-vector position (one
// codebook for the coarse quantizer, pq_dim codebooks for product quantization). Every step runs
// on the calling thread's OpenMP team, with a safe point (core/interruption.h) before each task of
// its loops: an interrupted training ends once every thread of the team has finished the task it
// was on (a block of at most 1,000 points). Training is random: seeds come from
// std::random_device, so two trainings on the same data differ. Euclidean training runs the
// squared Euclidean procedure, which assigns points alike.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

#include "core/index_config.h"
#include "core/types.h"
#include "cpu/quantizer.h"

namespace ombrix::internal::cpu::quantization {

// Chooses k centres among the columns of `points` (one point per column): the first uniformly,
// each next one with probability proportional to the metric's distance to the nearest centre
// chosen so far, all from a random sample of at most `sample_size` columns. Returns
// points.n_rows x k; centres repeat when the sample has fewer distinct points than k.
// Instances: Cosine, SquaredEuclidean. Needs at least one point, one centre and a sample size of
// at least 1 (std::invalid_argument otherwise).
template <DistanceMetric metric>
arma::Mat<float> KMeansPlusPlus(const arma::Mat<float>& points, unsigned long k, unsigned long sample_size);

// One quantizer per sub-vector, in sub-vector order, each of config.n_clusters centroids.
// Refuses (std::invalid_argument, before any work) no vectors, dimension 0, n_subquantizers 0 or
// not dividing the dimension, and n_clusters 0 or beyond int32; an unknown metric raises
// std::runtime_error. Allocation failures reach the caller as std::bad_alloc.
std::vector<Quantizer> TrainQuantizers(Array2D<float>& vectors, QuantizerConfig& config, DistanceMetric metric);

// The argument checks of TrainQuantizers (std::invalid_argument), shared with its GPU twin.
void CheckTrainingInput(const Array2D<float>& vectors, const QuantizerConfig& config);

// What one training did, for measurements: the point assignments of the mini-batch steps (per
// codebook), the Lloyd assignment rounds (the last one changing at most one assignment in 1,000,
// unless the bound stopped the passes) and the points each round assigned.
struct TrainingWork {
  uint64_t mini_batch_assignments = 0;
  uint64_t full_passes = 0;
  uint64_t pass_points = 0;
};

// Instances: Cosine, SquaredEuclidean. With `work`, reports what the training did there.
template <DistanceMetric metric>
std::vector<Quantizer> TrainQuantizersMetric(Array2D<float>& vectors, QuantizerConfig& config,
                                             TrainingWork* work = nullptr);

}  // namespace ombrix::internal::cpu::quantization
