/*
 * Counts usage per operation and keeps recent error messages, each under its own mutex. Every 10
 * seconds a background thread drains both into JSON event objects, puts them after any events
 * waiting for retry, and posts them as one request of up to three attempts. A batch that still
 * fails goes back into a retry queue holding at most 1000 events, newest kept. One libcurl handle,
 * guarded by curl_mutex, serves both the background thread and CheckBackend. Fork callbacks take
 * every lock but curl_mutex before a fork, and the child clears what it inherited.
 */
#include "index/telemetry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/logger.h"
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
// One count event carries at most 2^31 - 1. For example, a counter of 3,000,000,000 sends
// 2,147,483,647 and keeps 852,516,353 for the next batch.
constexpr int64_t kMaxEventCount = std::numeric_limits<int32_t>::max();
constexpr const char* kRetryOverflowMessage =
    "Retry queue size limit reached, discarding older events.";
// Tried in this order; the first one that opens for reading is used.
constexpr const char* kCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/usr/share/ssl/certs/ca-bundle.crt", "/usr/local/share/certs/ca-root-nss.crt",
    "/etc/ssl/cert.pem"};

// The random numbers of the event UUIDs: one engine for the process, behind a lock so that
// simultaneous callers do not race on it. A forked child seeds its copy afresh, or its UUIDs would
// repeat the parent's.
class UuidRandom {
 public:
  uint32_t Next() {
    std::lock_guard<std::mutex> lock(mutex_);
    return distribution_(engine_);
  }

 private:
  std::mutex mutex_;
  std::mt19937 engine_{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> distribution_{0, 0xFFFFFFFFu};
  // The first callback locks before the fork, so the child never inherits a mutex held in the
  // middle of a draw. The second unlocks in the parent, and the third reseeds the child's engine
  // and then unlocks.
  ForkRegistration fork_registration_{{[this] { mutex_.lock(); }, [this] { mutex_.unlock(); },
                                       [this] {
                                         engine_.seed(std::random_device{}());
                                         mutex_.unlock();
                                       }}};
};

// A random version-4 UUID in its 8-4-4-4-12 lowercase form.
std::string GenerateUUID() {
  // A function-local static, constructed once on the first call even when callers race.
  static UuidRandom random;
  const uint32_t a = random.Next(), b = random.Next(), c = random.Next(), d = random.Next();
  char text[37];
  // The third group keeps b's low 12 bits and sets its top nibble to 4, the version. The fourth
  // forces the top two bits to 10, the variant: for c = 0xABCDEF01, (0xABCD & 0x3FFF) | 0x8000
  // gives 0xABCD. The last 12 digits are c's low 16 bits followed by d, which makes 36 characters
  // plus the terminator, hence 37.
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
  // Reached only for a value outside the enumerators.
  return "unknown";
}

json CountEvent(const char* type, int64_t count, time_t timestamp) {
  return json{{"count", count},
              {"timestamp", static_cast<uint64_t>(timestamp)},
              {"type", type},
              {"uuid", GenerateUUID()}};
}

json ErrorEventObject(const ErrorEvent& event) {
  // The cut counts bytes, not characters: a 300-byte message keeps its first 256 bytes.
  return json{{"description", event.message.substr(0, kMaxDescriptionBytes)},
              {"timestamp", static_cast<uint64_t>(event.timestamp)},
              {"type", "error"},
              {"uuid", GenerateUUID()}};
}

// Telemetry's own troubles never fail the caller's operation; they are reported as ERROR lines of
// the process logger (which outlives every aggregator, unlike a caller's), so that its level
// governs them.
void WriteTelemetryLine(const std::string& text) { Logger::instance().error("[Telemetry] " + text); }

// The events URL from OMBRIX_TELEMETRY_ENDPOINT; empty (telemetry off) when unset or refused.
std::string EventsUrlFromEnvironment() {
  const char* base_url = std::getenv("OMBRIX_TELEMETRY_ENDPOINT");
  // An unset or empty variable turns telemetry off silently; only a refused value is logged.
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
  // A configured path is passed to libcurl without first being checked for readability.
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
  // The explicit length 3 puts the NUL in the search set; a bare literal would end at it. A CR or
  // LF would end the header line early.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// The write callback claims every byte, so the response body is dropped instead of going to
// libcurl's default output, stdout.
size_t DiscardResponse(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

TelemetryAggregator::TelemetryAggregator(const std::string& api_key) : api_key(api_key) {
  static std::once_flag curl_ready;
  // curl_global_init runs once per process, before any handle is made.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  events_url = EventsUrlFromEnvironment();
  // Called before the try block: if it throws, there is no handle yet to clean up.
  OpenHandle();
  try {
    // Gives every operation an entry, so the counter map has all five keys from the start.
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

void TelemetryAggregator::OpenHandle() {
  curl_handle = curl_easy_init();
  if (curl_handle == nullptr) {
    throw std::runtime_error("[Telemetry] Failed to initialize curl handle");
  }
  curl_easy_setopt(curl_handle, CURLOPT_SSL_VERIFYPEER, 1L);
  // A value of 2 requires the certificate to match the host name.
  curl_easy_setopt(curl_handle, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = CaBundle();
  if (!ca_file.empty()) curl_easy_setopt(curl_handle, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl_handle, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl_handle, CURLOPT_CONNECTTIMEOUT, 5L);
  // Keeps libcurl's timeouts from using signals, which other threads of the process could receive.
  curl_easy_setopt(curl_handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Plain http is allowed to loopback hosts only; a proxy would carry the key off the machine.
  if (events_url.rfind("http://", 0) == 0) curl_easy_setopt(curl_handle, CURLOPT_NOPROXY, "*");
}

TelemetryAggregator::~TelemetryAggregator() {
  // Shutdown comes first because its final flush still needs the handle.
  Shutdown();
  if (curl_handle != nullptr) curl_easy_cleanup(curl_handle);
}

void TelemetryAggregator::AddEvent(OperationType op, int count) {
  if (count <= 0) return;
  // Checked before any lock is taken, because RestartAfterFork takes wake_mutex itself.
  if (restart_pending.load(std::memory_order_relaxed)) RestartAfterFork();
  std::lock_guard<std::mutex> lock(counters_mutex);
  int64_t& counter = counters[op];
  // A saturating add: with counter = INT64_MAX - 1 and count = 5, the result stays at INT64_MAX.
  // Since count is positive, max - count cannot overflow.
  counter = counter > std::numeric_limits<int64_t>::max() - count
                ? std::numeric_limits<int64_t>::max()
                : counter + count;
}

void TelemetryAggregator::AddErrorEvent(const std::string& message) {
  if (message.empty()) return;
  if (restart_pending.load(std::memory_order_relaxed)) RestartAfterFork();
  std::lock_guard<std::mutex> lock(errors_mutex);
  AppendErrorLocked(message);
}

void TelemetryAggregator::AppendErrorLocked(const std::string& message) {
  ErrorEvent event{message, time(nullptr)};
  // With 128 events held, a 129th removes the oldest one.
  if (error_events.size() >= kMaxErrorEvents) error_events.erase(error_events.begin());
  error_events.push_back(std::move(event));
}

void TelemetryAggregator::CheckBackend() {
  // The result is not used: a failed init event is not queued for retry.
  SendToBackend({CountEvent(TypeText(OperationType::INIT), 1, time(nullptr))});
}

void TelemetryAggregator::Shutdown() {
  // Only the first call gets past this; the destructor's later call returns here.
  if (stop_requested.exchange(true)) return;
  {
    // The notification is sent under wake_mutex, so a loop between its stop check and its wait
    // cannot miss it.
    std::lock_guard<std::mutex> lock(wake_mutex);
    wake_cv.notify_all();
  }
  if (worker.joinable()) worker.join();
  // Runs after the join, so no other flush is running at the same time.
  FlushSafely();
}

void TelemetryAggregator::RestartAfterFork() {
  std::lock_guard<std::mutex> lock(wake_mutex);
  // Under wake_mutex, two threads racing here start at most one thread. A stopping aggregator only
  // clears the flag.
  if (!restart_pending.exchange(false) || stop_requested) return;
  worker = std::thread(&TelemetryAggregator::BackgroundLoop, this);
}

// retry_mutex comes before errors_mutex, the same order in which Requeue nests them.
void TelemetryAggregator::LockForFork() {
  wake_mutex.lock();
  counters_mutex.lock();
  retry_mutex.lock();
  errors_mutex.lock();
}

void TelemetryAggregator::UnlockAfterFork() {
  errors_mutex.unlock();
  retry_mutex.unlock();
  counters_mutex.unlock();
  wake_mutex.unlock();
}

void TelemetryAggregator::ForgetParentAfterFork() {
  // The parent's thread does not exist here and a send of it may have been under way: its thread
  // object, wake-up condition (waited on by that thread), HTTP lock and handle are replaced
  // without being destroyed, which would wait for the thread or speak on the parent's connection.
  new (&worker) std::thread();
  new (&wake_cv) std::condition_variable();
  new (&curl_mutex) std::mutex();
  curl_handle = nullptr;
  // These locks were taken by LockForFork in the parent, and the child's copies still hold them,
  // released at the end.
  for (auto& counter : counters) counter.second = 0;
  error_events.clear();
  retry_queue.clear();
  restart_pending = !stop_requested;
  UnlockAfterFork();
}

void TelemetryAggregator::BackgroundLoop() {
  while (true) {
    // The deadline is set after the previous flush, so the period is 10 seconds plus the time that
    // send took, retry sleeps included.
    const auto deadline = std::chrono::steady_clock::now() + kBatchInterval;
    if (stop_requested) return;
    {
      std::unique_lock<std::mutex> lock(wake_mutex);
      // The predicate covers spurious wakeups and ends the wait early on Shutdown.
      wake_cv.wait_until(lock, deadline, [this] { return stop_requested.load(); });
    }
    // A stop skips the flush here; Shutdown makes the final flush after the join.
    if (stop_requested) return;
    FlushSafely();
  }
}

void TelemetryAggregator::FlushSafely() noexcept {
  try {
    Flush();
  } catch (const std::exception& failure) {
    try {
      // Building the log line can itself throw, so it gets its own try block; nothing escapes this
      // noexcept function.
      WriteTelemetryLine(std::string("Batch dropped: ") + failure.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void TelemetryAggregator::Flush() {
  // Built before retry_mutex is taken, so the counter and error locks are never held together with
  // it.
  std::vector<json> messages = CreateFormattedMessages();
  std::vector<json> batch;
  {
    std::lock_guard<std::mutex> lock(retry_mutex);
    if (retry_queue.empty() && messages.empty()) return;
    // The swap empties the queue, and the older events lead the batch.
    batch.swap(retry_queue);
  }
  batch.insert(batch.end(), std::make_move_iterator(messages.begin()),
               std::make_move_iterator(messages.end()));
  // When the send fails, the whole batch goes back: retried events and new ones alike.
  if (!SendToBackend(batch)) Requeue(std::move(batch));
}

void TelemetryAggregator::Requeue(std::vector<json> batch) {
  std::lock_guard<std::mutex> lock(retry_mutex);
  const size_t queued = retry_queue.size();
  // Only the batch's newest events fill the room left. For example, with 900 queued and a batch of
  // 300, the last 100 are kept and 200 are reported as discarded.
  const size_t kept = std::min(batch.size(), kMaxRetryEvents - std::min(queued, kMaxRetryEvents));
  retry_queue.insert(retry_queue.end(), std::make_move_iterator(batch.end() - kept),
                     std::make_move_iterator(batch.end()));
  if (kept == batch.size()) return;
  WriteTelemetryLine("Warning: Retry queue size limit reached, discarding " +
                     std::to_string(queued + batch.size() - kMaxRetryEvents) + " older events.");
  std::lock_guard<std::mutex> errors_lock(errors_mutex);
  // Still under retry_mutex. The overflow becomes an error event and reaches the service with the
  // next batch.
  AppendErrorLocked(kRetryOverflowMessage);
}

std::vector<json> TelemetryAggregator::CreateFormattedMessages() {
  // One timestamp is shared by every count event of the batch.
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
    // The swapped-in vector has no capacity, so the reserve restores it.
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
      // Sleeps 1 second after the first failure and 2 seconds after the second; there is no sleep
      // after the last attempt.
      std::this_thread::sleep_for(std::chrono::seconds(1 << (attempt - 1)));
    }
  }
  return false;
}

bool TelemetryAggregator::PostOnce(const std::string& body, int attempt) {
  // The lock serializes CheckBackend and the background flush on the one shared handle.
  std::lock_guard<std::mutex> lock(curl_mutex);
  // A forked child has no handle until here. OpenHandle's exception propagates to the caller.
  if (curl_handle == nullptr) OpenHandle();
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
  // libcurl does not copy POSTFIELDS; `body` outlives the perform below.
  curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl_handle, CURLOPT_WRITEFUNCTION, &DiscardResponse);
  curl_easy_setopt(curl_handle, CURLOPT_HTTPHEADER, with_key);
  const CURLcode result = curl_easy_perform(curl_handle);
  // Cleared before the list is freed, so the handle keeps no pointer to freed memory.
  curl_easy_setopt(curl_handle, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(with_key);
  if (result != CURLE_OK) {
    WriteTelemetryLine(std::string("CURL error: ") + curl_easy_strerror(result) + " on attempt " +
                       std::to_string(attempt));
    return false;
  }
  long code = 0;
  curl_easy_getinfo(curl_handle, CURLINFO_RESPONSE_CODE, &code);
  // Redirects are not followed, so a 3xx answer also counts as a failed attempt.
  if (code >= 200 && code <= 299) return true;
  WriteTelemetryLine("HTTP error " + std::to_string(code) + " on attempt " + std::to_string(attempt));
  return false;
}

}  // namespace ombrix::internal
