// How the keystores report a failure: one ERROR line through the storage-side logger, then an
// exception with the same text; and the failure for a location setting that a keystore needs.
#pragma once

#include <optional>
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

// A setting of the location (table_name, connection_string) that its keystore needs and the
// DBConfig leaves out: still a std::bad_optional_access, with a text that names the field.
class MissingLocationSetting : public std::bad_optional_access {
 public:
  explicit MissingLocationSetting(const char* message) : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;
};

inline constexpr const char* kTableNameNotSet = "table_name is not set in DBConfig.";
inline constexpr const char* kConnectionStringNotSet = "connection_string is not set in DBConfig.";
inline constexpr const char* kRedisConnectionStringNotSet = "Redis connection string not provided";

// The value of a location setting, or MissingLocationSetting(`message`) when it is absent.
inline const std::string& RequiredSetting(const std::optional<std::string>& setting,
                                          const char* message) {
  if (!setting) throw MissingLocationSetting(message);
  return *setting;
}

}  // namespace ombrix_encrypted_index::internal::backing_store
