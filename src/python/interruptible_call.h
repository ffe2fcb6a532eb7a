// Ctrl-C during a long call (`train`, `upsert`, `delete_index`, any index call waiting for another
// process's re-layout; every call of an index object that gives the interpreter up is made through
// `Interruptible`, python/locked_object.h): while the call runs, its safe points
// (core/interruption.h) run Python's pending signal handlers, taking the interpreter lock for a
// moment when the call gave it up. A handler that raises (the default SIGINT handler raises
// KeyboardInterrupt) stops the call at that safe point; once the call has unwound, with the
// interpreter lock held again, the handler's exception is raised in place of whatever the stopped
// call threw, and the index is as a failure at that point leaves it. Signals are handled on the
// main thread only, as Python does; a call made on another thread runs to its end.
//
// Thread-safety: call with the interpreter lock held; the work may give it up.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/interruption.h"
#include "python/without_interpreter.h"

namespace ombrix::python {

namespace internal {

// Runs the pending signal handlers; keeps what one of them raised in `raised`.
inline bool SignalHandlerRaised(std::optional<pybind11::error_already_set>& raised) {
  // A thread that takes the interpreter back while it is being finalised never returns.
  if (InterpreterFinalizing()) return false;
  const PyGILState_STATE state = PyGILState_Ensure();
  if (PyErr_CheckSignals() != 0) raised.emplace();
  PyGILState_Release(state);
  return raised.has_value();
}

}  // namespace internal

// `work()`, stopped at its safe points by a signal handler that raises, whose exception it then raises.
template <typename Work>
auto Interruptible(Work&& work) {
  std::optional<pybind11::error_already_set> raised;
  auto result = [&] {
    const InterruptionCheck check([&raised] { return internal::SignalHandlerRaised(raised); });
    try {
      return std::forward<Work>(work)();
    } catch (...) {
      if (!raised) throw;
    }
    throw *raised;
  };
  if constexpr (std::is_void_v<decltype(work())>) {
    result();
    if (raised) throw *raised;
  } else {
    auto value = result();
    if (raised) throw *raised;
    return value;
  }
}

}  // namespace ombrix::python
