/*
 * Finds, for each embedding and each quantizer, the index of the nearest centroid to the
 * embedding's matching sub-vector, and writes it into a rows x quantizers code matrix.
 * QuantizeEmbeddings picks the metric instance. QuantizeEmbeddingsMetric checks the quantizers,
 * prepares each quantizer's centroid forms once, then runs one ParallelFor task per (quantizer,
 * block of embeddings) pair. Each task writes only its own quantizer's entries for its own rows,
 * so tasks share nothing writable. Cosine builds a block distance matrix and scans it with
 * NearestIndex; the squared metric scans products directly through NearestBySquaredDistance.
 */
#include "cpu/embedding_quantization.h"

#include <algorithm>
#include <stdexcept>

#include "core/logger.h"
#include "cpu/distance.h"
#include "cpu/matrix_view.h"
#include "cpu/parallel.h"

namespace ombrix::internal::cpu::quantization {
namespace {

// Embeddings per distance block; fixed, so that the blocks and their results do not depend on
// the thread count. It bounds each thread's distance matrix to n_clusters x 1,000 floats.
constexpr uint64_t kEmbeddingBlock = 1000;

}  // namespace

Array2D<unsigned int> QuantizeEmbeddings(const Array2D<float>& embeddings, const std::vector<Quantizer>& quantizers,
                                         DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return QuantizeEmbeddingsMetric<DistanceMetric::Cosine>(embeddings, quantizers);
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      return QuantizeEmbeddingsMetric<DistanceMetric::SquaredEuclidean>(embeddings, quantizers);
  }
  // Reached only for a metric value outside the cases handled above.
  GetLogger().error("Unsupported distance metric.");
  throw std::runtime_error("Unsupported distance metric.");
}

void CheckEmbeddingQuantizers(uint64_t dimension, const std::vector<Quantizer>& quantizers) {
  const uint64_t n_quantizers = quantizers.size();
  if (n_quantizers == 0) throw std::invalid_argument("No quantizer provided.");
  if (dimension % n_quantizers != 0) {
    throw std::invalid_argument("Vector dimension must be divisible by the number of subvectors.");
  }
  const uint64_t sub_dim = dimension / n_quantizers;
  for (const Quantizer& quantizer : quantizers) {
    // The sign check comes before the cast to uint64_t. Example: dimension 128 with 8 quantizers
    // gives sub_dim 16, so a 256-cluster quantizer needs at least 4096 floats.
    if (quantizer.n_clusters < 0 || quantizer.centroids.data.size() < uint64_t(quantizer.n_clusters) * sub_dim) {
      throw std::invalid_argument("Quantizer centroids do not match the vector dimension.");
    }
  }
}

template <DistanceMetric metric>
Array2D<unsigned int> QuantizeEmbeddingsMetric(const Array2D<float>& embeddings,
                                               const std::vector<Quantizer>& quantizers, const float* row_norms) {
  CheckEmbeddingQuantizers(embeddings.cols, quantizers);
  const uint64_t n_quantizers = quantizers.size();
  const uint64_t sub_dim = embeddings.cols / n_quantizers;
  // Each centroid becomes a column of a sub_dim x n_clusters matrix, matching the
  // column-per-vector layout the distance functions expect.
  const auto centroids_of = [&](uint64_t m) {
    return ViewColumns(quantizers[m].centroids.data.data(), sub_dim, quantizers[m].n_clusters);
  };
  // What the distances need of the centroids, once per quantizer rather than once per block: their
  // unit-length forms for cosine, their norms for the squared distances.
  std::vector<arma::Mat<float>> unit_centroids;
  std::vector<arma::Row<float>> centroid_norms;
  // Only one of the two vectors is filled, per metric, and only that one is indexed below.
  for (uint64_t m = 0; m < n_quantizers; ++m) {
    if constexpr (metric == DistanceMetric::Cosine) {
      unit_centroids.push_back(utils::NormaliseColumns(centroids_of(m)));
    } else {
      centroid_norms.push_back(utils::SquaredColumnNorms(centroids_of(m)));
    }
  }

  Array2D<unsigned int> codes(embeddings.rows, n_quantizers);
  // Ceiling division: 2500 rows give 3 blocks, the last with 500. Zero rows give no tasks and an
  // empty code matrix.
  const uint64_t n_blocks = (embeddings.rows + kEmbeddingBlock - 1) / kEmbeddingBlock;
  // Tasks are quantizer-major: with 3 blocks, task 4 is quantizer 1, block 1, rows 1000 to 1999.
  ParallelFor(n_quantizers * n_blocks, [&](uint64_t task) {
    const uint64_t m = task / n_blocks;
    const uint64_t first = (task % n_blocks) * kEmbeddingBlock;
    const uint64_t count = std::min(embeddings.rows, first + kEmbeddingBlock) - first;
    // Whole embeddings are viewed in place; sub-vectors are gathered.
    arma::Mat<float> sub_vectors;
    // With one quantizer a sub-vector is a whole row, and consecutive row-major rows already form
    // a sub_dim x count column-major matrix.
    if (n_quantizers == 1) {
      sub_vectors = ViewColumns(embeddings.row(first), sub_dim, count);
    } else {
      sub_vectors.set_size(sub_dim, count);
      for (uint64_t i = 0; i < count; ++i) {
        std::copy_n(embeddings.row(first + i) + m * sub_dim, sub_dim, sub_vectors.colptr(i));
      }
    }
    // Codes are row-major with n_quantizers columns, so embedding first + i lands at i *
    // n_quantizers from here; that is also the stride passed below.
    unsigned int* block_codes = codes.row(first) + m;
    if constexpr (metric == DistanceMetric::Cosine) {
      const arma::Mat<float> distances =
          utils::ComputeDistanceArmaPrepared<metric>(sub_vectors, unit_centroids[m], nullptr);
      for (uint64_t i = 0; i < count; ++i) {
        block_codes[i * n_quantizers] =
            distances.n_rows == 0 ? 0 : static_cast<unsigned int>(utils::NearestIndex(distances.colptr(i), distances.n_rows));
      }
    } else {
      arma::Row<float> block_norms;
      // Caller norms describe whole rows, so they are used only with one quantizer, offset by
      // first to line up with this block.
      if (row_norms == nullptr || n_quantizers != 1) block_norms = utils::SquaredColumnNorms(sub_vectors);
      utils::NearestBySquaredDistance(sub_vectors, block_norms.is_empty() ? row_norms + first : block_norms.memptr(),
                                      centroids_of(m), centroid_norms[m].memptr(), block_codes, n_quantizers);
    }
  });
  return codes;
}

template Array2D<unsigned int> QuantizeEmbeddingsMetric<DistanceMetric::Cosine>(const Array2D<float>&,
                                                                                const std::vector<Quantizer>&,
                                                                                const float*);
template Array2D<unsigned int> QuantizeEmbeddingsMetric<DistanceMetric::SquaredEuclidean>(
    const Array2D<float>&, const std::vector<Quantizer>&, const float*);

}  // namespace ombrix::internal::cpu::quantization
