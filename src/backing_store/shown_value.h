// What of a connection string may be shown in a log line or an error message. A password is
// masked; any other value is shown only when it reads as what its field holds, since a password
// typed into the wrong field, or without its separator, ends up inside that field's value.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ombrix_encrypted_index::internal::backing_store {

// Shown in place of a password.
inline constexpr std::string_view kMaskedSecret = "********";
// Shown in place of a value that does not read as what its field holds.
inline constexpr std::string_view kMalformedValue = "(not shown: malformed)";

// Non-empty and made only of ASCII letters, digits and the characters of `extra`.
bool PlainValue(std::string_view value, std::string_view extra);

// An IPv4 or IPv6 address in text form (nothing else, not even after a NUL byte).
bool IsIpAddress(const std::string& host);

// A host name or address: an IP address, or a plain value of letters, digits, '.', '-' and '_'
// (and '/' when `socket_directory` allows a directory, as PostgreSQL's host does).
bool ShowableHost(const std::string& host, bool socket_directory);

}  // namespace ombrix_encrypted_index::internal::backing_store
