#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

#include "cpu/distance.h"
#include "cpu/kmeans.h"
#include "cpu/matrix_view.h"
#include "cpu/parallel.h"

namespace ombrix::internal::cpu::quantization {
void CheckTrainingInput(const Array2D<float>& vectors, const QuantizerConfig& config) {
  if (config.n_subquantizers == 0) throw std::invalid_argument("Number of subvectors must be at least 1.");
  if (vectors.cols % config.n_subquantizers != 0) {
    throw std::invalid_argument("Vector dimension must be divisible by the number of subvectors.");
  }
  if (config.n_clusters == 0 || config.n_clusters > uint64_t{std::numeric_limits<int32_t>::max()}) {
    throw std::invalid_argument("Number of clusters must be between 1 and 2147483647.");
  }
  if (vectors.rows == 0) throw std::invalid_argument("No training vectors provided.");
  if (vectors.cols == 0) throw std::invalid_argument("Vector dimension must be at least 1.");
}

namespace {

constexpr uint64_t kDefaultBatchSize = 1024;

// One mini-batch step for the codebook of the sub-vector starting at row `offset` of `all`:
// every batch point is assigned to its nearest centre (ties to the lowest index), then, point
// by point in batch order, its centre moves towards it by 1 / (count + 1).
template <DistanceMetric metric>
void UpdateCentres(const arma::Mat<float>& all, uint64_t offset, const uint64_t* batch_rows, uint64_t batch_size,
                   arma::Mat<float>& centres, std::vector<uint64_t>& counts) {
  const uint64_t dim = centres.n_rows;
  arma::Mat<float> batch(dim, batch_size);
  for (uint64_t j = 0; j < batch_size; ++j) {
    std::copy_n(all.colptr(batch_rows[j]) + offset, dim, batch.colptr(j));
  }
  const arma::Mat<float> distances = utils::ComputeDistanceArma<metric>(batch, centres);
  std::vector<uint64_t> nearest(batch_size);
  for (uint64_t j = 0; j < batch_size; ++j) nearest[j] = utils::NearestIndex(distances.colptr(j), centres.n_cols);
  for (uint64_t j = 0; j < batch_size; ++j) {
    const uint64_t c = nearest[j];
    const float rate = 1.0f / (static_cast<float>(++counts[c]) + 1.0f);
    float* centre = centres.colptr(c);
    const float* point = batch.colptr(j);
    for (uint64_t e = 0; e < dim; ++e) centre[e] = (1.0f - rate) * centre[e] + rate * point[e];
  }
}

}  // namespace

std::vector<Quantizer> TrainQuantizers(Array2D<float>& vectors, QuantizerConfig& config, DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return TrainQuantizersMetric<DistanceMetric::Cosine>(vectors, config);
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      return TrainQuantizersMetric<DistanceMetric::SquaredEuclidean>(vectors, config);
  }
  throw std::runtime_error("Unsupported distance metric.");
}

template <DistanceMetric metric>
std::vector<Quantizer> TrainQuantizersMetric(Array2D<float>& vectors, QuantizerConfig& config) {
  CheckTrainingInput(vectors, config);
  const uint64_t n_vectors = vectors.rows;
  const uint64_t n_sub = config.n_subquantizers;
  const uint64_t dim = vectors.cols / n_sub;
  const uint64_t n_clusters = config.n_clusters;
  const uint64_t batch_size =
      std::min(n_vectors, config.batch_size == 0 ? kDefaultBatchSize : config.batch_size);
  std::random_device device;
  std::mt19937 generator(device());

  const uint64_t sample_size = std::min(n_vectors, 3 * std::max(n_clusters, batch_size));
  if (sample_size < n_clusters) {
    std::cerr << "Warning: Initialization sample size (" << sample_size
              << ") is smaller than the number of clusters (" << n_clusters
              << "). KMeans++ may fail to select enough unique centroids.\n";
  }

  // Codebooks are trained one per thread.
  const arma::Mat<float> all = ViewColumns(vectors);
  std::vector<arma::Mat<float>> centres(n_sub);
  ParallelFor(n_sub, [&](uint64_t s) {
    if (n_sub == 1) {  // the whole vectors: no copy needed
      centres[s] = KMeansPlusPlus<metric>(all, n_clusters, sample_size);
    } else {
      const arma::Mat<float> sub_vectors = all.rows(s * dim, s * dim + dim - 1);
      centres[s] = KMeansPlusPlus<metric>(sub_vectors, n_clusters, sample_size);
    }
  });

  std::vector<std::vector<uint64_t>> counts(n_sub, std::vector<uint64_t>(n_clusters, 0));
  // The first batch_size entries after a partial Fisher-Yates shuffle are a uniform random
  // mini-batch in random order.
  std::vector<uint64_t> rows(n_vectors);
  std::iota(rows.begin(), rows.end(), uint64_t{0});
  for (uint64_t iteration = 0; iteration < config.max_iters; ++iteration) {
    for (uint64_t i = 0; i < batch_size; ++i) {
      std::swap(rows[i], rows[std::uniform_int_distribution<uint64_t>(i, n_vectors - 1)(generator)]);
    }
    ParallelFor(n_sub, [&](uint64_t s) {
      UpdateCentres<metric>(all, s * dim, rows.data(), batch_size, centres[s], counts[s]);
    });
  }

  std::vector<Quantizer> quantizers(n_sub);
  for (uint64_t s = 0; s < n_sub; ++s) {
    quantizers[s].n_clusters = static_cast<int32_t>(n_clusters);
    quantizers[s].centroids = Array2D<float>(std::vector<float>(centres[s].begin(), centres[s].end()), dim);
  }
  return quantizers;
}

template std::vector<Quantizer> TrainQuantizersMetric<DistanceMetric::Cosine>(Array2D<float>&, QuantizerConfig&);
template std::vector<Quantizer> TrainQuantizersMetric<DistanceMetric::SquaredEuclidean>(Array2D<float>&,
                                                                                        QuantizerConfig&);

}  // namespace ombrix::internal::cpu::quantization
