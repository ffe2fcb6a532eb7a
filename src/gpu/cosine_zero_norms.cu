#include "gpu/cosine_zero_norms.h"

#include <algorithm>

#include "gpu/cuda_check.h"
#include "gpu/kernel_launch.cuh"

namespace ombrix::internal::gpu::quantization {
namespace {

constexpr unsigned int kThreads = 256;

// Thread i: entry i of the q x m matrix.
__global__ void __launch_bounds__(kThreads)
    SetZeroNormCosineKernel(float* distances, const uint8_t* zero_queries, const uint8_t* zero_centroids,
                            uint64_t q, uint64_t m) {
  const uint64_t i = static_cast<uint64_t>(blockIdx.x) * kThreads + threadIdx.x;
  if (i >= q * m) return;
  if (zero_queries[i / m] != 0 || zero_centroids[i % m] != 0) distances[i] = 1.0f;
}

std::vector<uint8_t> ZeroRows(const Array2D<float>& matrix, uint64_t rows, uint64_t dim) {
  std::vector<uint8_t> zero(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    const float* row = matrix.data.data() + r * dim;
    float squared = 0.0f;
    for (uint64_t d = 0; d < dim; ++d) squared += row[d] * row[d];
    zero[r] = squared == 0.0f ? 1 : 0;
  }
  return zero;
}

}  // namespace

bool ZeroNorms::Any() const {
  const auto set = [](uint8_t flag) { return flag != 0; };
  return std::any_of(queries.begin(), queries.end(), set) || std::any_of(centroids.begin(), centroids.end(), set);
}

ZeroNorms FindZeroNorms(const Array2D<float>& queries, uint64_t n_queries, const Array2D<float>& centroids,
                        uint64_t n_centroids, uint64_t dim) {
  return ZeroNorms{ZeroRows(queries, n_queries, dim), ZeroRows(centroids, n_centroids, dim)};
}

void SetZeroNormCosineDistances(float* device_distances, const ZeroNorms& zero) {
  const uint64_t q = zero.queries.size();
  const uint64_t m = zero.centroids.size();
  if (q == 0 || m == 0) return;
  const DeviceBuffer<uint8_t> zero_queries(zero.queries.data(), q);
  const DeviceBuffer<uint8_t> zero_centroids(zero.centroids.data(), m);
  LaunchKernel(SetZeroNormCosineKernel, BlocksFor(q * m, kThreads), kThreads, 0, device_distances, zero_queries.get(),
               zero_centroids.get(), q, m);
  CheckExecution(cudaDeviceSynchronize());
}

void ProbeLowestClustersForZeroQueries(const ZeroNorms& zero, uint64_t k, std::vector<int64_t>& nearest,
                                       std::vector<float>& distances) {
  for (uint64_t i = 0; i < zero.queries.size(); ++i) {
    if (zero.queries[i] == 0) continue;
    for (uint64_t p = 0; p < k; ++p) {
      nearest[i * k + p] = static_cast<int64_t>(p);
      distances[i * k + p] = 1.0f;
    }
  }
}

}  // namespace ombrix::internal::gpu::quantization
