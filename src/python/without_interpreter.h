// Running native work with the interpreter lock given up, in a way that survives interpreter exit.
//
// A thread that gives the lock up and later takes it back while the interpreter is being finalised
// (a daemon thread still inside a query or training when the program ends) is ended by the
// interpreter on the spot, with a forced stack unwind; an unwind that reaches a destructor, such as
// pybind11's `gil_scoped_release`, aborts the whole process. `WithoutInterpreter` takes the lock
// back from ordinary code instead, and once finalisation has begun it does not take it back at
// all: the thread parks for good, having left every native lock it held. The end of finalisation
// waits for the native work still running to finish (`WaitForNativeWorkAtExit`), so that the
// process's static destructors never run under it; work that had not started yet is not started.
//
// Thread-safety: call with the interpreter lock held; `work` runs without it and must not touch
// Python objects.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace ombrix::python {

namespace internal {

// Whether the interpreter is being finalised or already gone: no thread may take it back.
bool InterpreterFinalizing();

// Counts the threads inside `WithoutInterpreter` for `WaitForNativeWorkAtExit`.
void NativeWorkStarts();
void NativeWorkEnds();

// Takes the interpreter lock back, or parks the thread for the rest of the process when the
// interpreter is going away (it could never run Python again). The thread that finalises the
// interpreter (running finalizers that make calls) takes it back as always.
inline void RetakeInterpreter(PyThreadState* state, bool finalizing_thread) {
  while (!finalizing_thread && InterpreterFinalizing()) std::this_thread::sleep_for(std::chrono::hours(1));
  PyEval_RestoreThread(state);
}

}  // namespace internal

// Makes the end of the interpreter's finalisation wait until no thread is inside native work any
// more (registered once per process, however often the module is executed). A forked child waits
// only for the native work of its own threads: the parent's other threads do not exist in it.
void WaitForNativeWorkAtExit();

// `work()` with the interpreter lock released; its locals (native locks among them) are gone
// before the lock is taken back. An exception of `work` passes on once the lock is back.
template <typename Work>
auto WithoutInterpreter(Work&& work) -> decltype(work()) {
  using Result = decltype(work());
  // Only the thread that finalises the interpreter can hold its lock while it is being finalised.
  const bool finalizing_thread = internal::InterpreterFinalizing();
  PyThreadState* state = PyEval_SaveThread();
  internal::NativeWorkStarts();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Result>) {
    try {
      std::forward<Work>(work)();
    } catch (const abi::__forced_unwind&) {
      // The thread is being ended (it met the interpreter's finalisation): let the unwinding go on.
      internal::NativeWorkEnds();
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    internal::NativeWorkEnds();
    internal::RetakeInterpreter(state, finalizing_thread);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(std::forward<Work>(work)());
    } catch (const abi::__forced_unwind&) {
      // The thread is being ended (it met the interpreter's finalisation): let the unwinding go on.
      internal::NativeWorkEnds();
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    internal::NativeWorkEnds();
    internal::RetakeInterpreter(state, finalizing_thread);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace ombrix::python
