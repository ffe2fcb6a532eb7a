/*
 * Turns an operator's base URL into the events URL using libcurl's URL parser. The URL is refused
 * for a scheme other than https or http, for plain http to a host that is not loopback, for a
 * query or fragment, and for a path libcurl rejects. The returned text is libcurl's reassembled
 * form of the URL.
 */
#include "index/telemetry_endpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <memory>

namespace ombrix::internal {
namespace {

// Frees the parsed URL on every return path of TelemetryEventsUrl.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The named part of `url`, or an empty text when it is absent.
std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // An absent part comes back as an error code, which becomes an empty text.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string copy(text);
  curl_free(text);
  return copy;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  if (host == "::1" || host == "[::1]") return true;
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

std::string TelemetryEventsUrl(const std::string& base_url, std::string& refusal) {
  UrlHandle url(curl_url());
  // curl_url() itself returns null when it cannot allocate.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base_url.c_str(), 0) != CURLUE_OK) {
    refusal = "the endpoint is not a valid URL";
    return {};
  }
  const std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  const std::string host = UrlPart(url.get(), CURLUPART_HOST);
  if (scheme != "https" && scheme != "http") {
    refusal = "the endpoint must use https (or http to a loopback host)";
    return {};
  }
  if (scheme == "http" && !IsLoopbackHost(host)) {
    refusal = "plain http is only allowed to a loopback host; use https";
    return {};
  }
  if (!UrlPart(url.get(), CURLUPART_QUERY).empty() ||
      !UrlPart(url.get(), CURLUPART_FRAGMENT).empty()) {
    refusal = "the endpoint must be a base URL without query or fragment";
    return {};
  }
  // Trailing slashes are trimmed before the path is appended: "/api/" becomes
  // "/api/v1/telemetry/events", and "/" becomes "/v1/telemetry/events".
  std::string path = UrlPart(url.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += kTelemetryEventsPath;
  if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
    refusal = "the endpoint path is not valid";
    return {};
  }
  return UrlPart(url.get(), CURLUPART_URL);
}

}  // namespace ombrix::internal
