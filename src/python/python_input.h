// Reading Python input that the caller's own code may change while it is read: every element
// conversion may run Python code (`__float__`, `__len__`, `__iter__`, finalizers of collected
// cycles) that grows, shrinks or clears the containers being read. Sequences are therefore read
// from a tuple copy taken first, never through a live list; texts are checked to be storable as
// UTF-8; and an interruption raised inside any of it (KeyboardInterrupt, SystemExit) passes
// unchanged, where the binding library's own casts would turn it into a cast error.
//
// Thread-safety: call with the interpreter lock held.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "python/error_mapping.h"

namespace ombrix::python {

// The elements of any iterable that is not a text (str, bytes, bytearray) or a dict, as a tuple.
// `what` names the input in the error raised for anything else.
pybind11::tuple SequenceSnapshot(pybind11::handle value, const std::string& what);

// One row of floats: a 1-D numeric NumPy array, or an iterable of numbers (objects with
// `__float__` or `__index__`). Anything else raises std::runtime_error naming `what`.
std::vector<float> FloatRow(pybind11::handle value, const std::string& what);

// The UTF-8 text of a str, or the bytes of bytes or a bytearray, which must be valid UTF-8 when
// `require_utf8` is set. A str holding a lone surrogate, or bytes that do not decode, raise
// std::runtime_error naming `what`; any other type raises pybind11::type_error naming `what` and
// the type given (never the value).
std::string Utf8Text(pybind11::handle value, const std::string& what, bool require_utf8);

// `value` as a Python int when it is one or converts like one (`__index__`: NumPy integers, bool),
// else a null object; an interruption raised by `__index__` passes.
pybind11::object IndexInteger(pybind11::handle value);

}  // namespace ombrix::python
