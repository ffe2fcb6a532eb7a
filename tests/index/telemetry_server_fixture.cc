/*
 * Runs the telemetry server script as a child python3 process, with a pipe to its stdin and one
 * from its stdout. A background thread turns that stdout into a queue of lines. The first line
 * gives the port and CA file, and NextRequest parses each later line as one request. Closing the
 * child's stdin ends it, so the destructor closes that pipe, waits for the child and only then
 * joins the reader. ScopedEnv and MakeAggregator hold the endpoint variables only for the duration
 * of the aggregator's constructor call.
 */
#include "index/telemetry_server_fixture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

// posix_spawnp passes this process's environment to the child, including any variable a live
// ScopedEnv has set.
extern char** environ;

namespace ombrix_test {
// Parses `body` anew on every call; `at` throws when the body holds no "events" member.
nlohmann::ordered_json ReceivedRequest::Events() const {
  return nlohmann::ordered_json::parse(body).at("events");
}

TelemetryServer::TelemetryServer(const Options& options) : tls_(options.tls) {
  std::vector<std::string> args = {"python3", OMBRIX_TELEMETRY_SERVER_SCRIPT, "--host",
                                   options.host};
  if (options.tls) args.push_back("--tls");
  if (!options.statuses.empty()) args.insert(args.end(), {"--statuses", options.statuses});
  if (!options.san.empty()) args.insert(args.end(), {"--san", options.san});
  std::vector<char*> argv;
  // The pointers point into the strings of `args`, which stay alive until the spawn call has
  // copied them.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int input[2];
  int output[2];
  // O_CLOEXEC keeps every pipe end out of the child except the two dup2 copies on its stdin and
  // stdout. A child holding the write end of its own stdin would never see end of input, and the
  // destructor's close would not stop it.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends; while output[1] stayed open here, read in ReadOutput would
  // never return 0 after the child exits.
  close(input[0]);
  close(output[1]);
  to_server_ = input[1];
  from_server_ = output[0];
  // The descriptors are kept even on failure so that the destructor closes them; pid_ of -1 keeps
  // waitpid from running.
  if (spawned != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start python3 for the telemetry server";
    return;
  }
  // The reader must run before the wait below, because NextLine only sees lines that ReadOutput
  // has queued.
  reader_ = std::thread([this] { ReadOutput(); });
  const std::optional<std::string> ready = NextLine(std::chrono::seconds(20));
  if (!ready) {
    ADD_FAILURE() << "the telemetry server did not start";
    return;
  }
  const nlohmann::json address = nlohmann::json::parse(*ready);
  port_ = address.at("port").get<int>();
  ca_file_ = address.at("ca_file").get<std::string>();
}

TelemetryServer::~TelemetryServer() {
  // The order matters: closing stdin ends the child, and once it exits its stdout closes, so read
  // returns 0 and the join cannot hang.
  if (to_server_ >= 0) close(to_server_);  // end of stdin stops the server
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  if (reader_.joinable()) reader_.join();
  if (from_server_ >= 0) close(from_server_);
}

std::string TelemetryServer::BaseUrl(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void TelemetryServer::ReadOutput() {
  std::string pending;
  char chunk[65536];
  ssize_t got;
  // Reads until end of file or an error. A line split across chunks waits in `pending` until its
  // newline arrives, and a last line without a newline is dropped.
  while ((got = read(from_server_, chunk, sizeof chunk)) > 0) {
    pending.append(chunk, static_cast<size_t>(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      {
        // The lock covers only the push; waiters are woken after it is released.
        std::lock_guard<std::mutex> lock(lines_mutex_);
        lines_.push_back(pending.substr(0, end));
      }
      lines_cv_.notify_all();
      pending.erase(0, end + 1);
    }
  }
}

std::optional<std::string> TelemetryServer::NextLine(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lines_mutex_);
  // The predicate makes a line that is already queued return at once; nullopt only when the queue
  // is still empty at the timeout.
  if (!lines_cv_.wait_for(lock, timeout, [this] { return !lines_.empty(); })) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<ReceivedRequest> TelemetryServer::NextRequest(std::chrono::milliseconds timeout) {
  const std::optional<std::string> line = NextLine(timeout);
  if (!line) return std::nullopt;
  // Each `at` throws when the record lacks that member, so a malformed line ends the test with an
  // exception.
  const nlohmann::json record = nlohmann::json::parse(*line);
  ReceivedRequest request;
  request.method = record.at("method");
  request.path = record.at("path");
  request.headers = record.at("headers").get<std::map<std::string, std::string>>();
  request.body = record.at("body");
  request.body_is_utf8 = record.at("body_is_utf8");
  request.status = record.at("status");
  request.time = record.at("time");
  return request;
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // The old value is kept for the destructor; a variable that was unset stays nullopt and is unset
  // again. Nested scopes on one name restore correctly only in reverse order.
  if (const char* previous = std::getenv(name)) previous_ = previous;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string WithoutLogStamp(const std::string& line) {
  // The length of a bracketed local-time stamp, 21 characters.
  constexpr size_t kStamp = sizeof("[2026-03-01 14:05:09]") - 1;
  // A line counts as stamped when a ']' ends those 21 characters and a '[' follows, so
  // "<stamp>[ERROR] x" becomes "[ERROR] x". A line of exactly 21 characters stays unchanged.
  const bool stamped = line.size() > kStamp && line[0] == '[' && line[kStamp - 1] == ']' && line[kStamp] == '[';
  return stamped ? line.substr(kStamp) : line;
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    // find gives npos after the last newline, and min clamps it so a final line without a newline
    // is still read. A trailing newline adds no empty line, and empty text yields no lines.
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = WithoutLogStamp(text.substr(start, end - start));
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::unique_ptr<ombrix::internal::TelemetryAggregator> MakeAggregator(
    const std::string& base_url, const std::string& ca_file, const std::string& api_key) {
  // An empty `ca_file` unsets the CA variable rather than setting it empty; both variables get
  // their earlier values back once the aggregator has been built.
  ScopedEnv endpoint("OMBRIX_TELEMETRY_ENDPOINT", base_url);
  ScopedEnv trusted("OMBRIX_TELEMETRY_CA_FILE",
                    ca_file.empty() ? std::nullopt : std::optional<std::string>(ca_file));
  return std::make_unique<ombrix::internal::TelemetryAggregator>(api_key);
}

std::unique_ptr<ombrix::internal::TelemetryAggregator> MakeAggregator(
    const TelemetryServer& server, const std::string& api_key) {
  return MakeAggregator(server.BaseUrl(), server.CaFile(), api_key);
}

}  // namespace ombrix_test
