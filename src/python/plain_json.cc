/*
 * Writes a Python value as compact JSON text, with no spaces after commas or colons, without
 * running Python code. Only exact None, bools, ints, floats, strs, lists, tuples and dicts with
 * exact-str keys are written, nested no deeper than kMaxPlainDepth. Anything else, a subclass
 * included, makes the Append functions return false and the whole result nullopt. Output written
 * before a refusal is dropped with the string.
 */
#include "python/plain_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace ombrix::python {

namespace {

// Appends `text` (UTF-8) as a JSON string: quotes, backslashes and control characters escaped, the
// rest as it is.
void AppendString(std::string& out, const char* text, Py_ssize_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Bytes of 0x80 and above, the parts of UTF-8 sequences, pass through unchanged, as does 0x7F.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

bool AppendStr(std::string& out, PyObject* value) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) {
    PyErr_Clear();  // a lone surrogate: json.dumps escapes it, and the parser judges it
    return false;
  }
  AppendString(out, text, size);
  return true;
}

bool AppendInt(std::string& out, PyObject* value) {
  // 24 characters hold 2**64 - 1 (20 digits) or a sign and 19 digits.
  char digits[24];
  int overflow = 0;
  const long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
  std::to_chars_result written{};
  if (overflow == 0) {
    if (signed_value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    written = std::to_chars(digits, digits + sizeof(digits), signed_value);
  } else {
    // A value below -2**63 is refused; one above 2**63 - 1 is read unsigned, so 2**63 is written
    // as 9223372036854775808.
    if (overflow < 0) return false;
    const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(value);
    if (PyErr_Occurred()) {
      PyErr_Clear();  // beyond 2^64 - 1
      return false;
    }
    written = std::to_chars(digits, digits + sizeof(digits), unsigned_value);
  }
  out.append(digits, written.ptr);
  return true;
}

// The shortest text that reads back as the same double, with a fraction or an exponent so that it
// reads back as a float (repr's own writing costs a multi-precision division per digit).
bool AppendFloat(std::string& out, PyObject* value) {
  const double number = PyFloat_AS_DOUBLE(value);
  // NaN and infinities are refused.
  if (!std::isfinite(number)) return false;
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof(text), number);
  if (error != std::errc()) return false;
  out.append(text, end);
  // 1.0 comes out of to_chars as "1" and is written 1.0; 1e+20 keeps its exponent, and -0 becomes
  // -0.0.
  if (std::none_of(text, end, [](char c) { return c == '.' || c == 'e'; })) out += ".0";
  return true;
}

bool AppendValue(std::string& out, PyObject* value, int depth);

bool AppendSequence(std::string& out, PyObject* sequence, int depth) {
  // The caller has checked for an exact list or tuple, which these macros read directly.
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  out.push_back('[');
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (i != 0) out.push_back(',');
    if (!AppendValue(out, items[i], depth + 1)) return false;
  }
  out.push_back(']');
  return true;
}

bool AppendDict(std::string& out, PyObject* dict, int depth) {
  out.push_back('{');
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  bool first = true;
  while (PyDict_Next(dict, &position, &key, &value)) {
    // A key that is not an exact str, an int for instance, is refused.
    if (!PyUnicode_CheckExact(key)) return false;
    if (!first) out.push_back(',');
    first = false;
    if (!AppendStr(out, key)) return false;
    out.push_back(':');
    if (!AppendValue(out, value, depth + 1)) return false;
  }
  out.push_back('}');
  return true;
}

bool AppendValue(std::string& out, PyObject* value, int depth) {
  // Depth counts enclosing containers, 0 at the top; a value inside more than kMaxPlainDepth of
  // them is refused.
  if (depth > kMaxPlainDepth) return false;
  if (value == Py_None) {
    out += "null";
  } else if (value == Py_True) {
    out += "true";
  } else if (value == Py_False) {
    out += "false";
  } else if (PyLong_CheckExact(value)) {
    return AppendInt(out, value);
  } else if (PyFloat_CheckExact(value)) {
    return AppendFloat(out, value);
  } else if (PyUnicode_CheckExact(value)) {
    return AppendStr(out, value);
  } else if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    return AppendSequence(out, value, depth);
  } else if (PyDict_CheckExact(value)) {
    return AppendDict(out, value, depth);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> PlainJsonText(pybind11::handle value) {
  std::string text;
  if (!AppendValue(text, value.ptr(), 0)) return std::nullopt;
  return text;
}

}  // namespace ombrix::python
