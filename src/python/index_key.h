// Conversion of the Python object given as an index key into the 32 key bytes: bytes, a list or
// tuple of 32 integers, or any array-like object of 32 elements (bytearray, numpy array, ...).
//
// Thread-safety: call with the interpreter lock held.
#pragma once

#include <array>
#include <cstdint>

#include <pybind11/pybind11.h>

namespace ombrix::python {

// Throws std::invalid_argument for a wrong length, a str or an object of no accepted kind,
// std::runtime_error naming the element's position and type for an element that is not an integer
// in 0 to 255, and passes on a Python error raised by the object's own `__len__` or `__getitem__`.
std::array<uint8_t, 32> IndexKeyFromPython(const pybind11::handle& key);

}  // namespace ombrix::python
