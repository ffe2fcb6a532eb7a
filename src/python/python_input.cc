/*
 * Turns Python inputs into native values: a non-text, non-dict iterable into a tuple snapshot, a
 * row of numbers into floats, a str or bytes into UTF-8 text, and an `__index__` object into an
 * int. FloatRow tries the NumPy path first and otherwise reads a snapshot element by element. When
 * an element or text conversion fails, an interruption escapes unchanged, and any other Python
 * error is cleared and replaced by a message naming `what`.
 */
#include "python/python_input.h"

#include <cstring>
#include <stdexcept>

#include <pybind11/numpy.h>

namespace py = pybind11;

namespace ombrix::python {

namespace {

std::string TypeName(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Throws the pending Python error when it is an interruption; otherwise clears it.
void PassInterruption() {
  // Constructing the error fetches and clears the pending Python error; when it is not rethrown it
  // is dropped with `error`, so the caller's own exception is the only one raised.
  py::error_already_set error;
  if (IsInterruption(error)) throw error;
}

bool IsText(py::handle value) {
  return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr());
}

// A 1-D array of a numeric kind, copied through NumPy's own cast.
bool NumericRow(py::handle value, const std::string& what, std::vector<float>& row) {
  if (!py::isinstance<py::array>(value)) return false;
  const auto array = py::reinterpret_borrow<py::array>(value);
  const char kind = array.dtype().kind();
  // Kind 'b' is bool; complex, object and other kinds return false, so FloatRow either refuses
  // their shape or reads them element by element.
  if (array.ndim() != 1 || (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')) return false;
  const auto floats = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(value);
  if (!floats) throw std::runtime_error(what + " could not be read as 32-bit floats.");
  row.assign(floats.data(), floats.data() + floats.size());
  return true;
}

}  // namespace

py::tuple SequenceSnapshot(py::handle value, const std::string& what) {
  // A dict would iterate its keys and a text its characters or bytes, so both are refused even
  // though they are iterable.
  if (IsText(value) || PyDict_Check(value.ptr()) || !py::isinstance<py::iterable>(value)) {
    throw std::runtime_error(what + " must be a sequence, not " + TypeName(value) + ".");
  }
  PyObject* snapshot = PySequence_Tuple(value.ptr());
  if (!snapshot) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(snapshot);
}

std::vector<float> FloatRow(py::handle value, const std::string& what) {
  std::vector<float> row;
  if (NumericRow(value, what, row)) return row;
  if (py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).ndim() != 1) {
    throw std::runtime_error(what + " must be one row of numbers, not an array of " +
                             std::to_string(py::reinterpret_borrow<py::array>(value).ndim()) + " dimensions.");
  }
  const py::tuple elements = SequenceSnapshot(value, what);
  row.reserve(elements.size());
  for (size_t j = 0; j < elements.size(); ++j) {
    const py::handle element = elements[j];
    // PyFloat_AsDouble uses `__float__`, else `__index__`; -1.0 is also a valid result, so only
    // PyErr_Occurred tells a failure apart.
    const double number = PyFloat_AsDouble(element.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
      PassInterruption();
      throw std::runtime_error(what + " must hold numbers only; element " + std::to_string(j) + " is a " +
                               TypeName(element) + ".");
    }
    row.push_back(static_cast<float>(number));
  }
  return row;
}

std::string Utf8Text(py::handle value, const std::string& what, bool require_utf8) {
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str and is copied into the returned string; it cannot be
    // made for a str holding a lone surrogate.
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text) {
      PassInterruption();
      throw std::runtime_error(what + " holds a lone surrogate, which is not valid Unicode text.");
    }
    return std::string(text, size);
  }
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
    std::string bytes = py::cast<std::string>(value);
    if (require_utf8) {
      PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
      if (!decoded) {
        PassInterruption();
        throw std::runtime_error(what + " is not valid UTF-8.");
      }
      Py_DECREF(decoded);
    }
    return bytes;
  }
  throw py::type_error(what + " must be a str, not " + TypeName(value) + ".");
}

pybind11::object IndexInteger(pybind11::handle value) {
  if (!PyIndex_Check(value.ptr())) return {};
  pybind11::object number = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(value.ptr()));
  if (!number) {
    // For any other error the Python error is cleared and the null `number` is returned.
    pybind11::error_already_set error;  // __index__ failed: no integer, unless it was interrupted
    if (IsInterruption(error)) throw error;
  }
  return number;
}

}  // namespace ombrix::python
