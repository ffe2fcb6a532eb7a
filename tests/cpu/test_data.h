// Test data for the cpu layer: seeded random matrices, well separated clustered points, and
// candidate sets laid out cluster by cluster as the encrypted index core returns them.
#pragma once

#include <omp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/types.h"
#include "cpu/quantizer.h"
#include "encrypted_index/records.h"

namespace ombrix::testing {

inline Array2D<float> RandomMatrix(uint64_t rows, uint64_t cols, uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Array2D<float> m(rows, cols);
  for (float& v : m.data) v = normal(generator);
  return m;
}

// `per_blob` points around each of `means.rows` centres, blob after blob, with spread `sigma`.
inline Array2D<float> PointsAround(const Array2D<float>& means, uint64_t per_blob, float sigma, uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, sigma);
  Array2D<float> points(means.rows * per_blob, means.cols);
  for (uint64_t r = 0; r < points.rows; ++r) {
    for (uint64_t d = 0; d < points.cols; ++d) points.row(r)[d] = means.row(r / per_blob)[d] + normal(generator);
  }
  return points;
}

// Candidates of consecutive clusters: cluster c holds sizes[c] items with ids "c<c>-<j>" and
// metadata {"c":c,"j":j}; token_indices are the offsets of the clusters.
inline ombrix_encrypted_index::QueryResult MakeCandidates(const std::vector<uint64_t>& sizes) {
  ombrix_encrypted_index::QueryResult candidates;
  candidates.token_indices.push_back(0);
  for (uint64_t c = 0; c < sizes.size(); ++c) {
    for (uint64_t j = 0; j < sizes[c]; ++j) {
      candidates.item_ids.push_back("c" + std::to_string(c) + "-" + std::to_string(j));
      candidates.metadata.push_back("{\"c\":" + std::to_string(c) + ",\"j\":" + std::to_string(j) + "}");
    }
    candidates.token_indices.push_back(candidates.item_ids.size());
  }
  return candidates;
}

inline internal::QuantizedQueries MakeProbes(const std::vector<std::vector<unsigned int>>& rows, uint64_t n_clusters) {
  internal::QuantizedQueries quantized;
  quantized.num_queries = rows.size();
  for (uint32_t c = 0; c < n_clusters; ++c) quantized.centroid_ids.push_back(c);
  quantized.probes = Array2D<unsigned int>(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (uint64_t q = 0; q < rows.size(); ++q) {
    for (uint64_t p = 0; p < rows[q].size(); ++p) quantized.probes.row(q)[p] = rows[q][p];
  }
  return quantized;
}

inline internal::Quantizer MakeQuantizer(const Array2D<float>& centroids) {
  return internal::Quantizer{static_cast<int32_t>(centroids.rows), centroids};
}

// Runs `body` with the OpenMP default team set to `threads`, then restores the previous setting.
template <typename Body>
auto WithThreads(int threads, Body&& body) {
  const int previous = omp_get_max_threads();
  omp_set_num_threads(threads);
  auto result = body();
  omp_set_num_threads(previous);
  return result;
}

// Expects `call` to throw exactly `Error` with message `what`.
template <typename Error>
void ExpectThrowWith(const std::function<void()>& call, const std::string& what) {
  try {
    call();
    ADD_FAILURE() << "expected an exception: " << what;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), what);
  }
}

}  // namespace ombrix::testing
