/*
 * Makes inspect.signature report, for each public function of a module and each public member or
 * `__init__` of its classes, the signature the binding library writes on the first line of its
 * docstring. GiveSignatures runs the embedded Python source in its own scope and then calls
 * give_signatures on the module. Each member whose first docstring line parses is replaced either
 * by itself carrying `__signature__` or, for a callable that is not a Python function, by a
 * forwarding wrapper that carries it. Members registered after the call are not touched.
 */
#include "python/signatures.h"

#include <pybind11/eval.h>

namespace py = pybind11;

namespace ombrix::python {

namespace {

// Parameters are split on ", " and " = " only outside brackets, so "dict[str, int]" stays one
// annotation, and a default that ast.literal_eval cannot read is shown as its text. For
// "query(self, arg0: int, arg1: str, k: int = 3)", first is 1 and unnamed stops at 3, so self,
// arg0 and arg1 become positional-only; with no arg0 after self, unnamed resets to 0 and every
// parameter accepts a keyword. AsDocumented skips validation so that defaults may precede required
// parameters.
constexpr const char* kSignaturesSource = R"(
import ast
import inspect
import re


class Shown:
    """An annotation or default that the signature shows as written in the docstring."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


class AsDocumented(inspect.Signature):
    """A signature as the docstring shows it: a parameter with a default may come before required
    ones (IndexIVFPQ(dimension=None, pq_dim, pq_bits)), which a Python function cannot declare."""

    __slots__ = ()

    def __init__(self, parameters=None, *, return_annotation=inspect.Signature.empty, **_):
        super().__init__(parameters, return_annotation=return_annotation, __validate_parameters__=False)


def split_top_level(text, separator):
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        char = text[i]
        if char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        elif depth == 0 and text.startswith(separator, i):
            parts.append(text[start:i])
            start = i + len(separator)
            i = start
            continue
        i += 1
    parts.append(text[start:])
    return parts


def value_of(text):
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return Shown(text)


def signature_of(name, doc):
    """The signature on the first line of a docstring of the binding library, or None."""
    first_line = (doc or "").split("\n", 1)[0]
    match = re.fullmatch(re.escape(name) + r"\((.*)\)(?: -> (.+))?", first_line)
    if match is None:
        return None
    parts = split_top_level(match.group(1), ", ") if match.group(1) else []
    declarations = [split_top_level(part, " = ") for part in parts]
    names = [declaration[0].partition(": ")[0] for declaration in declarations]
    # Parameters registered without a name (arg0, arg1, ... in order) take no keyword, nor `self`
    # before them.
    first = 1 if names[:1] == ["self"] else 0
    unnamed = first
    while unnamed < len(names) and names[unnamed] == f"arg{unnamed - first}":
        unnamed += 1
    if unnamed == first:
        unnamed = 0
    parameters = []
    for position, (declaration, *default) in enumerate(declarations):
        parameter_name, _, annotation = declaration.partition(": ")
        kind = inspect.Parameter.POSITIONAL_ONLY if position < unnamed else inspect.Parameter.POSITIONAL_OR_KEYWORD
        parameters.append(inspect.Parameter(
            parameter_name, kind,
            default=value_of(default[0]) if default else inspect.Parameter.empty,
            annotation=Shown(annotation) if annotation else inspect.Parameter.empty))
    returned = Shown(match.group(2)) if match.group(2) else inspect.Signature.empty
    return AsDocumented(parameters, return_annotation=returned)


def with_signature(owner, name, member):
    """`member` (a function, or a static method holding one) as a function carrying its signature."""
    if isinstance(member, staticmethod):
        return staticmethod(with_signature(owner, name, member.__func__))
    signature = signature_of(name, member.__doc__)
    if signature is None:
        return member
    if inspect.isfunction(member):
        member.__signature__ = signature
        return member
    def call(*args, **kwargs):
        return member(*args, **kwargs)
    call.__name__ = name
    call.__qualname__ = f"{owner.__name__}.{name}" if isinstance(owner, type) else name
    call.__module__ = owner.__name__ if not isinstance(owner, type) else owner.__module__
    call.__doc__ = member.__doc__
    call.__signature__ = signature
    return call


def give_signatures(module):
    for name, value in list(vars(module).items()):
        if name.startswith("_"):
            continue
        if isinstance(value, type):
            for member_name, member in list(vars(value).items()):
                if member_name != "__init__" and member_name.startswith("_"):
                    continue
                if callable(member) or isinstance(member, staticmethod):
                    setattr(value, member_name, with_signature(value, member_name, member))
        elif callable(value):
            setattr(module, name, with_signature(module, name, value))
)";

}  // namespace

void GiveSignatures(py::module_& module) {
  py::dict scope;
  // The scope is a fresh dict holding only builtins, so the names the source defines stay out of
  // the module's namespace.
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(kSignaturesSource, scope);
  // Runs once exec has defined give_signatures in scope; the module's members are replaced in
  // place.
  scope["give_signatures"](module);
}

}  // namespace ombrix::python
