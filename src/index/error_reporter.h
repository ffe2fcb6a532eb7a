// The error-reporting frame of the public client and index operations. A guarded operation
// creates an ErrorReporterGuard and wraps its body in two catch clauses that call ReportFailure
// and rethrow with `throw;`:
//
//   ErrorReporterGuard guard;
//   try {
//     ... body ...
//   } catch (const std::exception& e) {
//     ReportFailure(logger, telemetry, "Query", &e);
//     throw;
//   } catch (...) {
//     ReportFailure(logger, telemetry, "Query", nullptr);
//     throw;
//   }
//
// A failure crossing nested frames on one thread is recorded once, as a telemetry error event
// under the innermost frame's name, and logged as one ERROR line by every frame. The event names
// only the kind of the failure (its exception type), never its text: texts may describe the
// caller's input, and telemetry leaves the process.
//
// Thread-safety: the state is thread-local, so frames on different threads never meet.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "core/logger.h"
#include "index/telemetry.h"

namespace ombrix::internal {

// The frame's state, one instance per thread. Both are constant-initialised (constinit), so an
// access is a plain thread-local access with no initialisation wrapper call.
//
// Number of guarded operations running on this thread.
extern constinit thread_local int32_t execution_depth;
// True once the failure travelling through this thread's outermost guarded operation has been
// recorded; reset when that operation ends.
extern constinit thread_local bool error_handled;

// Scope of one guarded operation; neither copied nor moved.
class ErrorReporterGuard {
 public:
  ErrorReporterGuard() noexcept : outermost(execution_depth == 0) { ++execution_depth; }
  ~ErrorReporterGuard() {
    --execution_depth;
    if (outermost) error_handled = false;
  }
  ErrorReporterGuard(const ErrorReporterGuard&) = delete;
  ErrorReporterGuard& operator=(const ErrorReporterGuard&) = delete;

  const bool outermost;
};

// The exception's dynamic type as written in the source ("std::invalid_argument"): what a log line
// says of a failure whose text may name the caller's items and fields.
std::string KindOf(const std::exception& failure);

// What a log line says of a failure whose text may name the caller's items and fields: its type
// (KindOf), except a backend timeout, whose text says in words which backend gave no reply within
// which timeout, and names nothing of the caller's.
std::string LoggedKindOf(const std::exception& failure);

// The body of both catch clauses of the operation named `operation` (a literal such as "Query"):
// records the event "Exception in <operation>: <exception type>" on `telemetry` (may be null)
// unless this thread's failure is already recorded, then logs "Exception in <operation>: " and
// LoggedKindOf(failure) at level ERROR on `logger` (the text stays out of the log: it may name items
// and fields). With `failure` null (an exception not derived from std::exception)
// both say "Unknown exception in <operation>". Never throws; the caller rethrows.
void ReportFailure(Logger& logger, TelemetryAggregator* telemetry, const char* operation,
                   const std::exception* failure) noexcept;

}  // namespace ombrix::internal
