// Usage telemetry of one client: the public operations of the client and its indexes add to
// per-operation counters and to a short list of error events; a background thread turns them
// into event objects every 10 seconds and posts them as one JSON request. Batches whose send
// failed wait in a bounded retry queue and go out first with the next batch. `CheckBackend` sends
// one "init" event synchronously on the calling thread.
//
// Where the events go is read from the environment when the aggregator is constructed:
// OMBRIX_TELEMETRY_ENDPOINT is the base URL of the service (see telemetry_endpoint.h); without it
// events are still collected but nothing is sent and no connection is opened.
// OMBRIX_TELEMETRY_CA_FILE, when set, is the CA bundle used to verify the service.
//
// Ownership: shared by a client and the indexes it makes; the last owner's release stops the
// thread and sends the final batch. Thread-safety: every public operation may be called from any
// thread at once.
//
// After fork() the child starts with no events and no background thread: what was collected
// before the fork belongs to the parent, which sends it. The child's own events are counted from
// then on; its first event starts a new background thread and the first send opens a new HTTP
// handle (the inherited one may hold the parent's connection and is left alone).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/fork_handlers.h"

namespace ombrix::internal {

// One recorded failure: the text given to AddErrorEvent and the Unix time it was recorded.
struct ErrorEvent {
  std::string message;
  time_t timestamp;
};

class TelemetryAggregator {
 public:
  enum class OperationType : int32_t { GET = 0, UPSERT = 1, QUERY = 2, DELETE = 3, INIT = 4 };

  // Hash of the counter table: an operation's integer value.
  struct EnumHash {
    size_t operator()(OperationType op) const noexcept { return static_cast<size_t>(op); }
  };

  // Sets up the HTTP handle and starts the background thread. Throws std::runtime_error
  // "[Telemetry] Failed to initialize curl handle" when libcurl cannot make a handle.
  explicit TelemetryAggregator(const std::string& api_key);
  // Shutdown(), then releases the HTTP handle.
  ~TelemetryAggregator();

  TelemetryAggregator(const TelemetryAggregator&) = delete;
  TelemetryAggregator& operator=(const TelemetryAggregator&) = delete;

  // Adds `count` (ignored when 0 or negative) to the counter of `op`.
  void AddEvent(OperationType op, int count);
  // Records one error event (ignored when empty); the oldest is dropped beyond 128 held.
  void AddErrorEvent(const std::string& message);
  // Sends one "init" event now, on the calling thread; failures end in a "[Telemetry] ..." line.
  void CheckBackend();
  // Stops and joins the background thread, then sends what is left. Later calls do nothing.
  void Shutdown();

 private:
  // Makes the HTTP handle and sets the options every request shares; the caller holds curl_mutex
  // (or is the constructor). Throws "[Telemetry] Failed to initialize curl handle".
  void OpenHandle();
  // In a forked child: starts the background thread again, once, unless shutting down.
  void RestartAfterFork();
  // The fork callbacks: the locks are taken before a fork (in the order the code takes them) and
  // released after it; the child also drops the parent's events, thread and HTTP handle.
  void LockForFork();
  void UnlockAfterFork();
  void ForgetParentAfterFork();
  void BackgroundLoop();
  void Flush();
  // Flush() for the background thread and Shutdown: a failure becomes a "[Telemetry] ..." line.
  void FlushSafely() noexcept;
  std::vector<nlohmann::json> CreateFormattedMessages();
  bool SendToBackend(const std::vector<nlohmann::json>& events);
  // One POST of `body` on the handle; true on a 2xx answer, else a "[Telemetry] ..." line.
  bool PostOnce(const std::string& body, int attempt);
  // Appends an error event; the caller holds errors_mutex.
  void AppendErrorLocked(const std::string& message);
  // Puts a failed batch back into the retry queue, keeping the newest 1000 events.
  void Requeue(std::vector<nlohmann::json> batch);

  std::string api_key;
  std::atomic<bool> stop_requested{false};
  std::thread worker;
  std::condition_variable wake_cv;
  std::mutex wake_mutex;
  std::mutex counters_mutex;
  // Counts accumulate in 64 bits (saturating). One event carries at most 2^31 - 1; the rest waits
  // for the next batch (after the final batch there is none).
  std::unordered_map<OperationType, int64_t, EnumHash> counters;
  std::mutex errors_mutex;
  std::vector<ErrorEvent> error_events;
  std::mutex retry_mutex;
  std::vector<nlohmann::json> retry_queue;
  CURL* curl_handle = nullptr;
  std::mutex curl_mutex;
  // Full URL of the events path; empty when telemetry is off (no endpoint, or one refused).
  std::string events_url;
  // Set in a forked child until its background thread is started again.
  std::atomic<bool> restart_pending{false};
  ForkRegistration fork_registration{{[this] { LockForFork(); }, [this] { UnlockAfterFork(); },
                                      [this] { ForgetParentAfterFork(); }}};
};

}  // namespace ombrix::internal
