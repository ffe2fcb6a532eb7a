#include "index/telemetry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "index/telemetry_endpoint.h"

namespace ombrix::internal {
namespace {

using json = nlohmann::json;
using OperationType = TelemetryAggregator::OperationType;

constexpr auto kBatchInterval = std::chrono::seconds(10);
constexpr size_t kMaxErrorEvents = 128;
constexpr size_t kMaxRetryEvents = 1000;
constexpr size_t kMaxDescriptionBytes = 256;
constexpr int kSendAttempts = 3;
constexpr int64_t kMaxEventCount = std::numeric_limits<int32_t>::max();
constexpr const char* kRetryOverflowMessage =
    "Retry queue size limit reached, discarding older events.";
constexpr const char* kCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/usr/share/ssl/certs/ca-bundle.crt", "/usr/local/share/certs/ca-root-nss.crt",
    "/etc/ssl/cert.pem"};

// A random version-4 UUID in its 8-4-4-4-12 lowercase form. One engine serves the process; the
// lock keeps simultaneous callers from racing on it.
std::string GenerateUUID() {
  static std::mutex engine_mutex;
  static std::mt19937 engine{std::random_device{}()};
  static std::uniform_int_distribution<uint32_t> distribution(0, 0xFFFFFFFFu);
  uint32_t a, b, c, d;
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    a = distribution(engine);
    b = distribution(engine);
    c = distribution(engine);
    d = distribution(engine);
  }
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", a, b >> 16,
                (b & 0x0FFFu) | 0x4000u, ((c >> 16) & 0x3FFFu) | 0x8000u, c & 0xFFFFu, d);
  return text;
}

const char* TypeText(OperationType op) {
  switch (op) {
    case OperationType::GET:
      return "get";
    case OperationType::UPSERT:
      return "upsert";
    case OperationType::QUERY:
      return "query";
    case OperationType::DELETE:
      return "delete";
    case OperationType::INIT:
      return "init";
  }
  return "unknown";
}

json CountEvent(const char* type, int64_t count, time_t timestamp) {
  return json{{"count", count},
              {"timestamp", static_cast<uint64_t>(timestamp)},
              {"type", type},
              {"uuid", GenerateUUID()}};
}

json ErrorEventObject(const ErrorEvent& event) {
  return json{{"description", event.message.substr(0, kMaxDescriptionBytes)},
              {"timestamp", static_cast<uint64_t>(event.timestamp)},
              {"type", "error"},
              {"uuid", GenerateUUID()}};
}

void WriteTelemetryLine(const std::string& text) {
  std::cerr << "[Telemetry] " << text << '\n' << std::flush;
}

// The events URL from OMBRIX_TELEMETRY_ENDPOINT; empty (telemetry off) when unset or refused.
std::string EventsUrlFromEnvironment() {
  const char* base_url = std::getenv("OMBRIX_TELEMETRY_ENDPOINT");
  if (base_url == nullptr || *base_url == '\0') return {};
  std::string refusal;
  std::string url = TelemetryEventsUrl(base_url, refusal);
  if (url.empty()) {
    WriteTelemetryLine("OMBRIX_TELEMETRY_ENDPOINT refused: " + refusal + "; telemetry is off");
  }
  return url;
}

// OMBRIX_TELEMETRY_CA_FILE when set, else the first readable well-known bundle, else empty.
std::string CaBundle() {
  const char* configured = std::getenv("OMBRIX_TELEMETRY_CA_FILE");
  if (configured != nullptr && *configured != '\0') return configured;
  for (const char* path : kCaBundles) {
    if (FILE* file = std::fopen(path, "r")) {
      std::fclose(file);
      return path;
    }
  }
  return {};
}

bool UnsafeInHeader(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

size_t DiscardResponse(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

TelemetryAggregator::TelemetryAggregator(const std::string& api_key) : api_key(api_key) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_handle = curl_easy_init();
  if (curl_handle == nullptr) {
    throw std::runtime_error("[Telemetry] Failed to initialize curl handle");
  }
  try {
    ConfigureHandle();
    for (int32_t op = 0; op <= static_cast<int32_t>(OperationType::INIT); ++op) {
      counters[static_cast<OperationType>(op)] = 0;
    }
    error_events.reserve(kMaxErrorEvents);
    worker = std::thread(&TelemetryAggregator::BackgroundLoop, this);
  } catch (...) {
    curl_easy_cleanup(curl_handle);
    throw;
  }
}

void TelemetryAggregator::ConfigureHandle() {
  curl_easy_setopt(curl_handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_handle, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = CaBundle();
  if (!ca_file.empty()) curl_easy_setopt(curl_handle, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl_handle, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl_handle, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl_handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_handle, CURLOPT_PROTOCOLS_STR, "http,https");
  events_url = EventsUrlFromEnvironment();
  // Plain http is allowed to loopback hosts only; a proxy would carry the key off the machine.
  if (events_url.rfind("http://", 0) == 0) curl_easy_setopt(curl_handle, CURLOPT_NOPROXY, "*");
}

TelemetryAggregator::~TelemetryAggregator() {
  Shutdown();
  if (curl_handle != nullptr) curl_easy_cleanup(curl_handle);
}

void TelemetryAggregator::AddEvent(OperationType op, int count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> lock(counters_mutex);
  int64_t& counter = counters[op];
  counter = counter > std::numeric_limits<int64_t>::max() - count
                ? std::numeric_limits<int64_t>::max()
                : counter + count;
}

void TelemetryAggregator::AddErrorEvent(const std::string& message) {
  if (message.empty()) return;
  std::lock_guard<std::mutex> lock(errors_mutex);
  AppendErrorLocked(message);
}

void TelemetryAggregator::AppendErrorLocked(const std::string& message) {
  ErrorEvent event{message, time(nullptr)};
  if (error_events.size() >= kMaxErrorEvents) error_events.erase(error_events.begin());
  error_events.push_back(std::move(event));
}

void TelemetryAggregator::CheckBackend() {
  SendToBackend({CountEvent(TypeText(OperationType::INIT), 1, time(nullptr))});
}

void TelemetryAggregator::Shutdown() {
  if (stop_requested.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(wake_mutex);
    wake_cv.notify_all();
  }
  if (worker.joinable()) worker.join();
  FlushSafely();
}

void TelemetryAggregator::BackgroundLoop() {
  while (true) {
    const auto deadline = std::chrono::steady_clock::now() + kBatchInterval;
    if (stop_requested) return;
    {
      std::unique_lock<std::mutex> lock(wake_mutex);
      wake_cv.wait_until(lock, deadline, [this] { return stop_requested.load(); });
    }
    if (stop_requested) return;
    FlushSafely();
  }
}

void TelemetryAggregator::FlushSafely() noexcept {
  try {
    Flush();
  } catch (const std::exception& failure) {
    try {
      WriteTelemetryLine(std::string("Batch dropped: ") + failure.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void TelemetryAggregator::Flush() {
  std::vector<json> messages = CreateFormattedMessages();
  std::vector<json> batch;
  {
    std::lock_guard<std::mutex> lock(retry_mutex);
    if (retry_queue.empty() && messages.empty()) return;
    batch.swap(retry_queue);
  }
  batch.insert(batch.end(), std::make_move_iterator(messages.begin()),
               std::make_move_iterator(messages.end()));
  if (!SendToBackend(batch)) Requeue(std::move(batch));
}

void TelemetryAggregator::Requeue(std::vector<json> batch) {
  std::lock_guard<std::mutex> lock(retry_mutex);
  const size_t queued = retry_queue.size();
  const size_t kept = std::min(batch.size(), kMaxRetryEvents - std::min(queued, kMaxRetryEvents));
  retry_queue.insert(retry_queue.end(), std::make_move_iterator(batch.end() - kept),
                     std::make_move_iterator(batch.end()));
  if (kept == batch.size()) return;
  std::cerr << "[Telemetry] Warning: Retry queue size limit reached, " << "discarding "
            << queued + batch.size() - kMaxRetryEvents << " older events." << '\n'
            << std::flush;
  std::lock_guard<std::mutex> errors_lock(errors_mutex);
  AppendErrorLocked(kRetryOverflowMessage);
}

std::vector<json> TelemetryAggregator::CreateFormattedMessages() {
  const time_t now = time(nullptr);
  std::vector<std::pair<OperationType, int64_t>> counts;
  {
    std::lock_guard<std::mutex> lock(counters_mutex);
    for (auto& [op, value] : counters) {
      if (value <= 0) continue;
      const int64_t sent = std::min(value, kMaxEventCount);
      counts.emplace_back(op, sent);
      value -= sent;
    }
  }
  std::vector<ErrorEvent> errors;
  {
    std::lock_guard<std::mutex> lock(errors_mutex);
    errors.swap(error_events);
    error_events.reserve(kMaxErrorEvents);
  }
  std::vector<json> events;
  events.reserve(counts.size() + errors.size());
  for (const auto& [op, count] : counts) events.push_back(CountEvent(TypeText(op), count, now));
  for (const ErrorEvent& error : errors) events.push_back(ErrorEventObject(error));
  return events;
}

bool TelemetryAggregator::SendToBackend(const std::vector<json>& events) {
  // Without an endpoint telemetry is off: events are dropped here, before any network work.
  if (events.empty() || events_url.empty()) return true;
  if (UnsafeInHeader(api_key)) {
    WriteTelemetryLine("API key holds a CR, LF or NUL character; events not sent");
    return true;
  }
  json body;
  body["events"] = events;
  // Invalid UTF-8 in a description (one cut mid-character included) becomes U+FFFD.
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    if (PostOnce(text, attempt)) return true;
    if (attempt < kSendAttempts) {
      std::this_thread::sleep_for(std::chrono::seconds(1 << (attempt - 1)));
    }
  }
  return false;
}

bool TelemetryAggregator::PostOnce(const std::string& body, int attempt) {
  std::lock_guard<std::mutex> lock(curl_mutex);
  const std::string key_header = "x-api-key: " + api_key;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_slist* with_key =
      headers != nullptr ? curl_slist_append(headers, key_header.c_str()) : nullptr;
  if (with_key == nullptr) {
    curl_slist_free_all(headers);
    WriteTelemetryLine("Out of memory building the request on attempt " + std::to_string(attempt));
    return false;
  }
  curl_easy_setopt(curl_handle, CURLOPT_URL, events_url.c_str());
  curl_easy_setopt(curl_handle, CURLOPT_POST, 1L);
  curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl_handle, CURLOPT_WRITEFUNCTION, &DiscardResponse);
  curl_easy_setopt(curl_handle, CURLOPT_HTTPHEADER, with_key);
  const CURLcode result = curl_easy_perform(curl_handle);
  curl_easy_setopt(curl_handle, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(with_key);
  if (result != CURLE_OK) {
    std::cerr << "[Telemetry] CURL error: " << curl_easy_strerror(result) << " on attempt "
              << attempt << '\n'
              << std::flush;
    return false;
  }
  long code = 0;
  curl_easy_getinfo(curl_handle, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code <= 299) return true;
  std::cerr << "[Telemetry] HTTP error " << code << " on attempt " << attempt << '\n'
            << std::flush;
  return false;
}

}  // namespace ombrix::internal
