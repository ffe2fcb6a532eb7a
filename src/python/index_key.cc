#include "python/index_key.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace ombrix::python {

namespace {

constexpr size_t kKeySize = 32;

void RequireElementCount(size_t count) {
  if (count != kKeySize) throw std::invalid_argument("index_key must be exactly 32 elements");
}

std::array<uint8_t, 32> FromList(const py::list& list) {
  RequireElementCount(list.size());
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < kKeySize; ++i) key[i] = py::cast<uint8_t>(list[i]);
  return key;
}

}  // namespace

std::array<uint8_t, 32> IndexKeyFromPython(const py::handle& key) {
  if (PyBytes_Check(key.ptr())) {
    std::string bytes = py::reinterpret_borrow<py::bytes>(key);
    if (bytes.size() != kKeySize) throw std::invalid_argument("index_key must be exactly 32 bytes");
    std::array<uint8_t, 32> result;
    std::memcpy(result.data(), bytes.data(), kKeySize);
    return result;
  }
  if (PyList_Check(key.ptr())) return FromList(py::reinterpret_borrow<py::list>(key));
  if (PyTuple_Check(key.ptr())) return FromList(py::list(py::reinterpret_borrow<py::object>(key)));
  if (py::hasattr(key, "__getitem__") && py::hasattr(key, "__len__")) {
    RequireElementCount(py::len(key));
    py::object get_item = key.attr("__getitem__");
    std::array<uint8_t, 32> result;
    for (size_t i = 0; i < kKeySize; ++i) result[i] = py::cast<uint8_t>(get_item(py::int_(i)));
    return result;
  }
  throw std::invalid_argument("index_key must be bytes, list, tuple, or array-like object with 32 elements");
}

}  // namespace ombrix::python
