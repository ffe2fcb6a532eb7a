// The Python value of a JSON text made of plain tokens, read directly: the metadata of every result
// a query returns is such a text, and the json module's scanner spends most of its time on the
// calls around each text and on reading its floats, which are read here as exactly (the nearest
// double). A text holding anything else is left to the json module, which reads or refuses it in
// its own words.
//
// Thread-safety: must be called with the interpreter lock held.
#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

namespace ombrix::python {

// json.loads(text) where `text` is one JSON value between optional whitespace, made of objects,
// arrays, strings without escapes or control characters (valid UTF-8), true, false, null, integers
// within 64 bits and finite floats, nested at most 64 deep; a null handle, with no Python error
// set, for any other text. An object with a repeated key holds its last value, in the place of its
// first, as json.loads gives it.
pybind11::object PlainJsonValue(std::string_view text);

}  // namespace ombrix::python
