#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "cpu/distance.h"
#include "cpu/kmeans.h"

namespace ombrix::internal::cpu::quantization {

template <DistanceMetric metric>
arma::Mat<float> KMeansPlusPlus(const arma::Mat<float>& points, unsigned long k, unsigned long sample_size) {
  if (points.n_cols == 0 || k == 0 || sample_size == 0) {
    throw std::invalid_argument("KMeans++ needs at least one point, one centre and a sample of at least one point.");
  }
  const arma::Mat<float>* sample = &points;
  arma::Mat<float> drawn;
  if (sample_size < points.n_cols) {
    drawn = points.cols(arma::randperm<arma::uvec>(points.n_cols, sample_size));
    sample = &drawn;
  }
  const uint64_t n = sample->n_cols;

  arma::Mat<float> centres(points.n_rows, k, arma::fill::zeros);
  // Distance from each sample point to its nearest centre so far.
  std::vector<float> weights(n, std::numeric_limits<float>::max());
  std::vector<float> running_sums(n);
  std::random_device device;
  std::mt19937 generator(device());

  centres.col(0) = sample->col(std::uniform_int_distribution<uint64_t>(0, n - 1)(generator));
  for (uint64_t i = 1; i < k; ++i) {
    const arma::Mat<float> newest = centres.col(i - 1);
    const arma::Mat<float> distances = utils::ComputeDistanceArma<metric>(*sample, newest);
    float total = 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      // A coinciding point can round slightly below 0; it weighs 0, keeping the sums monotonic.
      const float distance = std::max(distances[j], 0.0f);
      if (!(weights[j] < distance)) weights[j] = distance;
      total += weights[j];
    }
    const float threshold = std::uniform_real_distribution<float>(0.0f, total)(generator);
    std::partial_sum(weights.begin(), weights.end(), running_sums.begin());
    const auto chosen = std::lower_bound(running_sums.begin(), running_sums.end(), threshold);
    const uint64_t j = chosen == running_sums.end() ? n - 1 : static_cast<uint64_t>(chosen - running_sums.begin());
    centres.col(i) = sample->col(j);
  }
  return centres;
}

template arma::Mat<float> KMeansPlusPlus<DistanceMetric::Cosine>(const arma::Mat<float>&, unsigned long,
                                                                 unsigned long);
template arma::Mat<float> KMeansPlusPlus<DistanceMetric::SquaredEuclidean>(const arma::Mat<float>&, unsigned long,
                                                                           unsigned long);

}  // namespace ombrix::internal::cpu::quantization
