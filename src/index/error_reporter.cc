#include "index/error_reporter.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "encrypted_index/client.h"

namespace ombrix::internal {

constinit thread_local int32_t execution_depth = 0;
constinit thread_local bool error_handled = false;

std::string KindOf(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled != nullptr ? std::string(demangled.get()) : std::string(mangled);
}

std::string LoggedKindOf(const std::exception& failure) {
  if (dynamic_cast<const ombrix_encrypted_index::BackendTimeoutError*>(&failure) != nullptr) return failure.what();
  return KindOf(failure);
}

void ReportFailure(Logger& logger, TelemetryAggregator* telemetry, const char* operation,
                   const std::exception* failure) noexcept {
  try {
    const std::string frame = failure != nullptr ? std::string("Exception in ") + operation + ": "
                                                 : std::string("Unknown exception in ") + operation;
    if (telemetry != nullptr && !error_handled) {
      error_handled = true;
      telemetry->AddErrorEvent(failure != nullptr ? frame + KindOf(*failure) : frame);
    }
    // The kind, not the text: a text may name the caller's items and fields, which the caller
    // reads in the exception itself and which never reach a log line.
    logger.error(failure != nullptr ? frame + LoggedKindOf(*failure) : frame);
  } catch (...) {
    // Reporting must never replace the failure being reported.
  }
}

}  // namespace ombrix::internal
