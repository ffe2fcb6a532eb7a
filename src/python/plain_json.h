// JSON text of a Python value made of plain values only, written without calling into json.dumps:
// a filter's long lists ("$in" of thousands of numbers) are written in a few microseconds. A
// value json.dumps would treat in a way of its own (subclasses, keys that are not text, integers
// beyond 64 bits, NaN and infinity, text that is no valid Unicode, deep or circular nesting) is
// not written here: the caller serializes it as before. Needs the interpreter (the GIL held).
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace ombrix::python {

// The JSON text of `value` when it is a dict with str keys, a list or tuple, a str, an int within
// -2^63 .. 2^64 - 1, a finite float, True, False or None (of exactly those types), each container
// holding such values, nested at most kMaxPlainDepth deep; nullopt otherwise. The text reads back
// (JSON parser) as json.dumps's text of the value does: a float is written in the shortest text
// that reads back as the same double, always with a fraction or an exponent.
std::optional<std::string> PlainJsonText(pybind11::handle value);

inline constexpr int kMaxPlainDepth = 32;

}  // namespace ombrix::python
