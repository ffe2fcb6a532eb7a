// Test support for telemetry: a loopback telemetry service (tests/index/telemetry_server.py run
// as a child process) whose received requests the test reads back, scoped environment
// variables, and an aggregator pointed at a server. An object that makes its own aggregator
// (a client) reports to a server when it is built inside
// `ScopedEnv endpoint("OMBRIX_TELEMETRY_ENDPOINT", server.BaseUrl());` (plain HTTP needs no CA);
// destroying its last owner sends the final batch, which the test then reads with NextRequest.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/telemetry.h"

namespace ombrix_test {

// One request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool body_is_utf8 = false;
  int status = 0;      // the code the server answered
  double time = 0.0;   // arrival, seconds on the monotonic clock

  // The "events" array of the body, objects kept in the order they were written.
  nlohmann::ordered_json Events() const;
};

class TelemetryServer {
 public:
  struct Options {
    bool tls = false;
    std::string host = "127.0.0.1";
    std::string statuses;  // comma-separated codes for the first requests, then 200
    std::string san;       // certificate subject alternative names; empty: the default
  };

  // Starts the server and waits until it listens; a failure to start fails the test (ADD_FAILURE)
  // and leaves a server that receives nothing.
  explicit TelemetryServer(const Options& options);
  // Stops the server and waits for it.
  ~TelemetryServer();
  TelemetryServer(const TelemetryServer&) = delete;
  TelemetryServer& operator=(const TelemetryServer&) = delete;

  // "<scheme>://<host>:<port>" with `host` as written into the URL.
  std::string BaseUrl(const std::string& host = "127.0.0.1") const;
  // The self-signed certificate of a TLS server; empty for plain HTTP.
  const std::string& CaFile() const { return ca_file_; }

  // The next request received within `timeout`, or nullopt.
  std::optional<ReceivedRequest> NextRequest(std::chrono::milliseconds timeout);

 private:
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout);
  // Drains the server's output into `lines_` so that the server never blocks on a full pipe
  // while the test waits on the aggregator.
  void ReadOutput();

  bool tls_ = false;
  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  std::thread reader_;
  std::mutex lines_mutex_;
  std::condition_variable lines_cv_;
  std::deque<std::string> lines_;
  int port_ = 0;
  std::string ca_file_;
};

// Sets (or with nullopt unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The lines of `text` that start with `prefix`, in order.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix);
// A logger line without its "[<local time>]" stamp ("[ERROR] text"); other lines unchanged.
std::string WithoutLogStamp(const std::string& line);

// An aggregator sending to `base_url`, trusting `ca_file` when it is not empty.
std::unique_ptr<ombrix::internal::TelemetryAggregator> MakeAggregator(
    const std::string& base_url, const std::string& ca_file = "",
    const std::string& api_key = "test-api-key");

// An aggregator sending to `server`.
std::unique_ptr<ombrix::internal::TelemetryAggregator> MakeAggregator(
    const TelemetryServer& server, const std::string& api_key = "test-api-key");

}  // namespace ombrix_test
