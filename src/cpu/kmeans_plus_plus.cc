#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "cpu/distance.h"
#include "cpu/kmeans.h"
#include "cpu/matrix_view.h"
#include "cpu/parallel.h"

namespace ombrix::internal::cpu::quantization {
namespace {

// Sample points scored per task when the distances to a new centre are spread over the team: small
// enough that a default sample (6,144 points) keeps several threads busy.
constexpr uint64_t kSampleChunk = 256;

// The distances from every sample point to one of them, as ComputeDistanceArma gives them, with
// what depends on the sample alone computed once: the squared norms of the points for the squared
// Euclidean distance, the normalised points for the cosine distance.
template <DistanceMetric metric>
class DistancesWithinSample {
 public:
  explicit DistancesWithinSample(const arma::Mat<float>& sample) : sample_(sample) {
    if constexpr (metric == DistanceMetric::Cosine) {
      normalised_ = utils::NormaliseColumns(sample);
    } else {
      squared_norms_ = utils::SquaredColumnNorms(sample);
    }
  }

  // out[j - first] = distance from sample point j to sample point `centre`, for j in [first, last).
  void Compute(uint64_t centre, uint64_t first, uint64_t last, float* out) const {
    const arma::Mat<float>& points = metric == DistanceMetric::Cosine ? normalised_ : sample_;
    const arma::Mat<float> chunk = ViewColumns(points.colptr(first), points.n_rows, last - first);
    const arma::Col<float> products = chunk.t() * points.col(centre);
    for (uint64_t j = first; j < last; ++j) {
      const float g = products[j - first];
      if constexpr (metric == DistanceMetric::Cosine) {
        out[j - first] = 1.0f - g;
      } else {
        out[j - first] = (-2.0f * g + squared_norms_[centre]) + squared_norms_[j];
      }
    }
  }

 private:
  const arma::Mat<float>& sample_;
  arma::Mat<float> normalised_;
  arma::Row<float> squared_norms_;
};

}  // namespace

template <DistanceMetric metric>
arma::Mat<float> KMeansPlusPlus(const arma::Mat<float>& points, unsigned long k, unsigned long sample_size) {
  if (points.n_cols == 0 || k == 0 || sample_size == 0) {
    throw std::invalid_argument("KMeans++ needs at least one point, one centre and a sample of at least one point.");
  }
  // Part of a training, which stops anywhere while it computes; on a thread of a team seeding
  // several codebooks, the team's stop.
  const IterationSafePoints stoppable;
  const arma::Mat<float>* sample = &points;
  arma::Mat<float> drawn;
  if (sample_size < points.n_cols) {
    drawn = points.cols(arma::randperm<arma::uvec>(points.n_cols, sample_size));
    sample = &drawn;
  }
  const uint64_t n = sample->n_cols;
  const DistancesWithinSample<metric> distances(*sample);

  arma::Mat<float> centres(points.n_rows, k, arma::fill::zeros);
  // Distance from each sample point to its nearest centre so far.
  std::vector<float> weights(n, std::numeric_limits<float>::max());
  std::vector<float> running_sums(n);
  std::random_device device;
  std::mt19937 generator(device());

  uint64_t newest = std::uniform_int_distribution<uint64_t>(0, n - 1)(generator);
  centres.col(0) = sample->col(newest);
  const uint64_t n_chunks = (n + kSampleChunk - 1) / kSampleChunk;
  for (uint64_t i = 1; i < k; ++i) {
    // Each sample point's distance depends on that point alone: the chunks and the team size
    // change no weight.
    ParallelFor(n_chunks, [&](uint64_t c) {
      const uint64_t first = c * kSampleChunk;
      const uint64_t last = std::min(n, first + kSampleChunk);
      float to_newest[kSampleChunk];
      distances.Compute(newest, first, last, to_newest);
      for (uint64_t j = first; j < last; ++j) {
        // A coinciding point can round slightly below 0; it weighs 0, keeping the sums monotonic.
        const float distance = std::max(to_newest[j - first], 0.0f);
        if (!(weights[j] < distance)) weights[j] = distance;
      }
    });
    const float total = std::accumulate(weights.begin(), weights.end(), 0.0f);
    const float threshold = std::uniform_real_distribution<float>(0.0f, total)(generator);
    std::partial_sum(weights.begin(), weights.end(), running_sums.begin());
    const auto chosen = std::lower_bound(running_sums.begin(), running_sums.end(), threshold);
    newest = chosen == running_sums.end() ? n - 1 : static_cast<uint64_t>(chosen - running_sums.begin());
    centres.col(i) = sample->col(newest);
  }
  return centres;
}

template arma::Mat<float> KMeansPlusPlus<DistanceMetric::Cosine>(const arma::Mat<float>&, unsigned long,
                                                                 unsigned long);
template arma::Mat<float> KMeansPlusPlus<DistanceMetric::SquaredEuclidean>(const arma::Mat<float>&, unsigned long,
                                                                           unsigned long);

}  // namespace ombrix::internal::cpu::quantization
