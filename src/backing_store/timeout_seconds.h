// The connect and read timeouts that both backends' connection strings take: their range, their
// defaults and how a value is read.
#pragma once

#include <optional>
#include <string>

namespace ombrix_encrypted_index::internal::backing_store {

// How long a connection waits for the server to accept it, and for the reply to each command or
// statement, in whole seconds. The read timeout bounds one command, never a whole operation: its
// default is far above what the largest batch command takes.
inline constexpr int kDefaultConnectTimeoutSeconds = 30;
inline constexpr int kDefaultReadTimeoutSeconds = 300;
inline constexpr int kMaxTimeoutSeconds = 86400;

// A timeout value: decimal digits alone, from 1 to kMaxTimeoutSeconds; nothing for anything else.
inline std::optional<int> ParseTimeoutSeconds(const std::string& value) {
  if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int seconds = std::stoi(value);
  if (seconds < 1 || seconds > kMaxTimeoutSeconds) return std::nullopt;
  return seconds;
}

}  // namespace ombrix_encrypted_index::internal::backing_store
