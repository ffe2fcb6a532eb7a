// Host bodies of the GPU quantization twins: the CPU twins' argument checks, the metric check,
// then the device work of quantization_device.h.
#include "gpu/quantization.h"

#include <algorithm>
#include <stdexcept>

#include "cpu/embedding_quantization.h"
#include "cpu/kmeans.h"
#include "cpu/query_quantization.h"
#include "gpu/cosine_zero_norms.h"
#include "gpu/cuda_check.h"
#include "gpu/quantization_device.h"
#include "gpu/quantization_support.h"

namespace ombrix::internal::gpu::quantization {

std::vector<Quantizer> TrainQuantizers(Array2D<float>& vectors, QuantizerConfig& config, DistanceMetric metric) {
  // Shape checks run before any device call, so bad input fails with the CPU trainer's errors and
  // needs no GPU.
  cpu::quantization::CheckTrainingInput(vectors, config);
  // The returned cuVS type is discarded; the call only makes an unsupported metric throw before
  // the device is touched.
  MapDistanceMetric(metric);  // k-means itself is squared Euclidean for every metric
  RequireDevice();
  const int n_clusters = static_cast<int>(config.n_clusters);
  // cuVS fits at most one centroid per training row: 5 rows with 8 clusters fit 5, and
  // RepeatCentres pads them back to 8.
  const int fitted = static_cast<int>(FittedClusters(vectors.rows, config.n_clusters));
  std::vector<Quantizer> quantizers;
  for (Array2D<float>& centroids :
       FitCentroids(vectors, config.n_subquantizers, fitted, KMeansTolerance(config.tolerance))) {
    // n_clusters stays the configured count, so the centroid matrix always has config.n_clusters
    // rows.
    quantizers.push_back(Quantizer{n_clusters, fitted < n_clusters ? RepeatCentres(centroids, config.n_clusters)
                                                                   : std::move(centroids)});
  }
  return quantizers;
}

Array2D<unsigned int> QuantizeEmbeddings(const Array2D<float>& embeddings, const std::vector<Quantizer>& quantizers,
                                         DistanceMetric metric) {
  cpu::quantization::CheckEmbeddingQuantizers(embeddings.cols, quantizers);
  MapDistanceMetric(metric);  // assignment is squared Euclidean for every metric
  Array2D<unsigned int> codes(embeddings.rows, quantizers.size());
  // With no rows this returns an empty code matrix before the batch size query asks the device.
  if (embeddings.rows == 0) return codes;
  const uint64_t width = embeddings.cols / quantizers.size();
  // Each row is budgeted as cols + width * quantizers + 1 floats within 80% of free memory: 128
  // columns in 8 slices of 16 cost (128 + 128 + 1) * 4 = 1028 bytes.
  const size_t batch = DetermineBatchSize(embeddings.cols, width, quantizers.size(), 0.8f);
  PredictCodes(embeddings, quantizers, batch, codes);
  return codes;
}

template <bool with_distances>
QuantizedQueries QuantizeQueries(const Array2D<float>& queries, const std::vector<Quantizer>& quantizers,
                                 uint64_t n_probes, DistanceMetric metric, float /*expansion_factor*/) {
  if (queries.rows == 0) throw std::invalid_argument("No query embeddings provided.");
  cpu::quantization::CheckQuantizerShape(quantizers, queries.cols);
  const uint64_t n_clusters = static_cast<uint64_t>(quantizers[0].n_clusters);
  std::vector<int64_t> nearest;
  std::vector<float> distances;
  // Probes are capped at the centroid count: 4 clusters and 10 probes give 4 per query.
  const uint64_t k = std::min(n_clusters, n_probes);
  // k is 0 when n_probes or the cluster count is 0, and no device work is done then.
  if (k > 0) {
    const cuvsDistanceType distance = MapDistanceMetric(metric);
    RequireDevice();
    // Zero-norm rows only matter for cosine; the other metrics pass an empty ZeroNorms.
    const ZeroNorms zero = metric == DistanceMetric::Cosine
                               ? FindZeroNorms(queries, queries.rows, quantizers[0].centroids, n_clusters, queries.cols)
                               : ZeroNorms{};
    SelectNearestCentroids(queries, queries.rows, quantizers[0], k, distance, zero, nearest, distances);
    ProbeLowestClustersForZeroQueries(zero, k, nearest, distances);
  } else if (n_clusters > 0) {
    MapDistanceMetric(metric);
  }
  return AssembleProbes(queries.rows, k, nearest, with_distances ? &distances : nullptr);
}

// The template body is in this file, so these two instances are the only ones callers can link.
template QuantizedQueries QuantizeQueries<true>(const Array2D<float>&, const std::vector<Quantizer>&, uint64_t,
                                                DistanceMetric, float);
template QuantizedQueries QuantizeQueries<false>(const Array2D<float>&, const std::vector<Quantizer>&, uint64_t,
                                                 DistanceMetric, float);

}  // namespace ombrix::internal::gpu::quantization
