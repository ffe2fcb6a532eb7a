/*
 * Decides whether a host from a connection string may be shown: ShowableHost accepts any text
 * inet_pton reads as IPv4 or IPv6, or else a name of at most 253 letters, digits, '.', '-' and
 * '_', plus '/' for a socket directory.
 */
#include "backing_store/shown_value.h"

#include <arpa/inet.h>

#include <algorithm>

namespace ombrix_encrypted_index::internal::backing_store {

bool PlainValue(std::string_view value, std::string_view extra) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool IsIpAddress(const std::string& host) {
  // inet_pton reads up to the first NUL: what follows one is not part of any address.
  if (host.find('\0') != std::string::npos) return false;
  // Sixteen bytes hold either family's result; the buffer is written, never read.
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool ShowableHost(const std::string& host, bool socket_directory) {
  constexpr size_t kMaxHostName = 253;
  return IsIpAddress(host) || (host.size() <= kMaxHostName &&
                               PlainValue(host, socket_directory ? ".-_/" : ".-_"));
}

}  // namespace ombrix_encrypted_index::internal::backing_store
