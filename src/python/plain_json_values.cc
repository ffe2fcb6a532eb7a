#include "python/plain_json_values.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace ombrix::python {

namespace py = pybind11;

namespace {

// Containers nested deeper than this are left to the json module.
constexpr int kMaxDepth = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one value of a text from `at`; a null handle where the text holds anything the reader
// leaves to the json module. A Python error (out of memory) is thrown.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  py::object Whole() {
    SkipSpace();
    py::object value = Value(0);
    SkipSpace();
    if (!value || at_ != end_) return py::object();
    return value;
  }

 private:
  // Whitespace as the json module skips it.
  void SkipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool Take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool TakeWord(std::string_view word) {
    if (static_cast<size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  static py::object Checked(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  }

  // A value inside `depth` open containers.
  py::object Value(int depth) {
    if (at_ == end_) return py::object();
    switch (*at_) {
      case '{':
        return depth < kMaxDepth ? Object(depth + 1) : py::object();
      case '[':
        return depth < kMaxDepth ? Array(depth + 1) : py::object();
      case '"':
        return String();
      case 't':
        return TakeWord("true") ? py::reinterpret_borrow<py::object>(Py_True) : py::object();
      case 'f':
        return TakeWord("false") ? py::reinterpret_borrow<py::object>(Py_False) : py::object();
      case 'n':
        return TakeWord("null") ? py::reinterpret_borrow<py::object>(Py_None) : py::object();
      default:
        return Number();
    }
  }

  // A string without escapes or control characters, its bytes valid UTF-8.
  py::object String() {
    ++at_;  // the opening quote
    const char* first = at_;
    while (at_ != end_ && *at_ != '"') {
      if (*at_ == '\\' || static_cast<unsigned char>(*at_) < 0x20) return py::object();
      ++at_;
    }
    if (at_ == end_) return py::object();
    PyObject* made = PyUnicode_DecodeUTF8(first, at_ - first, "strict");
    ++at_;  // the closing quote
    if (made == nullptr) {
      PyErr_Clear();  // the json module refuses such bytes in its own words
      return py::object();
    }
    return py::reinterpret_steal<py::object>(made);
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)?, as the json module reads a number: an int
  // without fraction or exponent, a float otherwise.
  py::object Number() {
    const char* first = at_;
    Take('-');
    if (Take('0')) {
    } else if (at_ != end_ && IsDigit(*at_)) {
      while (at_ != end_ && IsDigit(*at_)) ++at_;
    } else {
      return py::object();  // NaN, Infinity, or no value at all
    }
    bool integer = true;
    if (at_ + 1 < end_ && *at_ == '.' && IsDigit(at_[1])) {
      integer = false;
      ++at_;
      while (at_ != end_ && IsDigit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      const char* exponent = at_ + 1;
      if (exponent != end_ && (*exponent == '+' || *exponent == '-')) ++exponent;
      if (exponent != end_ && IsDigit(*exponent)) {
        integer = false;
        at_ = exponent;
        while (at_ != end_ && IsDigit(*at_)) ++at_;
      }
    }
    if (integer) {
      int64_t value = 0;
      const auto [stop, error] = std::from_chars(first, at_, value);
      if (error != std::errc() || stop != at_) return py::object();  // beyond 64 bits
      return Checked(PyLong_FromLongLong(value));
    }
    double value = 0.0;
    const auto [stop, error] = std::from_chars(first, at_, value);
    if (error != std::errc() || stop != at_) return py::object();  // beyond the range of a double
    return Checked(PyFloat_FromDouble(value));
  }

  py::object Array(int depth) {
    ++at_;  // '['
    py::object list = Checked(PyList_New(0));
    SkipSpace();
    if (Take(']')) return list;
    while (true) {
      SkipSpace();
      const py::object item = Value(depth);
      if (!item) return py::object();
      if (PyList_Append(list.ptr(), item.ptr()) != 0) throw py::error_already_set();
      SkipSpace();
      if (Take(']')) return list;
      if (!Take(',')) return py::object();
    }
  }

  py::object Object(int depth) {
    ++at_;  // '{'
    py::object dict = Checked(PyDict_New());
    SkipSpace();
    if (Take('}')) return dict;
    while (true) {
      SkipSpace();
      if (at_ == end_ || *at_ != '"') return py::object();
      const py::object key = String();
      if (!key) return py::object();
      SkipSpace();
      if (!Take(':')) return py::object();
      SkipSpace();
      const py::object value = Value(depth);
      if (!value) return py::object();
      if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
      SkipSpace();
      if (Take('}')) return dict;
      if (!Take(',')) return py::object();
    }
  }

  const char* at_;
  const char* end_;
};

}  // namespace

py::object PlainJsonValue(std::string_view text) { return PlainReader(text).Whole(); }

}  // namespace ombrix::python
