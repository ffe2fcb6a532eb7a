// Per-pair distance arithmetic of the ranking kernels, shared with the host so that tests can
// compare it bit for bit with the CPU distances (cpu/distance.h). Each accumulator takes the
// element pairs in index order with separate multiply and add roundings (the GPU library is built
// without fused multiply-add), so a kernel that loads two or four floats at a time still sums
// exactly like the CPU loop. Euclidean ranking selects on squared distances and takes the root of
// the kept ones, like the CPU rankers. Value types: no shared state.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/index_config.h"
#include "gpu/host_device.h"
#include "gpu/sort_keys.h"

namespace ombrix::internal::gpu::ranking {

// Largest finite float: the reported distance of an empty result slot. While the kernels sort,
// an empty entry carries utils::EmptyKey(), which sorts after every candidate.
inline constexpr float kEmptyDistance = 3.40282347e+38f;

OMBRIX_HOST_DEVICE float SquareRoot(float value) {
#if defined(__CUDA_ARCH__)
  return sqrtf(value);
#else
  return std::sqrt(value);
#endif
}

// The distance that ranking sorts by: cosine distance, or the squared Euclidean distance for both
// Euclidean metrics.
template <DistanceMetric metric>
struct PairDistance {
  float dot = 0.0f;
  float norm_a = 0.0f;
  float norm_b = 0.0f;

  OMBRIX_HOST_DEVICE void Add(float a, float b) {
    if constexpr (metric == DistanceMetric::Cosine) {
      dot += a * b;
      norm_a += a * a;
      norm_b += b * b;
    } else {
      const float diff = a - b;
      dot += diff * diff;
    }
  }

  // 1 - a.b / (|a| |b|), exactly 1 when a norm is 0; or the squared distance.
  OMBRIX_HOST_DEVICE float Sorted() const {
    if constexpr (metric == DistanceMetric::Cosine) {
      const float denominator = SquareRoot(norm_a) * SquareRoot(norm_b);
      if (denominator == 0.0f) return 1.0f;
      return 1.0f - dot / denominator;
    } else {
      return dot;
    }
  }
};

// The reported distance of a kept sort key: the root for Euclidean (a negative key counting as 0,
// NaN staying NaN), else the key; kEmptyDistance for the empty key.
template <DistanceMetric metric>
OMBRIX_HOST_DEVICE float ReportedDistance(float sorted) {
  if (utils::IsEmptyKey(sorted)) return kEmptyDistance;
  if constexpr (metric == DistanceMetric::Euclidean) {
    return SquareRoot(sorted < 0.0f ? 0.0f : sorted);
  } else {
    return sorted;
  }
}

// Sort key of an IVF-Flat candidate: the pair distance over n elements.
template <DistanceMetric metric>
OMBRIX_HOST_DEVICE float FlatDistance(const float* query, const float* candidate, uint64_t n) {
  PairDistance<metric> pair;
  for (uint64_t i = 0; i < n; ++i) pair.Add(query[i], candidate[i]);
  return pair.Sorted();
}

// IVF-PQ under cosine: a query against a candidate's reconstruction (the centroids its codes name,
// side by side), as the CPU ranker computes it: the slices' products and the centroids' squared
// norms summed slice by slice, each slice in index order; the query's squared norm summed over the
// whole query in index order.
struct ReconstructedCosine {
  PairDistance<DistanceMetric::Cosine> whole;

  OMBRIX_HOST_DEVICE explicit ReconstructedCosine(float query_norm) { whole.norm_a = query_norm; }

  OMBRIX_HOST_DEVICE void AddSlice(const PairDistance<DistanceMetric::Cosine>& slice) {
    whole.dot += slice.dot;
    whole.norm_b += slice.norm_b;
  }

  OMBRIX_HOST_DEVICE float Sorted() const { return whole.Sorted(); }
};

// Sort key of an IVF-PQ candidate whose slice s is row codes[s] of codebook s (codebooks one after
// another, n_codes rows of sub_dim floats each): the squared distances of the slices summed over
// the sub-quantizers, or under cosine the ReconstructedCosine.
template <DistanceMetric metric>
OMBRIX_HOST_DEVICE float PQDistance(const float* query, const uint32_t* codes, const float* codebooks, uint64_t pq_dim,
                                    uint64_t n_codes, uint64_t sub_dim) {
  if constexpr (metric == DistanceMetric::Cosine) {
    PairDistance<metric> self;
    for (uint64_t i = 0; i < pq_dim * sub_dim; ++i) self.Add(query[i], query[i]);
    ReconstructedCosine total(self.norm_a);
    for (uint64_t s = 0; s < pq_dim; ++s) {
      PairDistance<metric> slice;
      const float* centroid = codebooks + (s * n_codes + codes[s]) * sub_dim;
      for (uint64_t i = 0; i < sub_dim; ++i) slice.Add(query[s * sub_dim + i], centroid[i]);
      total.AddSlice(slice);
    }
    return total.Sorted();
  } else {
    float total = 0.0f;
    for (uint64_t s = 0; s < pq_dim; ++s) {
      total += FlatDistance<metric>(query + s * sub_dim, codebooks + (s * n_codes + codes[s]) * sub_dim, sub_dim);
    }
    return total;
  }
}

}  // namespace ombrix::internal::gpu::ranking
