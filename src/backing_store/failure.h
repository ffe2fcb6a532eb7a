// How the keystores report a failure: one ERROR line through the storage-side logger, then an
// exception with the same text.
#pragma once

#include <stdexcept>
#include <string>

#include "core/logger.h"

namespace ombrix_encrypted_index::internal::backing_store {

inline ombrix::Logger& Log() { return encrypted_index::GetLogger(); }

template <typename Exception = std::runtime_error>
[[noreturn]] void LogErrorAndThrow(const std::string& message) {
  Log().error(message);
  throw Exception(message);
}

}  // namespace ombrix_encrypted_index::internal::backing_store
