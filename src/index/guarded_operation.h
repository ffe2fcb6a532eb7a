// Runs the body of a public operation inside its error-reporting frame (index/error_reporter.h):
// a failure is reported under the operation's name and passed on unchanged.
//
// Thread-safety: as the frame; the state it touches is thread-local.
#pragma once

#include <exception>
#include <utility>

#include "index/error_reporter.h"

namespace ombrix::internal {

template <typename Body>
auto RunGuarded(Logger& logger, TelemetryAggregator* telemetry, const char* operation, Body&& body)
    -> decltype(body()) {
  ErrorReporterGuard guard;
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    ReportFailure(logger, telemetry, operation, &e);
    throw;
  } catch (...) {
    ReportFailure(logger, telemetry, operation, nullptr);
    throw;
  }
}

}  // namespace ombrix::internal
