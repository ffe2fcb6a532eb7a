// Armadillo matrices over row-major float storage, without copying: the rows of the storage
// become the columns of the view. A view must not outlive its storage and must not be resized.
#pragma once

#include <armadillo>
#include <cstdint>

#include "core/types.h"

namespace ombrix::internal::cpu {

// `n_columns` vectors of `column_length` floats stored one after another at `data`.
inline arma::Mat<float> ViewColumns(const float* data, uint64_t column_length, uint64_t n_columns) {
  if (column_length == 0 || n_columns == 0) return arma::Mat<float>(column_length, n_columns);
  return arma::Mat<float>(const_cast<float*>(data), column_length, n_columns, /*copy_aux_mem=*/false,
                          /*strict=*/true);
}

// The rows of `m` as columns.
inline arma::Mat<float> ViewColumns(const Array2D<float>& m) {
  return ViewColumns(m.data.data(), m.cols, m.rows);
}

}  // namespace ombrix::internal::cpu
