// Whole-number arguments (top_k, n_probes, max_cache_size, dimensions, training sizes) read from
// any Python integer, negative ones included, so that a method can refuse a negative one with a
// ValueError saying what it allows, where the binding library's unsigned conversion refuses it
// with a TypeError that lists the whole signature; an integer above 2^64-1 is refused with a
// ValueError alike. They show as `int` in signatures; a float, a text and a bool (as ids refuse
// one) fail conversion with TypeError.
//
// Thread-safety: call with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace ombrix::python {

struct Count {
  uint64_t value = 0;
  bool negative = false;      // a negative integer was given; `value` is then 0
  bool beyond_range = false;  // an integer above 2^64-1 was given; `value` is then 0
};

// The value of a count argument; a negative one raises ValueError "<name> must be <allowed>; got a
// negative number.", one above 2^64-1 "<name> must be <allowed>; got a number above 2^64 - 1.".
uint64_t CountValue(const Count& given, const std::string& name, const std::string& allowed);

// The same for an argument that may be None (not given), which gives `fallback`.
uint64_t CountOr(const std::optional<Count>& given, uint64_t fallback, const std::string& name,
                 const std::string& allowed);

}  // namespace ombrix::python

namespace pybind11::detail {

template <>
struct type_caster<ombrix::python::Count> {
  PYBIND11_TYPE_CASTER(ombrix::python::Count, const_name("int"));

  // Takes int and objects with __index__ (NumPy integers), never float or bool.
  bool load(handle source, bool convert);
  static handle cast(const ombrix::python::Count& count, return_value_policy, handle) {
    return PyLong_FromUnsignedLongLong(count.value);
  }
};

}  // namespace pybind11::detail
