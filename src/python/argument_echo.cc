#include "python/argument_echo.h"

#include <pybind11/eval.h>

namespace py = pybind11;

namespace ombrix::python {

namespace {

// The wrapper is Python code so that it keeps the member's exact docstring. The new TypeError is
// raised after the except block, so the original one is not kept as its context.
constexpr const char* kWrapperSource = R"(
def hide_argument_values(owner, name):
    member = getattr(owner, name)
    def call(*args, **kwargs):
        try:
            return member(*args, **kwargs)
        except TypeError as error:
            message, echoed, _ = str(error).partition("\nInvoked with: ")
            if not echoed:
                raise
        raise TypeError(message.rstrip())
    call.__name__ = name
    call.__qualname__ = f"{owner.__name__}.{name}"
    call.__doc__ = member.__doc__
    setattr(owner, name, call)
)";

}  // namespace

void HideArgumentValues(const py::object& owner, const char* name) {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(kWrapperSource, scope);
  scope["hide_argument_values"](owner, name);
}

}  // namespace ombrix::python
