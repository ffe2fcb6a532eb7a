#include <cuvs/cluster/kmeans.hpp>
#include <cuvs/distance/distance.hpp>
#include <cuvs/selection/select_k.hpp>
#include <raft/core/device_mdarray.hpp>
#include <raft/core/host_mdspan.hpp>
#include <raft/core/resource/cuda_stream.hpp>
#include <raft/core/resources.hpp>
#include <raft/util/cudart_utils.hpp>

#include <algorithm>
#include <optional>

#include "gpu/cuda_check.h"
#include "gpu/quantization_device.h"

namespace ombrix::internal::gpu::quantization {
namespace {

cuvs::cluster::kmeans::params KMeansParams(int n_clusters, int max_iter, double tolerance) {
  cuvs::cluster::kmeans::params params;
  params.metric = cuvs::distance::DistanceType::L2Expanded;
  params.n_clusters = n_clusters;
  params.init = cuvs::cluster::kmeans::params::InitMethod::KMeansPlusPlus;
  params.max_iter = max_iter;
  params.tol = tolerance;
  params.n_init = 1;
  params.rng_state = raft::random::RngState(0);
  params.oversampling_factor = 2.0;
  params.batch_samples = 1 << 15;
  params.batch_centroids = 0;
  return params;
}

// Copies columns first_col .. first_col + width - 1 of `rows` rows of `source`, from row
// first_row on, into a dense rows x width device matrix.
void CopySlice(const Array2D<float>& source, uint64_t first_row, uint64_t rows, uint64_t first_col, uint64_t width,
               float* device, cudaStream_t stream) {
  if (rows == 0 || width == 0) return;
  CheckExecution(cudaMemcpy2DAsync(device, width * sizeof(float), source.row(first_row) + first_col,
                                   source.cols * sizeof(float), width * sizeof(float), rows, cudaMemcpyHostToDevice,
                                   stream));
}

}  // namespace

std::vector<Array2D<float>> FitCentroids(const Array2D<float>& data, uint64_t n_subquantizers, int n_clusters,
                                         double tolerance) {
  raft::resources resources;
  const auto stream = raft::resource::get_cuda_stream(resources);
  const int64_t rows = static_cast<int64_t>(data.rows);
  const int64_t width = static_cast<int64_t>(data.cols / n_subquantizers);
  const cuvs::cluster::kmeans::params params = KMeansParams(n_clusters, 100, tolerance);
  auto slice = raft::make_device_matrix<float, int64_t>(resources, rows, width);
  auto centroids = raft::make_device_matrix<float, int64_t>(resources, n_clusters, width);
  std::vector<Array2D<float>> result;
  for (uint64_t i = 0; i < n_subquantizers; ++i) {
    CopySlice(data, 0, data.rows, i * width, width, slice.data_handle(), stream.get());
    float inertia = 0.0f;
    int64_t iterations = 0;
    cuvs::cluster::kmeans::fit(resources, params, raft::make_const_mdspan(slice.view()), std::nullopt,
                               centroids.view(), raft::make_host_scalar_view(&inertia),
                               raft::make_host_scalar_view(&iterations));
    Array2D<float> host(static_cast<uint64_t>(n_clusters), static_cast<uint64_t>(width));
    raft::copy(host.data.data(), centroids.data_handle(), host.data.size(), stream);
    raft::resource::sync_stream(resources);
    result.push_back(std::move(host));
  }
  return result;
}

void PredictCodes(const Array2D<float>& data, const std::vector<Quantizer>& quantizers, uint64_t batch_rows,
                  Array2D<unsigned int>& codes) {
  raft::resources resources;
  const auto stream = raft::resource::get_cuda_stream(resources);
  const uint64_t width = data.cols / quantizers.size();
  const int64_t batch = static_cast<int64_t>(std::min<uint64_t>(batch_rows, data.rows));
  auto block = raft::make_device_matrix<float, int64_t>(resources, batch, static_cast<int64_t>(width));
  auto labels = raft::make_device_vector<int64_t, int64_t>(resources, batch);
  std::vector<int64_t> host_labels(batch);
  for (uint64_t i = 0; i < quantizers.size(); ++i) {
    const Quantizer& quantizer = quantizers[i];
    const cuvs::cluster::kmeans::params params = KMeansParams(quantizer.n_clusters, 300, 0.0001);
    auto centroids = raft::make_device_matrix<float, int64_t>(resources, quantizer.n_clusters,
                                                              static_cast<int64_t>(width));
    raft::copy(centroids.data_handle(), quantizer.centroids.data.data(), centroids.size(), stream);
    for (uint64_t first = 0; first < data.rows; first += batch) {
      const int64_t n = static_cast<int64_t>(std::min<uint64_t>(batch, data.rows - first));
      CopySlice(data, first, n, i * width, width, block.data_handle(), stream.get());
      float inertia = 0.0f;
      cuvs::cluster::kmeans::predict(
          resources, params, raft::make_device_matrix_view<const float, int64_t>(block.data_handle(), n, width),
          std::nullopt, raft::make_const_mdspan(centroids.view()),
          raft::make_device_vector_view<int64_t, int64_t>(labels.data_handle(), n), false,
          raft::make_host_scalar_view(&inertia));
      raft::copy(host_labels.data(), labels.data_handle(), n, stream);
      raft::resource::sync_stream(resources);
      for (int64_t j = 0; j < n; ++j) codes.row(first + j)[i] = static_cast<unsigned int>(host_labels[j]);
    }
  }
}

void SelectNearestCentroids(const Array2D<float>& queries, uint64_t num_queries, const Quantizer& coarse, uint64_t k,
                            cuvsDistanceType distance, const ZeroNorms& zero, std::vector<int64_t>& nearest,
                            std::vector<float>& distances) {
  raft::resources resources;
  const auto stream = raft::resource::get_cuda_stream(resources);
  const int64_t q = static_cast<int64_t>(num_queries);
  const int64_t m = coarse.n_clusters;
  const int64_t dim = static_cast<int64_t>(queries.cols);
  auto device_queries = raft::make_device_matrix<float, int64_t>(resources, q, dim);
  auto device_centroids = raft::make_device_matrix<float, int64_t>(resources, m, dim);
  auto all_distances = raft::make_device_matrix<float, int64_t>(resources, q, m);
  auto selected_distances = raft::make_device_matrix<float, int64_t>(resources, q, static_cast<int64_t>(k));
  auto selected_ids = raft::make_device_matrix<int64_t, int64_t>(resources, q, static_cast<int64_t>(k));
  raft::copy(device_queries.data_handle(), queries.data.data(), device_queries.size(), stream);
  raft::copy(device_centroids.data_handle(), coarse.centroids.data.data(), device_centroids.size(), stream);
  cuvs::distance::pairwise_distance(resources, raft::make_const_mdspan(device_queries.view()),
                                    raft::make_const_mdspan(device_centroids.view()), all_distances.view(),
                                    static_cast<cuvs::distance::DistanceType>(distance), 2.0f);
  if (zero.Any()) {
    raft::resource::sync_stream(resources);
    SetZeroNormCosineDistances(all_distances.data_handle(), zero);
  }
  cuvs::selection::select_k(resources, raft::make_const_mdspan(all_distances.view()), std::nullopt,
                            selected_distances.view(), selected_ids.view(), true, true);
  nearest.resize(selected_ids.size());
  distances.resize(selected_distances.size());
  raft::copy(nearest.data(), selected_ids.data_handle(), nearest.size(), stream);
  raft::copy(distances.data(), selected_distances.data_handle(), distances.size(), stream);
  raft::resource::sync_stream(resources);
}

}  // namespace ombrix::internal::gpu::quantization
