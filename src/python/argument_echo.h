// For the members that take a secret (the API key of `Client`, the index key of `create_index` and
// `load_index`, the connection string of `DBConfig`, which may hold a password) or user data (the
// items, ids, contents, metadata and filters given to the data methods of `EncryptedIndex`): an
// argument that does not convert, or a misspelt keyword, raises the binding library's TypeError,
// which names the accepted signature and then repeats every value the call was given. The members named here are
// replaced by a wrapper that raises the same TypeError without the repeated values, and without the
// original error attached to it.
//
// Thread-safety: call once per member while the module is executed.
#pragma once

#include <pybind11/pybind11.h>

namespace ombrix::python {

// Replaces `owner.<name>` by the wrapper; its docstring, name and qualified name stay the same.
void HideArgumentValues(const pybind11::object& owner, const char* name);

}  // namespace ombrix::python
