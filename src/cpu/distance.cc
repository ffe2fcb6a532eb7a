#include "cpu/distance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// OpenBLAS (its pthreads build) sizes its own thread team process-wide.
extern "C" void openblas_set_num_threads(int num_threads);

namespace ombrix::internal::cpu::utils {

namespace {

// Every matrix product of this layer runs inside a ParallelFor body, one per thread of the team:
// OpenBLAS works on the calling thread, so that its threads never add to the team's.
[[maybe_unused]] const bool kBlasOnCallingThread = (openblas_set_num_threads(1), true);

// Column j of b' a turned into the squared distances of column j of a to every column of b,
// (-2 dot + |b|^2) + |a|^2 element by element, four elements per instruction.
inline void FinishSquaredColumn(float* column, arma::uword n, const float* norms_b, float norm_a) {
  using Four = float __attribute__((vector_size(4 * sizeof(float))));
  const Four add_a = {norm_a, norm_a, norm_a, norm_a};
  arma::uword i = 0;
  for (; i + 4 <= n; i += 4) {
    Four dot, norm_b;
    std::memcpy(&dot, column + i, sizeof dot);
    std::memcpy(&norm_b, norms_b + i, sizeof norm_b);
    const Four distance = (-2.0f * dot + norm_b) + add_a;
    std::memcpy(column + i, &distance, sizeof distance);
  }
  for (; i < n; ++i) column[i] = (-2.0f * column[i] + norms_b[i]) + norm_a;
}

// The distance of a cosine pair from its three sums, as ComputeDistance finishes it.
float CosineFromSums(float dot, float norm_a, float norm_b) {
  const float denominator = std::sqrt(norm_a) * std::sqrt(norm_b);
  if (denominator == 0.0f) return 1.0f;
  return 1.0f - dot / denominator;
}

}  // namespace

template <DistanceMetric metric>
float ComputeDistance(Span<const float> a, Span<const float> b) {
  if constexpr (metric == DistanceMetric::Cosine) {
    float dot = 0.0f;
    float norm_a = 0.0f;
    float norm_b = 0.0f;
    for (uint64_t i = 0; i < a.size; ++i) {
      dot += a[i] * b[i];
      norm_a += a[i] * a[i];
      norm_b += b[i] * b[i];
    }
    return CosineFromSums(dot, norm_a, norm_b);
  } else {
    float sum = 0.0f;
    for (uint64_t i = 0; i < a.size; ++i) {
      const float diff = a[i] - b[i];
      sum += diff * diff;
    }
    if constexpr (metric == DistanceMetric::Euclidean) return std::sqrt(std::max(sum, 0.0f));
    return sum;
  }
}

template <DistanceMetric metric>
void ComputeDistances(Span<const float> a, const float* const* rows, uint64_t n, float* out) {
  constexpr uint64_t kAtOnce = 4;
  uint64_t i = 0;
  for (; i + kAtOnce <= n; i += kAtOnce) {
    const float* b[kAtOnce] = {rows[i], rows[i + 1], rows[i + 2], rows[i + 3]};
    float sums[kAtOnce] = {};
    if constexpr (metric == DistanceMetric::Cosine) {
      float norm_a = 0.0f;
      float norms_b[kAtOnce] = {};
      for (uint64_t d = 0; d < a.size; ++d) {
        norm_a += a[d] * a[d];
        for (uint64_t r = 0; r < kAtOnce; ++r) {
          sums[r] += a[d] * b[r][d];
          norms_b[r] += b[r][d] * b[r][d];
        }
      }
      for (uint64_t r = 0; r < kAtOnce; ++r) out[i + r] = CosineFromSums(sums[r], norm_a, norms_b[r]);
    } else {
      for (uint64_t d = 0; d < a.size; ++d) {
        for (uint64_t r = 0; r < kAtOnce; ++r) {
          const float diff = a[d] - b[r][d];
          sums[r] += diff * diff;
        }
      }
      for (uint64_t r = 0; r < kAtOnce; ++r) {
        if constexpr (metric == DistanceMetric::Euclidean) {
          out[i + r] = std::sqrt(std::max(sums[r], 0.0f));
        } else {
          out[i + r] = sums[r];
        }
      }
    }
  }
  for (; i < n; ++i) out[i] = ComputeDistance<metric>(a, {rows[i], a.size});
}

namespace {

constexpr arma::uword kParts = 8;
// The eight parts of a squared norm, lane l summing rows l, l + 8, l + 16, ...
using Parts = float __attribute__((vector_size(kParts * sizeof(float))));

// The squared norm of one column from its parts (added pairwise) and its leftover rows.
inline __attribute__((always_inline)) float FinishNorm(const Parts& p, const float* column, arma::uword from, arma::uword rows) {
  float sum = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
  for (arma::uword r = from; r < rows; ++r) sum += column[r] * column[r];
  return sum;
}

inline __attribute__((always_inline)) void AddSquares(Parts& parts, const float* from) {
  Parts x;
  std::memcpy(&x, from, sizeof x);
  parts += x * x;
}

}  // namespace

namespace {

// Each norm is summed in eight interleaved parts; four columns are summed side by side, as one
// column's additions wait on each other and several columns' do not. Cloned for the wider
// vector units, where the parts stay in registers (no contraction: each clone rounds alike).
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void SumSquaredNorms(
    const float* data, arma::uword rows, arma::uword cols, float* norms) {
  const arma::uword whole = rows / kParts * kParts;
  arma::uword j = 0;
  for (; j + 4 <= cols; j += 4) {
    const float* a = data + j * rows;
    const float* b = a + rows;
    const float* c = b + rows;
    const float* d = c + rows;
    Parts pa = {}, pb = {}, pc = {}, pd = {};
    for (arma::uword i = 0; i < whole; i += kParts) {
      AddSquares(pa, a + i);
      AddSquares(pb, b + i);
      AddSquares(pc, c + i);
      AddSquares(pd, d + i);
    }
    norms[j] = FinishNorm(pa, a, whole, rows);
    norms[j + 1] = FinishNorm(pb, b, whole, rows);
    norms[j + 2] = FinishNorm(pc, c, whole, rows);
    norms[j + 3] = FinishNorm(pd, d, whole, rows);
  }
  for (; j < cols; ++j) {
    const float* a = data + j * rows;
    Parts pa = {};
    for (arma::uword i = 0; i < whole; i += kParts) AddSquares(pa, a + i);
    norms[j] = FinishNorm(pa, a, whole, rows);
  }
}

}  // namespace

arma::Row<float> SquaredColumnNorms(const arma::Mat<float>& m) {
  arma::Row<float> norms(m.n_cols);
  if (m.n_cols != 0) SumSquaredNorms(m.memptr(), m.n_rows, m.n_cols, norms.memptr());
  return norms;
}

arma::Mat<float> NormaliseColumns(const arma::Mat<float>& m) {
  arma::Mat<float> out = m;
  const arma::Row<float> norms = arma::sqrt(SquaredColumnNorms(m));
  for (arma::uword j = 0; j < out.n_cols; ++j) {
    if (norms[j] != 0.0f) out.col(j) /= norms[j];
  }
  return out;
}

template <DistanceMetric metric>
arma::Mat<float> ComputeDistanceArma(const arma::Mat<float>& a, const arma::Mat<float>& b) {
  if constexpr (metric == DistanceMetric::Cosine) {
    return ComputeDistanceArmaPrepared<metric>(a, NormaliseColumns(b), nullptr);
  } else {
    return ComputeDistanceArmaPrepared<metric>(a, b, SquaredColumnNorms(b).memptr());
  }
}

namespace {

// The products of every column of a with every column of b, one row per column of a: a' b, the
// many points as the long side of the product. Of the two orientations, this is the one whose
// single-thread OpenBLAS product keeps its full rate whatever shapes the process multiplied
// before (b' a runs at a third of it in a process whose first product had few rows).
arma::Mat<float> ProductsByPoint(const arma::Mat<float>& a, const arma::Mat<float>& b) { return a.t() * b; }

// ProductsByPoint(a, b) transposed: one row per column of b. A product without elements is made in
// its shape (Armadillo's transpose would read the first element of one that has none).
arma::Mat<float> ProductsByCentre(const arma::Mat<float>& a, const arma::Mat<float>& b) {
  arma::Mat<float> products = ProductsByPoint(a, b);
  if (products.is_empty()) return arma::Mat<float>(products.n_cols, products.n_rows);
  return products.t();
}

}  // namespace

template <DistanceMetric metric>
arma::Mat<float> ComputeDistanceArmaPrepared(const arma::Mat<float>& a, const arma::Mat<float>& b_form,
                                             const float* b_norms) {
  if constexpr (metric == DistanceMetric::Cosine) {
    arma::Mat<float> d = ProductsByCentre(NormaliseColumns(a), b_form);
    d.transform([](float g) { return 1.0f - g; });
    return d;
  } else {
    const arma::Row<float> norms_a = SquaredColumnNorms(a);
    arma::Mat<float> d = ProductsByCentre(a, b_form);
    if (d.is_empty()) return d;  // no storage to address column by column
    for (arma::uword j = 0; j < d.n_cols; ++j) FinishSquaredColumn(d.colptr(j), d.n_rows, b_norms, norms_a[j]);
    if constexpr (metric == DistanceMetric::Euclidean) {
      d.transform([](float squared) { return std::sqrt(std::max(squared, 0.0f)); });
    }
    return d;
  }
}

namespace {

// Points side by side in the nearest-centre scan: two groups of eight, sixteen floats, a cache line
// of each column of products.
using PointLanes = float __attribute__((vector_size(8 * sizeof(float))));
using LaneMask = int32_t __attribute__((vector_size(8 * sizeof(int32_t))));
constexpr uint64_t kPointLanes = 8;
constexpr uint64_t kPointsAtOnce = 2 * kPointLanes;

// Filled through a reference rather than returned: a vector return value of a function compiled
// without AVX would change the calling convention (clang refuses it).
inline __attribute__((always_inline)) void LoadLanes(const float* from, PointLanes& lanes) {
  std::memcpy(&lanes, from, sizeof lanes);
}

// Moves the best distances and their centres of eight points to `distance` and centre `here` where
// `distance` is strictly smaller (never where it is a NaN).
inline __attribute__((always_inline)) void KeepSmaller(const PointLanes& distance, const LaneMask& here,
                                                       PointLanes& best, LaneMask& best_at) {
  const LaneMask smaller = distance < best;
  best = reinterpret_cast<PointLanes>((reinterpret_cast<LaneMask>(best) & ~smaller) |
                                      (reinterpret_cast<LaneMask>(distance) & smaller));
  best_at = (best_at & ~smaller) | (here & smaller);
}

// nearest[j * stride] = for point j, the first centre c of the smallest (scale * products[j + c *
// points] + centre_terms[c]) + point_terms[j], scanning the centres in order and moving only to a
// strictly smaller distance, as NearestIndex does (a NaN is never chosen unless at 0). products
// holds one column of `points` floats per centre (ProductsByPoint); the points are scanned sixteen
// at a time, their best distances kept in registers. Cloned for the wider vector units (no
// contraction: each clone rounds alike).
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void ScanNearest(
    const float* products, uint64_t points, uint64_t centres, float scale, const float* centre_terms,
    const float* point_terms, unsigned int* nearest, uint64_t stride) {
  uint64_t j = 0;
  for (; j + kPointsAtOnce <= points; j += kPointsAtOnce) {
    PointLanes low_terms, high_terms, low, high;
    LoadLanes(point_terms + j, low_terms);
    LoadLanes(point_terms + j + kPointLanes, high_terms);
    LoadLanes(products + j, low);
    LoadLanes(products + j + kPointLanes, high);
    low = (scale * low + centre_terms[0]) + low_terms;
    high = (scale * high + centre_terms[0]) + high_terms;
    LaneMask low_at = {};
    LaneMask high_at = {};
    for (uint64_t c = 1; c < centres; ++c) {
      const float* column = products + c * points + j;
      const LaneMask here = LaneMask{} + static_cast<int32_t>(c);
      PointLanes low_column, high_column;
      LoadLanes(column, low_column);
      LoadLanes(column + kPointLanes, high_column);
      KeepSmaller((scale * low_column + centre_terms[c]) + low_terms, here, low, low_at);
      KeepSmaller((scale * high_column + centre_terms[c]) + high_terms, here, high, high_at);
    }
    for (uint64_t l = 0; l < kPointLanes; ++l) {
      nearest[(j + l) * stride] = static_cast<unsigned int>(low_at[l]);
      nearest[(j + kPointLanes + l) * stride] = static_cast<unsigned int>(high_at[l]);
    }
  }
  for (; j < points; ++j) {
    float best = (scale * products[j] + centre_terms[0]) + point_terms[j];
    uint64_t best_at = 0;
    for (uint64_t c = 1; c < centres; ++c) {
      const float distance = (scale * products[c * points + j] + centre_terms[c]) + point_terms[j];
      if (distance < best) {
        best = distance;
        best_at = c;
      }
    }
    nearest[j * stride] = static_cast<unsigned int>(best_at);
  }
}

// ScanNearest over ProductsByPoint(a, b) with the given terms (0 for those not given: a distance of
// scale times the product alone). 0 everywhere when b or a has no column.
void NearestOfProducts(const arma::Mat<float>& a, const arma::Mat<float>& b, float scale, const float* centre_terms,
                       const float* point_terms, unsigned int* nearest, uint64_t stride) {
  if (b.n_cols == 0 || a.n_cols == 0) {
    for (arma::uword j = 0; j < a.n_cols; ++j) nearest[j * stride] = 0;
    return;
  }
  const arma::Mat<float> products = ProductsByPoint(a, b);
  std::vector<float> zeros;
  if (centre_terms == nullptr || point_terms == nullptr) zeros.assign(std::max(a.n_cols, b.n_cols), 0.0f);
  ScanNearest(products.memptr(), a.n_cols, b.n_cols, scale, centre_terms != nullptr ? centre_terms : zeros.data(),
              point_terms != nullptr ? point_terms : zeros.data(), nearest, stride);
}

}  // namespace

void NearestBySquaredDistance(const arma::Mat<float>& a, const float* norms_a, const arma::Mat<float>& b,
                              const float* norms_b, unsigned int* nearest, uint64_t stride) {
  // (-2 dot + |b|^2) + |a|^2, as FinishSquaredColumn rounds it.
  NearestOfProducts(a, b, -2.0f, norms_b, norms_a, nearest, stride);
}

void NearestByCosineDistance(const arma::Mat<float>& unit_a, const arma::Mat<float>& unit_b, unsigned int* nearest,
                             uint64_t stride) {
  // (-dot + 1) + 0: 1 - dot, the cosine distance, to the bit (but for the sign of a zero).
  const std::vector<float> ones(unit_b.n_cols, 1.0f);
  NearestOfProducts(unit_a, unit_b, -1.0f, ones.data(), nullptr, nearest, stride);
}

void NearestByLargestProduct(const arma::Mat<float>& a, const arma::Mat<float>& unit_b, unsigned int* nearest,
                             uint64_t stride) {
  NearestOfProducts(a, unit_b, -1.0f, nullptr, nullptr, nearest, stride);
}

#define OMBRIX_INSTANTIATE_DISTANCES(metric)                                                       \
  template float ComputeDistance<metric>(Span<const float>, Span<const float>);                    \
  template void ComputeDistances<metric>(Span<const float>, const float* const*, uint64_t, float*);   \
  template arma::Mat<float> ComputeDistanceArma<metric>(const arma::Mat<float>&, const arma::Mat<float>&); \
  template arma::Mat<float> ComputeDistanceArmaPrepared<metric>(const arma::Mat<float>&, const arma::Mat<float>&, \
                                                                const float*);
OMBRIX_INSTANTIATE_DISTANCES(DistanceMetric::Cosine)
OMBRIX_INSTANTIATE_DISTANCES(DistanceMetric::Euclidean)
OMBRIX_INSTANTIATE_DISTANCES(DistanceMetric::SquaredEuclidean)
#undef OMBRIX_INSTANTIATE_DISTANCES

}  // namespace ombrix::internal::cpu::utils
