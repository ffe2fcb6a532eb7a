#include "cpu/product_scan.h"

#include <immintrin.h>

#include <armadillo>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "cpu/distance.h"
#include "cpu/parallel.h"
#include "cpu/probed_scan.h"
#include "cpu/span.h"
#include "cpu/tile_kernels.h"
#include "cpu/top_k.h"

namespace ombrix::internal::cpu::ranking {
namespace {

// Queries per product: at least this many, and as many as sharing the queries among the team
// allows up to the most: the product packs its block of rows once for all of its queries.
constexpr uint64_t kFewestBlockQueries = 16;
constexpr uint64_t kMostBlockQueries = 256;
constexpr uint64_t kRowBlock = 1024;    // rows per product: the products of a block stay in L2
constexpr uint64_t kMaskRows = 64;      // rows whose refusals are found in one pass
constexpr uint64_t kNormRows = 4096;    // rows per task when their norms are summed here
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kCosineMargin = 0x1p-16f;

// The bits r < n (n <= kMaskRows) of a standing mask are set for the rows that the bar does not
// refuse. Squared Euclidean: !(alpha[r] - kappa * products[r] > theta), in double precision.
// Cosine: a row is refused where its estimate 1 - products[r] / denominator (denominator =
// query_root * roots[r], at least kSmallestEstimatedDenominator) exceeds refuse_above; the
// estimate falls as the product grows, so the test compares the product with kept_share *
// denominator (kept_share = 1 - refuse_above - kCosineMargin) instead of dividing: the few
// roundings between the two forms stay far within the margin. A NaN or infinite product, or a
// norms product too small to bound, is never refused. Each test has a plain form and one with
// 512-bit vectors, which may round the squared bound once less: either refuses only rows the
// bound proves farther.
inline bool RefusedSquared(float product, double alpha, double kappa, double theta) {
  return alpha - kappa * static_cast<double>(product) > theta;
}

inline bool RefusedCosine(float product, float root, float query_root, float kept_share) {
  const float denominator = query_root * root;
  return product < kept_share * denominator && product > -kInfinity && denominator >= kSmallestEstimatedDenominator;
}

__attribute__((target("avx512f"))) uint64_t StandingSquaredWide(const float* products, const double* alpha,
                                                                double kappa, double theta, uint64_t n) {
  const __m512d scale = _mm512_set1_pd(kappa);
  const __m512d bar = _mm512_set1_pd(theta);
  uint64_t mask = 0;
  uint64_t r = 0;
  for (; r + 8 <= n; r += 8) {
    const __m512d bound = _mm512_fnmadd_pd(scale, _mm512_cvtps_pd(_mm256_loadu_ps(products + r)),
                                           _mm512_loadu_pd(alpha + r));
    const __mmask8 refused = _mm512_cmp_pd_mask(bound, bar, _CMP_GT_OQ);
    mask |= static_cast<uint64_t>(static_cast<uint8_t>(~refused)) << r;
  }
  for (; r < n; ++r) mask |= static_cast<uint64_t>(!RefusedSquared(products[r], alpha[r], kappa, theta)) << r;
  return mask;
}

__attribute__((target("avx512f"))) uint64_t StandingCosineWide(const float* products, const float* roots,
                                                               float query_root, float kept_share, uint64_t n) {
  const __m512 query = _mm512_set1_ps(query_root);
  const __m512 share = _mm512_set1_ps(kept_share);
  const __m512 lowest = _mm512_set1_ps(-kInfinity);
  const __m512 smallest = _mm512_set1_ps(kSmallestEstimatedDenominator);
  uint64_t mask = 0;
  uint64_t r = 0;
  for (; r + 16 <= n; r += 16) {
    const __m512 product = _mm512_loadu_ps(products + r);
    const __m512 denominator = _mm512_mul_ps(query, _mm512_loadu_ps(roots + r));
    const __mmask16 refused = _mm512_cmp_ps_mask(product, _mm512_mul_ps(share, denominator), _CMP_LT_OQ) &
                              _mm512_cmp_ps_mask(product, lowest, _CMP_GT_OQ) &
                              _mm512_cmp_ps_mask(denominator, smallest, _CMP_GE_OQ);
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(~refused)) << r;
  }
  for (; r < n; ++r) mask |= static_cast<uint64_t>(!RefusedCosine(products[r], roots[r], query_root, kept_share)) << r;
  return mask;
}

bool WideVectors() {
  static const bool wide = __builtin_cpu_supports("avx512f");
  return wide;
}

uint64_t StandingSquared(const float* products, const double* alpha, double kappa, double theta, uint64_t n) {
  if (WideVectors()) return StandingSquaredWide(products, alpha, kappa, theta, n);
  uint64_t mask = 0;
  for (uint64_t r = 0; r < n; ++r) mask |= static_cast<uint64_t>(!RefusedSquared(products[r], alpha[r], kappa, theta)) << r;
  return mask;
}

uint64_t StandingCosine(const float* products, const float* roots, float query_root, float refuse_above, uint64_t n) {
  const float kept_share = 1.0f - refuse_above - kCosineMargin;
  if (WideVectors()) return StandingCosineWide(products, roots, query_root, kept_share, n);
  uint64_t mask = 0;
  for (uint64_t r = 0; r < n; ++r) mask |= static_cast<uint64_t>(!RefusedCosine(products[r], roots[r], query_root, kept_share)) << r;
  return mask;
}

// What the scan derives once per row from its squared norm: squared Euclidean, alpha = (1 - 4g) nx
// (minus infinity, never refused, for an overflowed norm); cosine, the norm's root.
template <DistanceMetric metric>
struct RowTerms {
  std::vector<double> alpha;
  std::vector<float> roots;

  RowTerms(const float* norms, uint64_t n, double g) {
    if constexpr (metric == DistanceMetric::Cosine) {
      roots.resize(n);
      for (uint64_t r = 0; r < n; ++r) roots[r] = std::sqrt(norms[r]);
    } else {
      alpha.resize(n);
      for (uint64_t r = 0; r < n; ++r) {
        alpha[r] = std::isfinite(norms[r]) ? (1.0 - 4.0 * g) * norms[r] : -std::numeric_limits<double>::infinity();
      }
    }
  }
};

// One query's refusal threshold under the bar `kth` (the k-th smallest pairwise value offered).
template <DistanceMetric metric>
class Threshold {
 public:
  Threshold(uint64_t dim, double g, float query_norm)
      : bound_(dim), g_(g), query_norm_(query_norm), underflow_(16.0 * static_cast<double>(dim + 2) * 0x1p-149) {
    Update(std::numeric_limits<float>::infinity());
  }

  void Update(float kth) {
    if constexpr (metric == DistanceMetric::Cosine) {
      refuse_above_ = bound_.EstimatesRefusedAbove(kth);
    } else if (!std::isfinite(kth) || !std::isfinite(query_norm_)) {
      theta_ = std::numeric_limits<double>::infinity();
    } else {
      theta_ = static_cast<double>(kth) + underflow_ - (1.0 - 4.0 * g_) * query_norm_;
    }
  }

  uint64_t Standing(const float* products, const RowTerms<metric>& terms, uint64_t first, uint64_t n) const {
    if constexpr (metric == DistanceMetric::Cosine) {
      return StandingCosine(products, terms.roots.data() + first, std::sqrt(query_norm_), refuse_above_, n);
    } else {
      return StandingSquared(products, terms.alpha.data() + first, 2.0 * (1.0 - g_), theta_, n);
    }
  }

 private:
  EstimateBound<metric> bound_;
  double g_;
  float query_norm_;
  double underflow_;
  float refuse_above_ = std::numeric_limits<float>::infinity();
  double theta_ = std::numeric_limits<double>::infinity();
};

}  // namespace

bool ProductsBound(uint64_t dim) { return std::isfinite(EstimateRelativeError(dim)) && dim != 0; }

template <DistanceMetric metric>
void ScanByProducts(const float* rows, const float* row_norms, uint64_t n_rows, const Array2D<float>& queries,
                    uint64_t n_queries, uint32_t k, const std::function<bool(uint64_t row)>& stands,
                    const std::function<void(uint64_t query, uint64_t row, float value)>& offer,
                    const std::function<void(uint64_t query)>& done) {
  static_assert(metric == DistanceMetric::Cosine || metric == DistanceMetric::SquaredEuclidean);
  const uint64_t dim = queries.cols;
  const double g = EstimateRelativeError(dim);
  std::vector<float> summed_norms;
  if (row_norms == nullptr) {
    summed_norms.resize(n_rows);
    ParallelFor((n_rows + kNormRows - 1) / kNormRows, [&](uint64_t task) {
      const uint64_t first = task * kNormRows;
      SquaredRowNorms(rows + first * dim, std::min(kNormRows, n_rows - first), dim, summed_norms.data() + first);
    });
    row_norms = summed_norms.data();
  }
  const RowTerms<metric> terms(row_norms, n_rows, g);
  std::vector<float> query_norms(n_queries);
  SquaredRowNorms(queries.data.data(), n_queries, dim, query_norms.data());

  const uint64_t team = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
  const uint64_t per_block =
      std::clamp((n_queries + team - 1) / team, kFewestBlockQueries, kMostBlockQueries);
  const uint64_t n_blocks = (n_queries + per_block - 1) / per_block;
  ParallelFor(n_blocks, [&](uint64_t block) {
    const uint64_t first_query = block * per_block;
    const uint64_t block_queries = std::min(per_block, n_queries - first_query);
    const arma::Mat<float> query_columns(const_cast<float*>(queries.row(first_query)), dim, block_queries, false,
                                         true);
    std::vector<KthSmallest> kths(block_queries, KthSmallest(k));
    std::vector<Threshold<metric>> thresholds;
    thresholds.reserve(block_queries);
    for (uint64_t l = 0; l < block_queries; ++l) thresholds.emplace_back(dim, g, query_norms[first_query + l]);
    arma::Mat<float> products;
    for (uint64_t first_row = 0; first_row < n_rows; first_row += kRowBlock) {
      const uint64_t n = std::min(kRowBlock, n_rows - first_row);
      const arma::Mat<float> row_columns(const_cast<float*>(rows + first_row * dim), dim, n, false, true);
      products = row_columns.t() * query_columns;  // one column of n products per query
      for (uint64_t l = 0; l < block_queries; ++l) {
        const uint64_t query = first_query + l;
        const Span<const float> query_row{queries.row(query), dim};
        const float* column = products.colptr(l);
        for (uint64_t at = 0; at < n; at += kMaskRows) {
          uint64_t mask = thresholds[l].Standing(column + at, terms, first_row + at, std::min(kMaskRows, n - at));
          for (; mask != 0; mask &= mask - 1) {
            const uint64_t row = first_row + at + static_cast<uint64_t>(__builtin_ctzll(mask));
            if (!stands(row)) continue;
            const float value = utils::ComputeDistance<metric>(query_row, {rows + row * dim, dim});
            const float before = kths[l].Value();
            kths[l].Offer(value);
            offer(query, row, value);
            if (kths[l].Value() != before) thresholds[l].Update(kths[l].Value());
          }
        }
      }
    }
    for (uint64_t l = 0; l < block_queries; ++l) done(first_query + l);
  });
}

template void ScanByProducts<DistanceMetric::Cosine>(const float*, const float*, uint64_t, const Array2D<float>&,
                                                     uint64_t, uint32_t, const std::function<bool(uint64_t)>&,
                                                     const std::function<void(uint64_t, uint64_t, float)>&,
                                                     const std::function<void(uint64_t)>&);
template void ScanByProducts<DistanceMetric::SquaredEuclidean>(const float*, const float*, uint64_t,
                                                               const Array2D<float>&, uint64_t, uint32_t,
                                                               const std::function<bool(uint64_t)>&,
                                                               const std::function<void(uint64_t, uint64_t, float)>&,
                                                               const std::function<void(uint64_t)>&);

}  // namespace ombrix::internal::cpu::ranking
