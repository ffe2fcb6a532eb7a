// Python signatures for the module's functions and methods. The binding library's callables carry
// their signature only as the first line of their docstring, which `inspect.signature` and editors
// cannot read, and the members wrapped by argument_echo.h take `(*args, **kwargs)`. Every function
// of the module and every method (constructors included) of its classes gets a `__signature__`
// read from that line: parameter names, defaults and annotations as the docstring shows them, and
// parameters without a name (`arg0`, which no keyword reaches) positional-only. A callable of the
// binding library is replaced by a Python function that calls it unchanged and carries the
// signature and the docstring; a member already replaced by argument_echo.h gets the signature.
//
// Thread-safety: call once, after every class and function of the module is registered.
#pragma once

#include <pybind11/pybind11.h>

namespace ombrix::python {

void GiveSignatures(pybind11::module_& module);

}  // namespace ombrix::python
