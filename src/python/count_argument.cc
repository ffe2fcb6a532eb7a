/*
 * Reads a Python integer into a Count that records a negative value or one above 2^64-1 instead of
 * failing the conversion. CountValue and CountOr later turn that Count into a uint64_t or a
 * ValueError naming the argument.
 */
#include "python/count_argument.h"

#include "python/python_input.h"

namespace py = pybind11;

namespace ombrix::python {

uint64_t CountValue(const Count& given, const std::string& name, const std::string& allowed) {
  // Example: a Count of {0, true, false} with name "top_k" and allowed "at least 1" raises "top_k
  // must be at least 1; got a negative number."
  if (given.negative) throw py::value_error(name + " must be " + allowed + "; got a negative number.");
  if (given.beyond_range) throw py::value_error(name + " must be " + allowed + "; got a number above 2^64 - 1.");
  return given.value;
}

uint64_t CountOr(const std::optional<Count>& given, uint64_t fallback, const std::string& name,
                 const std::string& allowed) {
  // The fallback is returned as is, without the checks.
  return given ? CountValue(*given, name, allowed) : fallback;
}

}  // namespace ombrix::python

namespace pybind11::detail {

bool type_caster<ombrix::python::Count>::load(handle source, bool) {
  // bool is refused explicitly because Python's bool is a subclass of int.
  if (!source || PyFloat_Check(source.ptr()) || PyBool_Check(source.ptr())) return false;
  const object number = ombrix::python::IndexInteger(source);
  if (!number) return false;
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // A negative overflow means the value is below the long long range. Both that case and a plain
  // negative value are marked negative.
  if (overflow < 0 || (overflow == 0 && small < 0)) {
    value = {0, true, false};
    return true;
  }
  const unsigned long long whole = PyLong_AsUnsignedLongLong(number.ptr());
  // Values from 2^63 to 2^64-1 succeed here. A return of -1 together with a pending error means
  // the value is 2^64 or more, so the error is cleared and beyond_range is set.
  if (whole == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    value = {0, false, true};
    return true;
  }
  value = {whole, false, false};
  return true;
}

}  // namespace pybind11::detail
