/*
 * Turns the Python object given as an index key into 32 bytes. Bytes are length-checked and copied
 * whole, and a str is refused outright. A list or tuple, or any other object with `__getitem__`
 * and `__len__` (bytearray, numpy arrays), must have exactly 32 elements, each converted by
 * KeyByte. Nothing is returned partly filled: the first bad length or element throws.
 */
#include "python/index_key.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace ombrix::python {

namespace {

constexpr size_t kKeySize = 32;

// One key byte: an integer from 0 to 255 (a float or any other object is refused in those words,
// with the same kind of error as the binding library's cast error).
uint8_t KeyByte(const py::handle& element, size_t i) {
  // Floats are refused without trying `__index__`; anything else with `__index__` (int, bool,
  // numpy integer) passes when its value is 0 to 255.
  if (!PyFloat_Check(element.ptr())) {
    const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(element.ptr()));
    if (number) {
      const long value = PyLong_AsLong(number.ptr());
      if (value >= 0 && value <= 255) return static_cast<uint8_t>(value);
    }
    // Clears the error of a failed `__index__`, or of PyLong_AsLong overflowing (2**70 gives -1),
    // so only the runtime_error below reaches the caller.
    PyErr_Clear();
  }
  // 300 is worded as an integer out of range; 1.5 is named by its type, "a float".
  const std::string found = PyLong_Check(element.ptr()) ? std::string("an integer out of that range")
                                                        : std::string("a ") + Py_TYPE(element.ptr())->tp_name;
  throw std::runtime_error("index_key element " + std::to_string(i) + " must be an integer from 0 to 255, not " +
                           found + ".");
}

void RequireElementCount(size_t count) {
  if (count != kKeySize) throw std::invalid_argument("index_key must be exactly 32 elements");
}

std::array<uint8_t, 32> FromList(const py::list& list) {
  RequireElementCount(list.size());
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < kKeySize; ++i) key[i] = KeyByte(list[i], i);
  return key;
}

}  // namespace

std::array<uint8_t, 32> IndexKeyFromPython(const py::handle& key) {
  if (PyBytes_Check(key.ptr())) {
    // A bytearray fails this check and is read element by element further down.
    std::string bytes = py::reinterpret_borrow<py::bytes>(key);
    if (bytes.size() != kKeySize) throw std::invalid_argument("index_key must be exactly 32 bytes");
    std::array<uint8_t, 32> result;
    std::memcpy(result.data(), bytes.data(), kKeySize);
    return result;
  }
  // A text is no key, whatever its length: its characters are not bytes.
  if (PyUnicode_Check(key.ptr())) {
    throw std::invalid_argument("index_key must be 32 bytes (bytes or bytearray), got str.");
  }
  if (PyList_Check(key.ptr())) return FromList(py::reinterpret_borrow<py::list>(key));
  if (PyTuple_Check(key.ptr())) return FromList(py::list(py::reinterpret_borrow<py::object>(key)));
  if (py::hasattr(key, "__getitem__") && py::hasattr(key, "__len__")) {
    RequireElementCount(py::len(key));
    py::object get_item = key.attr("__getitem__");
    std::array<uint8_t, 32> result;
    for (size_t i = 0; i < kKeySize; ++i) result[i] = KeyByte(get_item(py::int_(i)), i);
    return result;
  }
  throw std::invalid_argument("index_key must be bytes, list, tuple, or array-like object with 32 elements");
}

}  // namespace ombrix::python
