/*
 * Judges input before it is stored or searched: every value of a row must be finite and the row's
 * squared norm must stay within a bound that shrinks with dimension, and an IVF-PQ configuration
 * must have a usable pq_dim and pq_bits; each judgement returns a message naming the problem, or
 * nothing.
 */
#include "index/admissible_input.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace ombrix::internal {

namespace {

// A bound in the short form messages show, e.g. "1.11e+35".
std::string Shown(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

}  // namespace

double MaxSquaredNorm(uint64_t dimension) {
  // Dimension 128 gives 3.4e38 / 1024, about 3.3e35.
  return static_cast<double>(std::numeric_limits<float>::max()) / (8.0 * static_cast<double>(dimension));
}

std::optional<std::string> InadmissibleRow(const Array2D<float>& vectors, const std::string& row_name) {
  // With no columns there is nothing to measure, and MaxSquaredNorm would otherwise divide by
  // zero.
  if (vectors.cols == 0) return std::nullopt;
  const double bound = MaxSquaredNorm(vectors.cols);
  for (uint64_t r = 0; r < vectors.rows; ++r) {
    const float* row = vectors.row(r);
    double squared_norm = 0.0;  // no float32 value squared overflows a double
    for (uint64_t c = 0; c < vectors.cols; ++c) {
      // The first non-finite value ends the scan, so rows after it are not examined.
      if (!std::isfinite(row[c])) {
        return row_name + " " + std::to_string(r) + kNotFiniteInFloat32;
      }
      squared_norm += static_cast<double>(row[c]) * row[c];
    }
    if (squared_norm > bound) {
      return row_name + " " + std::to_string(r) +
             " is too large for float32 distances: a vector of dimension " + std::to_string(vectors.cols) +
             " may have a squared norm of at most " + Shown(bound) + " (3.4e38 / (8 x dimension)).";
    }
  }
  return std::nullopt;
}

std::optional<std::string> ProductQuantizationProblem(const IndexConfig& config, uint64_t dimension) {
  if (config.index_type != IndexType::IVFPQ) return std::nullopt;
  if (config.pq_dim() == 0) return "pq_dim must be at least 1.";
  // A dimension of 0 means it is not known yet, so divisibility is left to be judged once a
  // dimension is learnt.
  if (dimension != 0 && dimension % config.pq_dim() != 0) {
    return "pq_dim (" + std::to_string(config.pq_dim()) + ") must divide the vector dimension (" +
           std::to_string(dimension) + ").";
  }
  if (config.pq_bits() < 1 || config.pq_bits() > kMaxPqBits) {
    return "pq_bits must be between 1 and " + std::to_string(kMaxPqBits) + " (got " +
           std::to_string(config.pq_bits()) + "): each codebook holds 2^pq_bits centroids, and larger ones take " +
           "too long to train.";
  }
  return std::nullopt;
}

}  // namespace ombrix::internal
