/*
 * Turns Python input into row-major float matrices. Nested lists are checked for equal row lengths
 * and then copied row by row. NumPy buffers are read through their byte strides, with a single
 * block copy when they are already contiguous. A separate pass refuses non-finite values.
 */
#include "python/array_conversion.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "index/admissible_input.h"

namespace py = pybind11;

namespace ombrix::python {

Array2D<float> NestedListToArray2D(const std::vector<std::vector<float>>& rows) {
  if (rows.empty()) return Array2D<float>();
  const uint64_t cols = rows.front().size();
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].size() != cols) {
      throw std::invalid_argument("Row " + std::to_string(r) + " has " + std::to_string(rows[r].size()) +
                                  " values; every row must have as many as the first (" + std::to_string(cols) +
                                  ").");
    }
  }
  // The product is checked by division, so rows times cols cannot wrap before the matrix is sized;
  // a zero width skips the check, since any number of rows then holds no values.
  if (cols != 0 && rows.size() > std::vector<float>().max_size() / cols) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  Array2D<float> matrix(rows.size(), cols);
  for (size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), matrix.row(r));
  return matrix;
}

Array2D<float> NumpyToArray2D(const py::array& array, bool allow_1d) {
  const py::buffer_info info = array.request();
  uint64_t rows = 0;
  uint64_t cols = 0;
  py::ssize_t row_stride = 0;
  py::ssize_t col_stride = 0;
  if (info.ndim == 2) {
    rows = info.shape[0];
    cols = info.shape[1];
    row_stride = info.strides[0];
    col_stride = info.strides[1];
  } else if (info.ndim == 1 && allow_1d) {
    rows = 1;
    cols = info.shape[0];
    col_stride = info.strides[0];
  } else {
    throw std::runtime_error(std::string("Expected a 2D array") +
                             (allow_1d ? " or a 1D array if allowed." : "."));
  }
  // The shape's product must equal the buffer's element count: a (3, 4) shape needs a size of 12.
  if (info.ptr == nullptr || static_cast<uint64_t>(info.size) != rows * cols) {
    throw std::runtime_error("Buffer size mismatch or null pointer.");
  }
  Array2D<float> matrix(rows, cols);
  // With zero rows or zero width there is nothing to copy.
  if (matrix.data.empty()) return matrix;
  const char* base = static_cast<const char*>(info.ptr);
  const auto width = static_cast<py::ssize_t>(sizeof(float));
  // In contiguous C order each value sits one float after the last and each row cols floats after
  // the previous one, so a single memcpy suffices; a (2, 3) array needs strides (12, 4). A single
  // row needs no row-stride check.
  if (col_stride == width && (rows <= 1 || row_stride == static_cast<py::ssize_t>(cols) * width)) {
    std::memcpy(matrix.data.data(), base, matrix.data.size() * sizeof(float));
    return matrix;
  }
  for (uint64_t r = 0; r < rows; ++r) {
    const char* row = base + static_cast<py::ssize_t>(r) * row_stride;
    float* out = matrix.row(r);
    for (uint64_t c = 0; c < cols; ++c) {
      // Strides are in bytes and may be negative or wider than a float, so each value is copied
      // from its computed address, and memcpy avoids unaligned float reads.
      std::memcpy(out + c, row + static_cast<py::ssize_t>(c) * col_stride, sizeof(float));
    }
  }
  return matrix;
}

void RequireFiniteValues(const Array2D<float>& matrix) {
  // Over the values, not the rows: a matrix of zero width may name billions of empty rows.
  for (size_t i = 0; i < matrix.data.size(); ++i) {
    if (!std::isfinite(matrix.data[i])) {
      // The row is the flat index divided by the width: index 7 in a matrix 3 values wide is in
      // row 2.
      throw std::invalid_argument("Vector at row " + std::to_string(i / matrix.cols) + internal::kNotFiniteInFloat32);
    }
  }
}

}  // namespace ombrix::python
