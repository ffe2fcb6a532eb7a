// Training of quantizers: k-means++ seeding on a random sample, then mini-batch k-means for a
// fixed number of iterations, once per sub-vector position (one codebook for the coarse
// quantizer, pq_dim codebooks for product quantization). Training is random: seeds come from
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

// Instances: Cosine, SquaredEuclidean.
template <DistanceMetric metric>
std::vector<Quantizer> TrainQuantizersMetric(Array2D<float>& vectors, QuantizerConfig& config);

}  // namespace ombrix::internal::cpu::quantization
