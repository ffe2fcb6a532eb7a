// How some bound methods report native failures, in place of the default translation (where a
// derived error would keep its own Python type): each runs the work and re-raises what it catches
// with the same text. Python errors raised inside the work pass unchanged, except where a mapping
// says otherwise. A backend timeout and the use of a connection inherited over a fork pass every
// mapping unchanged, so that every method raises them as `BackendTimeoutError` and
// `InheritedConnectionError` (RegisterBackendErrors).
#pragma once

#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "encrypted_index/client.h"

namespace ombrix::python {

// Whether a Python error is an interruption (KeyboardInterrupt, SystemExit and other exceptions
// that are not `Exception`s), which must reach the caller as itself rather than as a failure.
inline bool IsInterruption(const pybind11::error_already_set& error) { return !error.matches(PyExc_Exception); }

// "<type name>: <message>" of a Python error, without the traceback that `what()` appends.
inline std::string PythonErrorText(const pybind11::error_already_set& error) {
  return pybind11::str(error.type().attr("__name__")).cast<std::string>() + ": " +
         pybind11::str(error.value()).cast<std::string>();
}

// Registers the Python classes `BackendTimeoutError` and `InheritedConnectionError`, each a subclass
// of both ValueError and RuntimeError, on `module`, and the translation of the native errors into them.
void RegisterBackendErrors(pybind11::module_& module);

// std::invalid_argument and every kind of std::runtime_error become ValueError.
template <typename Work>
auto FailuresAsValueError(Work&& work) {
  try {
    return work();
  } catch (const ombrix_encrypted_index::BackendTimeoutError&) {
    throw;
  } catch (const ombrix_encrypted_index::InheritedConnectionError&) {
    throw;
  } catch (const std::invalid_argument& e) {
    throw pybind11::value_error(e.what());
  } catch (const std::runtime_error& e) {
    throw pybind11::value_error(e.what());
  }
}

// Every std::exception, Python errors raised inside the work included, becomes ValueError with its
// text (for a Python error, its type name and message, without the traceback), except an argument
// of the wrong type (pybind11::type_error), which stays TypeError, and a write that gave up after
// its last attempt (no fault of the input), which becomes RuntimeError. An interruption
// (KeyboardInterrupt, SystemExit) is no failure of the call and passes unchanged.
template <typename Work>
auto EveryFailureAsValueError(Work&& work) {
  try {
    return work();
  } catch (pybind11::error_already_set& e) {
    if (IsInterruption(e)) throw;
    throw pybind11::value_error(PythonErrorText(e));
  } catch (const pybind11::type_error&) {
    throw;
  } catch (const ombrix_encrypted_index::BackendTimeoutError&) {
    throw;
  } catch (const ombrix_encrypted_index::InheritedConnectionError&) {
    throw;
  } catch (const ombrix_encrypted_index::WriteGaveUpError& e) {
    throw std::runtime_error(e.what());
  } catch (const std::exception& e) {
    throw pybind11::value_error(e.what());
  }
}

// Every kind of std::runtime_error becomes ValueError; other failures take the default translation.
template <typename Work>
auto RuntimeErrorsAsValueError(Work&& work) {
  try {
    return work();
  } catch (const ombrix_encrypted_index::BackendTimeoutError&) {
    throw;
  } catch (const ombrix_encrypted_index::InheritedConnectionError&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw pybind11::value_error(e.what());
  }
}

// Every kind of std::runtime_error becomes a plain std::runtime_error, so it reaches Python as
// RuntimeError; other failures take the default translation.
template <typename Work>
auto RuntimeErrorsAsRuntimeError(Work&& work) {
  try {
    return work();
  } catch (const ombrix_encrypted_index::BackendTimeoutError&) {
    throw;
  } catch (const ombrix_encrypted_index::InheritedConnectionError&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace ombrix::python
