#include "cpu/query_quantization.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "cpu/distance.h"
#include "cpu/matrix_view.h"
#include "cpu/parallel.h"

namespace ombrix::internal::cpu::quantization {
namespace {

// Queries per distance block: each block is one matrix product, whatever the thread count, so
// every distance (and so every choice) is the same on any number of threads.
constexpr uint64_t kQueryBlock = 128;

// The centroid forms (see CentroidForms) of `n` centroids of `dim` floats stored at `data`.
template <DistanceMetric metric>
std::shared_ptr<const CentroidForms> MakeForms(const float* data, uint64_t dim, uint64_t n) {
  auto forms = std::make_shared<CentroidForms>();
  forms->made_from = data;
  const arma::Mat<float> centroids = ViewColumns(data, dim, n);
  if constexpr (metric == DistanceMetric::Cosine) {
    const arma::Mat<float> unit = utils::NormaliseColumns(centroids);
    forms->unit_centroids = Array2D<float>(std::vector<float>(unit.begin(), unit.end()), dim);
    forms->unit_centroids.rows = n;
  } else {
    const arma::Row<float> norms = utils::SquaredColumnNorms(centroids);
    forms->squared_norms.assign(norms.begin(), norms.end());
  }
  return forms;
}

// The forms kept with the quantizer, made first when it has none for this metric or they were
// made from other storage (the quantizer is a copy).
template <DistanceMetric metric>
const CentroidForms& FormsOf(const Quantizer& quantizer, uint64_t dim, uint64_t n) {
  const float* data = quantizer.centroids.data.data();
  const CentroidForms* kept = quantizer.query_forms.get();
  const bool usable = kept != nullptr && kept->made_from == data &&
                      (metric == DistanceMetric::Cosine ? kept->unit_centroids.rows == n && kept->unit_centroids.cols == dim
                                                        : kept->squared_norms.size() == n);
  if (!usable) quantizer.query_forms = MakeForms<metric>(data, dim, n);
  return *quantizer.query_forms;
}

// The target side of ComputeDistanceArmaPrepared, viewed in `forms` made from `centroids`.
struct Targets {
  arma::Mat<float> form;
  const float* norms;
};

template <DistanceMetric metric>
Targets TargetsOf(const CentroidForms& forms, const float* centroids, uint64_t dim, uint64_t n) {
  if constexpr (metric == DistanceMetric::Cosine) return {ViewColumns(forms.unit_centroids.data.data(), dim, n), nullptr};
  return {ViewColumns(centroids, dim, n), forms.squared_norms.data()};
}

// Row q of `ids` receives the positions of the `count` targets nearest to query q, nearest first
// (a partial sort; equal distances have no second key); with `distances`, row q of it receives
// their distances.
template <DistanceMetric metric>
void SelectNearest(const arma::Mat<float>& queries, const Targets& targets, uint64_t count,
                   Array2D<unsigned int>& ids, Array2D<float>* distances) {
  if (count == 0) return;
  const uint64_t n_blocks = (queries.n_cols + kQueryBlock - 1) / kQueryBlock;
  ParallelFor(n_blocks, [&](uint64_t block) {
    const uint64_t first = block * kQueryBlock;
    const uint64_t last = std::min<uint64_t>(queries.n_cols, first + kQueryBlock);
    const arma::Mat<float> block_distances = utils::ComputeDistanceArmaPrepared<metric>(
        ViewColumns(queries.colptr(first), queries.n_rows, last - first), targets.form, targets.norms);
    // Each target's distance beside its position: the sort compares what it moves, as it would
    // compare the distances of positions, and so leaves the same order.
    std::vector<std::pair<float, unsigned int>> order(targets.form.n_cols);
    const auto nearer = [](const std::pair<float, unsigned int>& a, const std::pair<float, unsigned int>& b) {
      return a.first < b.first;
    };
    for (uint64_t q = first; q < last; ++q) {
      const float* dist = block_distances.colptr(q - first);
      for (unsigned int t = 0; t < order.size(); ++t) order[t] = {dist[t], t};
      std::partial_sort(order.begin(), order.begin() + count, order.end(), nearer);
      for (uint64_t j = 0; j < count; ++j) ids.row(q)[j] = order[j].second;
      if (distances != nullptr) {
        for (uint64_t j = 0; j < count; ++j) distances->row(q)[j] = order[j].first;
      }
    }
  });
}

// n_probes plus its share of extra probes, capped at n_clusters. A factor that is not above 0
// adds nothing.
uint64_t ExpandedProbes(uint64_t n_probes, float expansion_factor, uint64_t n_clusters) {
  const float extra = static_cast<float>(n_probes) * expansion_factor;
  uint64_t expanded = n_probes;
  if (extra >= static_cast<float>(n_clusters)) {
    expanded += n_clusters;
  } else if (extra >= 1.0f) {
    expanded += static_cast<uint64_t>(extra);
  }
  return std::min(expanded, n_clusters);
}

}  // namespace

void CheckQuantizerShape(const std::vector<Quantizer>& quantizers, uint64_t dimension) {
  if (quantizers.empty()) throw std::invalid_argument("No quantizer provided.");
  const Quantizer& quantizer = quantizers[0];
  const uint64_t n_clusters = static_cast<uint32_t>(quantizer.n_clusters);
  if (quantizer.n_clusters < 0 || quantizer.centroids.data.size() < n_clusters * dimension) {
    throw std::invalid_argument("Quantizer centroids do not match the vector dimension.");
  }
}

template <bool with_distances, DistanceMetric metric>
QuantizedQueries QuantizeQueriesMetric(const Array2D<float>& queries, const std::vector<Quantizer>& quantizers,
                                       uint64_t n_probes, float expansion_factor) {
  if (queries.rows == 0) throw std::invalid_argument("No query embeddings provided.");
  CheckQuantizerShape(quantizers, queries.cols);
  const uint64_t n_clusters = static_cast<uint32_t>(quantizers[0].n_clusters);
  const uint64_t dim = queries.cols;
  uint64_t expanded = ExpandedProbes(n_probes, expansion_factor, n_clusters);
  bool greedy = expansion_factor > 0.0f;
  if (n_probes >= n_clusters) {
    n_probes = n_clusters;
    greedy = false;  // every centroid is probed anyway
  }

  const arma::Mat<float> query_view = ViewColumns(queries);
  const float* centroids = quantizers[0].centroids.data.data();
  const Targets all_centroids =
      TargetsOf<metric>(FormsOf<metric>(quantizers[0], dim, n_clusters), centroids, dim, n_clusters);
  Array2D<unsigned int> nearest(queries.rows, n_probes);
  Array2D<float> nearest_distances;
  if constexpr (with_distances) nearest_distances = Array2D<float>(queries.rows, n_probes);
  SelectNearest<metric>(query_view, all_centroids, n_probes, nearest, with_distances ? &nearest_distances : nullptr);

  QuantizedQueries result;
  result.num_queries = queries.rows;
  std::vector<uint32_t>& probed = result.centroid_ids;
  probed.assign(nearest.data.begin(), nearest.data.end());
  std::sort(probed.begin(), probed.end());
  probed.erase(std::unique(probed.begin(), probed.end()), probed.end());
  expanded = std::min<uint64_t>(expanded, probed.size());

  if (!greedy) {
    // Cluster ids become positions in the probed list.
    for (unsigned int& id : nearest.data) {
      id = static_cast<unsigned int>(std::lower_bound(probed.begin(), probed.end(), id) - probed.begin());
    }
    result.probes = std::move(nearest);
    result.probe_distances = std::move(nearest_distances);
    return result;
  }
  // Second pass: each query orders the clusters that the batch probes, which are the only ones
  // retrieved, and keeps the `expanded` nearest.
  arma::Mat<float> probed_centroids(dim, probed.size());
  for (uint64_t c = 0; c < probed.size(); ++c) {
    std::copy_n(centroids + uint64_t{probed[c]} * dim, dim, probed_centroids.colptr(c));
  }
  const std::shared_ptr<const CentroidForms> probed_forms =
      MakeForms<metric>(probed_centroids.memptr(), dim, probed.size());
  result.probes = Array2D<unsigned int>(queries.rows, expanded);
  if constexpr (with_distances) result.probe_distances = Array2D<float>(queries.rows, expanded);
  SelectNearest<metric>(query_view, TargetsOf<metric>(*probed_forms, probed_centroids.memptr(), dim, probed.size()),
                        expanded, result.probes, with_distances ? &result.probe_distances : nullptr);
  return result;
}

template <bool with_distances>
QuantizedQueries QuantizeQueries(const Array2D<float>& queries, const std::vector<Quantizer>& quantizers,
                                 uint64_t n_probes, DistanceMetric metric, float expansion_factor) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return QuantizeQueriesMetric<with_distances, DistanceMetric::Cosine>(queries, quantizers, n_probes,
                                                                            expansion_factor);
    case DistanceMetric::Euclidean:
      if constexpr (with_distances) {
        return QuantizeQueriesMetric<true, DistanceMetric::Euclidean>(queries, quantizers, n_probes,
                                                                       expansion_factor);
      }
      [[fallthrough]];
    case DistanceMetric::SquaredEuclidean:
      return QuantizeQueriesMetric<with_distances, DistanceMetric::SquaredEuclidean>(queries, quantizers, n_probes,
                                                                                      expansion_factor);
  }
  throw std::runtime_error("Unsupported distance metric.");
}

template QuantizedQueries QuantizeQueries<true>(const Array2D<float>&, const std::vector<Quantizer>&, uint64_t,
                                                DistanceMetric, float);
template QuantizedQueries QuantizeQueries<false>(const Array2D<float>&, const std::vector<Quantizer>&, uint64_t,
                                                 DistanceMetric, float);

#define OMBRIX_INSTANTIATE_QUANTIZE_QUERIES(with_distances, metric)                                           \
  template QuantizedQueries QuantizeQueriesMetric<with_distances, metric>(                                    \
      const Array2D<float>&, const std::vector<Quantizer>&, uint64_t, float);
OMBRIX_INSTANTIATE_QUANTIZE_QUERIES(true, DistanceMetric::Cosine)
OMBRIX_INSTANTIATE_QUANTIZE_QUERIES(true, DistanceMetric::Euclidean)
OMBRIX_INSTANTIATE_QUANTIZE_QUERIES(true, DistanceMetric::SquaredEuclidean)
OMBRIX_INSTANTIATE_QUANTIZE_QUERIES(false, DistanceMetric::Cosine)
OMBRIX_INSTANTIATE_QUANTIZE_QUERIES(false, DistanceMetric::SquaredEuclidean)
#undef OMBRIX_INSTANTIATE_QUANTIZE_QUERIES

}  // namespace ombrix::internal::cpu::quantization
