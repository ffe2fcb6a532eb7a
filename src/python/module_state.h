// Process-wide state of the extension module: the working directory that `set_working_dir`
// records for clients made afterwards, and Python's `json.dumps`, `json.loads` and a default
// decoder's scanner, imported once when the module is first executed and released by an `atexit`
// hook.
//
// Thread-safety: every function here must be called with the interpreter lock held.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace ombrix::python {

// The text of the last `set_working_dir` call; empty until then.
std::string& WorkingDir();

// Imports `json` and registers the `atexit` hook that releases it, unless an earlier execution of
// the module in this process already did. A failure is thrown as std::runtime_error
// "Failed to import json module: <Python error>".
void ImportJsonOnce();

// `json.dumps` and `json.loads`. Once the exit hook has released them (calls made by `atexit`
// functions registered earlier, or by daemon threads while the program ends), they are looked up
// afresh for each call; a Python error of that lookup is thrown as such.
pybind11::object JsonDumps();
pybind11::object JsonLoads();

// `loads(text)`, `loads` being JsonLoads(): read directly where the text is made of plain tokens
// (PlainJsonValue); else by the scanner of a default json decoder where it reads the whole text as
// one value (what json.loads itself then gives, without its few calls of Python around the
// scanner); by `loads` otherwise, which words what it refuses.
pybind11::object LoadJson(const std::string& text, const pybind11::object& loads);

}  // namespace ombrix::python
