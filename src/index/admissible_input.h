// What an index takes before anything is stored: vectors whose distances float32 can compute, and
// product-quantization shapes that training can learn in reasonable time. The write, query,
// creation and training roads share these judgements, so that one input is refused alike on each.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/index_config.h"
#include "core/types.h"

namespace ombrix::internal {

// The most bits per product-quantization code: 2^8 centroids per codebook, which train on the
// 10,000 vectors a training needs at least within seconds; each further bit doubles the codebook
// and more than doubles the training time.
inline constexpr uint64_t kMaxPqBits = 8;

// How a message goes on after naming a row that holds a value float32 cannot hold: a Python float
// beyond float32's range (1e39) turns into an infinity when it is converted.
inline constexpr const char* kNotFiniteInFloat32 =
    " holds a value that is not finite in float32 (NaN, an infinity, or a magnitude above 3.4e38).";

// The largest squared Euclidean norm of an admissible vector of `dimension` values:
// FLT_MAX / (8 x dimension). Every value v of such a vector has v^2 at most that, so a centroid
// (a mean of admissible vectors) and a product-quantization reconstruction (each value a mean of
// stored values) have squared norms of at most FLT_MAX / 8, and every distance, dot product and
// norm computed between two of these stays at most FLT_MAX / 2 (|a - b|^2 <= 2 |a|^2 + 2 |b|^2),
// with room for float32 rounding.
double MaxSquaredNorm(uint64_t dimension);

// Why a row of `vectors` cannot be stored or searched: the first that holds NaN or an infinity, or
// whose squared norm is above MaxSquaredNorm(vectors.cols), as "<row_name> <r> ..." naming the row
// r (never its values). Nothing when every row is admissible.
std::optional<std::string> InadmissibleRow(const Array2D<float>& vectors, const std::string& row_name);

// Why an IVF-PQ configuration cannot be trained on vectors of `dimension` values: pq_dim 0 or not
// dividing the dimension (judged only when `dimension` is not 0, i.e. known), pq_bits outside
// [1, kMaxPqBits]. Nothing for a configuration that can, and for the other index kinds.
std::optional<std::string> ProductQuantizationProblem(const IndexConfig& config, uint64_t dimension);

}  // namespace ombrix::internal
