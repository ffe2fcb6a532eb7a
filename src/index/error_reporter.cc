#include "index/error_reporter.h"

#include <iostream>
#include <string>

namespace ombrix::internal {

constinit thread_local int32_t execution_depth = 0;
constinit thread_local bool error_handled = false;

void ReportFailure(TelemetryAggregator* telemetry, const char* operation,
                   const std::exception* failure) noexcept {
  try {
    const std::string text = failure != nullptr
                                 ? std::string("Exception in ") + operation + ": " + failure->what()
                                 : std::string("Unknown exception in ") + operation;
    if (telemetry != nullptr && !error_handled) {
      error_handled = true;
      telemetry->AddErrorEvent(text);
    }
    std::cerr << "[ERROR] " << text << '\n' << std::flush;
  } catch (...) {
    // Reporting must never replace the failure being reported.
  }
}

}  // namespace ombrix::internal
