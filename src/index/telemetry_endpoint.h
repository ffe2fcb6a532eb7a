// The address telemetry is posted to, from the base URL an operator configures. An https URL may
// name any host; a plain http URL only a loopback host (127.0.0.0/8, ::1, localhost), so the API
// key never crosses a network in clear. Stateless; safe from any thread.
#pragma once

#include <string>

namespace ombrix::internal {

// The path appended to the base URL.
inline constexpr const char* kTelemetryEventsPath = "/v1/telemetry/events";

// The events URL for `base_url` (the base path with `kTelemetryEventsPath` appended), or an empty
// text when the URL is refused; `refusal` then says why, without repeating the URL (it may hold
// credentials).
std::string TelemetryEventsUrl(const std::string& base_url, std::string& refusal);

// True for "localhost" (any case), an IPv4 literal in 127.0.0.0/8 and "::1" / "[::1]".
bool IsLoopbackHost(const std::string& host);

}  // namespace ombrix::internal
