#include <climits>
#include <stdexcept>

#include "gpu/bitonic_sort.cuh"
#include "gpu/cuda_check.h"
#include "gpu/distance_math.h"
#include "gpu/kernel_launch.cuh"
#include "gpu/ranking_kernels.h"
#include "gpu/shared_memory.cuh"
#include "gpu/top_k_selection.h"

namespace ombrix::internal::gpu::ranking {
namespace {

constexpr unsigned int kIVFThreads = 256;
// The largest block of the IVF-Flat and IVF-PQ kernels (top_k_selection.h). Declared to the
// compiler, so that it keeps every instance within the registers such a block may have (64 per
// thread on compute capability 7.5) instead of building code that cannot launch at K 257 to 512.
constexpr unsigned int kMaxRankingThreads = 1024;

// --- IVF: probe distances, no per-candidate arithmetic -------------------------------------------

// Block q: the candidates of the probed clusters in probe order, up to K, each at its cluster's
// probe distance. The probes are taken kIVFThreads at a time: a prefix sum over the sizes of one
// round's clusters places each cluster's candidates after those of the earlier rounds, and the
// thread of a probe copies its cluster's candidates into the query's output row. Shared memory:
// the prefix sums only, so K is not bounded by it.
__global__ void __launch_bounds__(kIVFThreads)
    RankIVFKernel(const uint64_t* hashes, const uint64_t* offsets, const uint32_t* probes, const float* probe_distances,
                  uint64_t n_probes, uint64_t* out_hashes, float* out_distances, uint32_t* out_counts,
                  uint32_t num_queries, uint32_t k) {
  OMBRIX_DYNAMIC_SHARED_MEMORY(uint32_t, shared_mem_raw);
  uint32_t* prefix = shared_mem_raw;
  const uint64_t q = blockIdx.x;
  const unsigned int t = threadIdx.x;
  if (q >= num_queries) return;
  uint64_t* row_hashes = out_hashes + q * k;
  float* row_distances = out_distances + q * k;
  for (uint64_t slot = t; slot < k; slot += kIVFThreads) {
    row_hashes[slot] = 0;
    row_distances[slot] = kEmptyDistance;
  }
  __syncthreads();

  uint64_t placed = 0;  // candidates of the earlier rounds, also those past K
  for (uint64_t round = 0; round < n_probes; round += kIVFThreads) {
    const uint64_t p = round + t;
    uint64_t first_candidate = 0;
    uint32_t size = 0;
    if (p < n_probes) {
      const uint32_t cluster = probes[q * n_probes + p];
      first_candidate = offsets[cluster];
      size = static_cast<uint32_t>(offsets[cluster + 1] - first_candidate);
    }
    prefix[t] = size;
    __syncthreads();
    for (unsigned int stride = 1; stride < kIVFThreads; stride <<= 1) {
      const uint32_t before = t >= stride ? prefix[t - stride] : 0;
      __syncthreads();
      prefix[t] += before;
      __syncthreads();
    }
    const uint64_t first = placed + (t == 0 ? 0 : prefix[t - 1]);
    if (p < n_probes && first < k) {
      const uint64_t end = placed + prefix[t] < k ? placed + prefix[t] : k;
      const float distance = probe_distances[q * n_probes + p];
      for (uint64_t slot = first; slot < end; ++slot) {
        row_hashes[slot] = hashes[first_candidate + (slot - first)];
        row_distances[slot] = distance;
      }
    }
    placed += prefix[kIVFThreads - 1];
    __syncthreads();  // the next round reuses the prefix sums
  }
  if (t == 0) out_counts[q] = static_cast<uint32_t>(placed < k ? placed : k);
}

// --- IVF-Flat and IVF-PQ: distances and the running top K -----------------------------------------

// Element pairs of one load, added in index order.
template <DistanceMetric metric>
__device__ __forceinline__ void AddLoad(PairDistance<metric>& pair, float a, float b) {
  pair.Add(a, b);
}
template <DistanceMetric metric>
__device__ __forceinline__ void AddLoad(PairDistance<metric>& pair, float2 a, float2 b) {
  pair.Add(a.x, b.x);
  pair.Add(a.y, b.y);
}
template <DistanceMetric metric>
__device__ __forceinline__ void AddLoad(PairDistance<metric>& pair, float4 a, float4 b) {
  pair.Add(a.x, b.x);
  pair.Add(a.y, b.y);
  pair.Add(a.z, b.z);
  pair.Add(a.w, b.w);
}

// The sort key over n loads of T (one, two or four floats each).
template <DistanceMetric metric, typename T>
__device__ float LoadedDistance(const T* query, const T* candidate, int n) {
  PairDistance<metric> pair;
  for (int i = 0; i < n; ++i) AddLoad(pair, query[i], candidate[i]);
  return pair.Sorted();
}

// Shared-memory layout of one block (top_k_selection.h) and the steps common to both kernels.
template <DistanceMetric metric>
struct TopKWindow {
  float* distances;
  uint64_t* hashes;
  int k;
  int chunk;

  // Stages query row q (dim_floats floats) at the start of shared memory, and empties the window.
  __device__ TopKWindow(float* shared, const float* query, int dim_floats, int k_) : k(k_) {
    const int threads = static_cast<int>(blockDim.x);
    const int t = static_cast<int>(threadIdx.x);
    for (int i = t; i < dim_floats; i += threads) shared[i] = query[i];
    distances = shared + dim_floats;
    hashes = reinterpret_cast<uint64_t*>(shared + utils::HashWindowOffset(dim_floats, threads, k));
    chunk = threads - k;
    __syncthreads();
    distances[t] = utils::EmptyKey();
    hashes[t] = 0;
    __syncthreads();
  }

  // One pass: thread t < chunk offers its candidate (or the empty pair) at entry K + t, then the
  // block sorts the window so that entries 0 .. K - 1 hold the K nearest seen so far.
  __device__ void Merge(bool has_candidate, float distance, uint64_t hash) {
    const int t = static_cast<int>(threadIdx.x);
    if (t < chunk) {
      distances[k + t] = has_candidate ? utils::CandidateKey(distance) : utils::EmptyKey();
      hashes[k + t] = has_candidate ? hash : 0;
    }
    __syncthreads();
    utils::BitonicSort(distances, hashes, static_cast<int>(blockDim.x));
    __syncthreads();
  }

  __device__ void Write(uint64_t q, uint64_t seen, uint64_t* out_hashes, float* out_distances, uint32_t* out_counts) {
    const int t = static_cast<int>(threadIdx.x);
    if (t < k) {
      out_hashes[q * k + t] = hashes[t];
      out_distances[q * k + t] = ReportedDistance<metric>(distances[t]);
    }
    if (t == 0) out_counts[q] = static_cast<uint32_t>(seen < static_cast<uint64_t>(k) ? seen : k);
  }
};

// Calls score(i) for every candidate of the probed clusters of block q, chunk candidates per pass,
// and merges them into the window; returns the number of candidates seen.
template <DistanceMetric metric, typename Score>
__device__ uint64_t WalkProbes(TopKWindow<metric>& window, const uint64_t* hashes, const uint64_t* offsets,
                               const uint32_t* probes, int n_probes, uint64_t q, Score score) {
  const int t = static_cast<int>(threadIdx.x);
  uint64_t seen = 0;
  for (int p = 0; p < n_probes; ++p) {
    const uint32_t cluster = probes[q * n_probes + p];
    const uint64_t first = offsets[cluster];
    const uint64_t end = offsets[cluster + 1];
    seen += end - first;
    for (uint64_t start = first; start < end; start += window.chunk) {
      const uint64_t i = start + t;
      const bool has_candidate = t < window.chunk && i < end;
      window.Merge(has_candidate, has_candidate ? score(i) : 0.0f, has_candidate ? hashes[i] : 0);
    }
  }
  return seen;
}

template <DistanceMetric metric, typename T>
__global__ void __launch_bounds__(kMaxRankingThreads)
    RankIVFFlatKernel(const T* queries, const uint64_t* hashes, const T* vectors, const uint64_t* offsets,
                      const uint32_t* probes, int n_probes, int dim, int k, int num_queries, uint64_t* out_hashes,
                      float* out_distances, uint32_t* out_counts) {
  OMBRIX_DYNAMIC_SHARED_MEMORY(float4, shared_mem);
  const uint64_t q = blockIdx.x;
  if (q >= static_cast<uint64_t>(num_queries)) return;
  constexpr int kFloats = sizeof(T) / sizeof(float);
  float* shared = reinterpret_cast<float*>(shared_mem);
  TopKWindow<metric> window(shared, reinterpret_cast<const float*>(queries + q * dim), dim * kFloats, k);
  const T* query = reinterpret_cast<const T*>(shared);
  const uint64_t seen = WalkProbes(window, hashes, offsets, probes, n_probes, q, [&](uint64_t i) {
    return LoadedDistance<metric>(query, vectors + i * dim, dim);
  });
  window.Write(q, seen, out_hashes, out_distances, out_counts);
}

template <DistanceMetric metric, typename T>
__global__ void __launch_bounds__(kMaxRankingThreads)
    RankIVFPQKernel(const T* queries, const uint64_t* hashes, const uint32_t* codes, const T* codebooks,
                    const uint64_t* offsets, const uint32_t* probes, int n_probes, int dim, int k, int num_queries,
                    int pq_dim, int n_codes, uint64_t* out_hashes, float* out_distances, uint32_t* out_counts) {
  OMBRIX_DYNAMIC_SHARED_MEMORY(float4, shared_mem);
  const uint64_t q = blockIdx.x;
  if (q >= static_cast<uint64_t>(num_queries)) return;
  constexpr int kFloats = sizeof(T) / sizeof(float);
  const int sub_dim = dim / pq_dim;
  float* shared = reinterpret_cast<float*>(shared_mem);
  TopKWindow<metric> window(shared, reinterpret_cast<const float*>(queries + q * dim), dim * kFloats, k);
  const T* query = reinterpret_cast<const T*>(shared);
  float query_norm = 0.0f;
  if constexpr (metric == DistanceMetric::Cosine) {
    PairDistance<metric> self;
    for (int i = 0; i < dim; ++i) AddLoad(self, query[i], query[i]);
    query_norm = self.norm_a;
  }
  const uint64_t seen = WalkProbes(window, hashes, offsets, probes, n_probes, q, [&](uint64_t i) {
    if constexpr (metric == DistanceMetric::Cosine) {
      ReconstructedCosine total(query_norm);
      for (int s = 0; s < pq_dim; ++s) {
        const uint64_t row = static_cast<uint64_t>(s) * n_codes + codes[i * pq_dim + s];
        PairDistance<metric> slice;
        for (int d = 0; d < sub_dim; ++d) AddLoad(slice, query[s * sub_dim + d], codebooks[row * sub_dim + d]);
        total.AddSlice(slice);
      }
      return total.Sorted();
    } else {
      float total = 0.0f;
      for (int s = 0; s < pq_dim; ++s) {
        const uint64_t row = static_cast<uint64_t>(s) * n_codes + codes[i * pq_dim + s];
        total += LoadedDistance<metric>(query + s * sub_dim, codebooks + row * sub_dim, sub_dim);
      }
      return total;
    }
  });
  window.Write(q, seen, out_hashes, out_distances, out_counts);
}

// --- host side -------------------------------------------------------------------------------------

void CheckFitsInt(uint64_t value) {
  if (value > INT_MAX) throw std::length_error("Ranking input too large for one GPU launch");
}

// The buffers every ranking launch shares, and the result copies after it.
struct LaunchBuffers {
  DeviceBuffer<uint64_t> hashes;
  DeviceBuffer<uint64_t> offsets;
  DeviceBuffer<uint32_t> probes;
  DeviceBuffer<uint64_t> out_hashes;
  DeviceBuffer<float> out_distances;
  DeviceBuffer<uint32_t> out_counts;

  LaunchBuffers(const CandidateWalk& walk, const QueryResults& results)
      : hashes(walk.hashes.data(), walk.hashes.size()),
        offsets(walk.offsets.data(), walk.offsets.size()),
        probes(walk.probes.data.data(), walk.probes.data.size()),
        out_hashes(results.num_queries * results.top_k),
        out_distances(results.num_queries * results.top_k),
        out_counts(results.num_queries) {
    out_counts.Zero();
  }

  // Waits for the device and copies the outputs back.
  std::vector<uint64_t> Finish(QueryResults& results) {
    CheckExecution(cudaDeviceSynchronize());
    std::vector<uint64_t> slot_hashes(out_hashes.size());
    out_hashes.CopyTo(slot_hashes.data());
    out_distances.CopyTo(results.distances.data.data());
    out_counts.CopyTo(results.counts.data());
    return slot_hashes;
  }
};

// The scored launch shape of IVF-Flat and IVF-PQ, checked: block size and shared memory for K.
struct ScoredLaunch {
  int threads;
  size_t shared_bytes;
  ScoredLaunch(const QueryResults& results, const CandidateWalk& walk, uint64_t dim) {
    CheckFitsInt(results.num_queries);
    CheckFitsInt(walk.probes.cols);
    CheckFitsInt(dim);
    threads = utils::ThreadsPerBlock(static_cast<uint32_t>(results.top_k));
    shared_bytes = utils::RankingSharedMemoryBytes(dim, threads, static_cast<uint32_t>(results.top_k));
  }
};

// Calls launch(T-typed pointer cast) for the widest load that the row width allows.
template <typename Launch>
void WithLoadWidth(uint64_t width, Launch launch) {
  if (width % 4 == 0) {
    launch(float4{});
  } else if (width % 2 == 0) {
    launch(float2{});
  } else {
    launch(float{});
  }
}

}  // namespace

std::vector<uint64_t> LaunchRankIVF(const CandidateWalk& walk, const Array2D<float>& probe_distances,
                                    QueryResults& results) {
  if (results.num_queries > UINT32_MAX || results.top_k > UINT32_MAX) {
    throw std::length_error("Ranking input too large for one GPU launch");
  }
  LaunchBuffers buffers(walk, results);
  DeviceBuffer<float> distances(probe_distances.data.data(), probe_distances.data.size());
  LaunchKernel(RankIVFKernel, static_cast<unsigned int>(results.num_queries), kIVFThreads,
               kIVFThreads * sizeof(uint32_t), buffers.hashes.get(), buffers.offsets.get(), buffers.probes.get(),
               distances.get(), walk.probes.cols, buffers.out_hashes.get(), buffers.out_distances.get(),
               buffers.out_counts.get(), static_cast<uint32_t>(results.num_queries),
               static_cast<uint32_t>(results.top_k));
  return buffers.Finish(results);
}

template <DistanceMetric metric>
std::vector<uint64_t> LaunchRankIVFFlat(const CandidateWalk& walk, const Array2D<float>& queries,
                                        const Array2D<float>& vectors, QueryResults& results) {
  const uint64_t dim = queries.cols;
  const ScoredLaunch shape(results, walk, dim);
  LaunchBuffers buffers(walk, results);
  DeviceBuffer<float> device_queries(queries.data.data(), results.num_queries * dim);
  DeviceBuffer<float> device_vectors(vectors.data.data(), walk.hashes.size() * dim);
  WithLoadWidth(dim, [&](auto load) {
    using T = decltype(load);
    constexpr uint64_t kFloats = sizeof(T) / sizeof(float);
    const auto kernel = RankIVFFlatKernel<metric, T>;
    ReserveDynamicSharedMemory(reinterpret_cast<const void*>(kernel), shape.shared_bytes);
    LaunchKernel(
        kernel, static_cast<unsigned int>(results.num_queries), shape.threads, shape.shared_bytes,
        reinterpret_cast<const T*>(device_queries.get()), buffers.hashes.get(),
        reinterpret_cast<const T*>(device_vectors.get()), buffers.offsets.get(), buffers.probes.get(),
        static_cast<int>(walk.probes.cols), static_cast<int>(dim / kFloats), static_cast<int>(results.top_k),
        static_cast<int>(results.num_queries), buffers.out_hashes.get(), buffers.out_distances.get(),
        buffers.out_counts.get());
  });
  return buffers.Finish(results);
}

template <DistanceMetric metric>
std::vector<uint64_t> LaunchRankIVFPQ(const CandidateWalk& walk, const Array2D<float>& queries,
                                      const std::vector<uint32_t>& codes, const std::vector<float>& codebooks,
                                      uint64_t pq_dim, uint64_t n_codes, QueryResults& results) {
  const uint64_t dim = queries.cols;
  const uint64_t sub_dim = dim / pq_dim;
  const ScoredLaunch shape(results, walk, dim);
  CheckFitsInt(pq_dim);
  CheckFitsInt(n_codes);
  LaunchBuffers buffers(walk, results);
  DeviceBuffer<float> device_queries(queries.data.data(), results.num_queries * dim);
  DeviceBuffer<uint32_t> device_codes(codes.data(), codes.size());
  DeviceBuffer<float> device_codebooks(codebooks.data(), codebooks.size());
  WithLoadWidth(sub_dim, [&](auto load) {
    using T = decltype(load);
    constexpr uint64_t kFloats = sizeof(T) / sizeof(float);
    const auto kernel = RankIVFPQKernel<metric, T>;
    ReserveDynamicSharedMemory(reinterpret_cast<const void*>(kernel), shape.shared_bytes);
    LaunchKernel(
        kernel, static_cast<unsigned int>(results.num_queries), shape.threads, shape.shared_bytes,
        reinterpret_cast<const T*>(device_queries.get()), buffers.hashes.get(), device_codes.get(),
        reinterpret_cast<const T*>(device_codebooks.get()), buffers.offsets.get(), buffers.probes.get(),
        static_cast<int>(walk.probes.cols), static_cast<int>(dim / kFloats), static_cast<int>(results.top_k),
        static_cast<int>(results.num_queries), static_cast<int>(pq_dim), static_cast<int>(n_codes),
        buffers.out_hashes.get(), buffers.out_distances.get(), buffers.out_counts.get());
  });
  return buffers.Finish(results);
}

#define OMBRIX_INSTANTIATE_LAUNCHES(metric)                                                                  \
  template std::vector<uint64_t> LaunchRankIVFFlat<metric>(const CandidateWalk&, const Array2D<float>&,      \
                                                           const Array2D<float>&, QueryResults&);            \
  template std::vector<uint64_t> LaunchRankIVFPQ<metric>(const CandidateWalk&, const Array2D<float>&,        \
                                                         const std::vector<uint32_t>&,                       \
                                                         const std::vector<float>&, uint64_t, uint64_t,      \
                                                         QueryResults&);
OMBRIX_INSTANTIATE_LAUNCHES(DistanceMetric::Cosine)
OMBRIX_INSTANTIATE_LAUNCHES(DistanceMetric::Euclidean)
OMBRIX_INSTANTIATE_LAUNCHES(DistanceMetric::SquaredEuclidean)
#undef OMBRIX_INSTANTIATE_LAUNCHES

}  // namespace ombrix::internal::gpu::ranking
