// Conversions of Python input into the row-major float matrices that the native upsert and query
// take, shared by their bindings. Every conversion refuses input that it would otherwise read past
// the end of, before anything is read: rows of unequal length, and arrays that hold fewer values
// than their shape names.
//
// Thread-safety: `NumpyToArray2D` must be called with the interpreter lock held; the others touch
// no Python object.
#pragma once

#include <vector>

#include <pybind11/numpy.h>

#include "core/types.h"

namespace ombrix::python {

// One matrix row per input row, each as long as the first. A row of another length is refused with
// std::invalid_argument naming the row.
Array2D<float> NestedListToArray2D(const std::vector<std::vector<float>>& rows);

// The logical rows of a 1-D or 2-D array of 32-bit floats (element [r][c] to offset r x cols + c,
// whatever the array's strides); a 1-D array is one row only when `allow_1d` is set. The caller
// guarantees the element type. Other shapes are refused with std::runtime_error.
Array2D<float> NumpyToArray2D(const pybind11::array& array, bool allow_1d);

// Refuses a matrix holding NaN or an infinity with std::invalid_argument naming the first such
// row (never its values).
void RequireFiniteValues(const Array2D<float>& matrix);

}  // namespace ombrix::python
