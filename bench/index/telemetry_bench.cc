// AddEvent from 8 threads at once, side by side: on an aggregator with nothing to send, and on
// one whose background thread is inside a send to a loopback server that holds its answer for
// 8 seconds (below the 10-second transfer time-out, so the send succeeds). Each iteration is a
// block of 64 calls whose duration is also kept, so the longest block shows whether any caller
// waited on the send. Prints ns per call for both, their ratio, and whether the send was still
// in flight when the measurement ended. Both runs must end within the 8 seconds: keep
// --benchmark_repetitions at 2 or below.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "index/telemetry.h"
#include "side_by_side.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrix::internal::TelemetryAggregator;

constexpr auto kFirstAnswerDelay = std::chrono::seconds(8);
constexpr int kCallsPerBlock = 64;
constexpr int kThreads = 8;
constexpr double kMinSeconds = 0.5;

// A plain-HTTP server on 127.0.0.1 for one client: it holds its answer to the first request for
// kFirstAnswerDelay and answers every later request at once.
class SlowServer {
 public:
  SlowServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("telemetry bench server");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~SlowServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until the first request has arrived and its answer is being held back.
  bool WaitForHeldRequest(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return held_cv_.wait_for(lock, timeout, [this] { return holding_; });
  }

  bool Holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }

 private:
  void Serve() {
    bool first = true;
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      std::string pending;
      while (!stop_ && ReadRequest(connection, pending)) {
        if (first) HoldAnswer();
        first = false;
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        if (write(connection, answer, sizeof answer - 1) < 0) break;
      }
      close(connection);
    }
  }

  void HoldAnswer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holding_ = true;
    }
    held_cv_.notify_all();
    const auto until = Clock::now() + kFirstAnswerDelay;
    while (!stop_ && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
  }

  // Reads one request (headers and a Content-Length body) off `connection`; false at its end.
  bool ReadRequest(int connection, std::string& pending) {
    size_t header_end;
    while ((header_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(connection, pending)) return false;
    }
    size_t body_length = 0;
    const std::string headers = pending.substr(0, header_end);
    for (size_t at = headers.find("\r\n"); at != std::string::npos;
         at = headers.find("\r\n", at + 2)) {
      if (strncasecmp(headers.c_str() + at + 2, "content-length:", 15) == 0) {
        body_length = std::strtoul(headers.c_str() + at + 17, nullptr, 10);
      }
    }
    while (pending.size() < header_end + 4 + body_length) {
      if (!ReadMore(connection, pending)) return false;
    }
    pending.erase(0, header_end + 4 + body_length);
    return true;
  }

  bool ReadMore(int connection, std::string& pending) {
    while (!stop_) {
      pollfd ready{connection, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(connection, chunk, sizeof chunk);
      if (got <= 0) return false;
      pending.append(chunk, static_cast<size_t>(got));
      return true;
    }
    return false;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable held_cv_;
  bool holding_ = false;
};

SlowServer* server = nullptr;
TelemetryAggregator* idle_telemetry = nullptr;
TelemetryAggregator* sending_telemetry = nullptr;
std::atomic<int64_t> longest_block_ns{0};

void AddEvents(benchmark::State& state, TelemetryAggregator* telemetry) {
  if (state.thread_index() == 0) longest_block_ns = 0;
  int64_t longest = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kCallsPerBlock; ++i) {
      telemetry->AddEvent(TelemetryAggregator::OperationType::UPSERT, 1);
    }
    longest = std::max<int64_t>(longest, (Clock::now() - start).count());
  }
  int64_t seen = longest_block_ns.load();
  while (seen < longest && !longest_block_ns.compare_exchange_weak(seen, longest)) {
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerBlock);
  if (state.thread_index() == 0) {
    state.counters["longest_block_us"] = static_cast<double>(longest_block_ns.load()) / 1000.0;
    state.counters["send_in_flight_at_end"] = server->Holding() ? 1 : 0;
  }
}

void BM_AddEvent_NothingToSend(benchmark::State& state) { AddEvents(state, idle_telemetry); }
void BM_AddEvent_DuringSlowSend(benchmark::State& state) { AddEvents(state, sending_telemetry); }

BENCHMARK(BM_AddEvent_NothingToSend)->Threads(kThreads)->UseRealTime()->MinTime(kMinSeconds);
BENCHMARK(BM_AddEvent_DuringSlowSend)->Threads(kThreads)->UseRealTime()->MinTime(kMinSeconds);

std::string RunName(const char* variant) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "/min_time:%.3f/real_time/threads:%d", kMinSeconds,
                kThreads);
  return std::string("BM_AddEvent_") + variant + suffix;
}

}  // namespace

int main(int argc, char** argv) {
  SlowServer slow_server;
  server = &slow_server;
  unsetenv("OMBRIX_TELEMETRY_ENDPOINT");
  auto idle = std::make_unique<TelemetryAggregator>("bench-api-key");
  setenv("OMBRIX_TELEMETRY_ENDPOINT", slow_server.BaseUrl().c_str(), 1);
  auto sending = std::make_unique<TelemetryAggregator>("bench-api-key");
  idle_telemetry = idle.get();
  sending_telemetry = sending.get();

  // The background thread's first batch goes out 10 seconds after construction.
  sending->AddEvent(TelemetryAggregator::OperationType::INIT, 1);
  std::printf("waiting for the background send to reach the slow server...\n");
  if (!slow_server.WaitForHeldRequest(std::chrono::seconds(15))) {
    std::fprintf(stderr, "the background thread sent nothing\n");
    return 1;
  }
  const auto held_since = Clock::now();

  ombrix_bench::SideBySideReporter reporter;
  if (!ombrix_bench::RunAll(argc, argv, reporter)) return 1;
  const double measured_s = std::chrono::duration<double>(Clock::now() - held_since).count();
  const bool still_held = slow_server.Holding();

  // Google Benchmark divides the wall time by the iterations of all threads: this is the time
  // per call of the 8 threads together; one thread's call takes kThreads times as long.
  const double idle_ns = reporter.Nanoseconds(RunName("NothingToSend")) / kCallsPerBlock;
  const double sending_ns = reporter.Nanoseconds(RunName("DuringSlowSend")) / kCallsPerBlock;
  if (idle_ns > 0 && sending_ns > 0) {
    std::printf("AddEvent, %d threads: %.1f ns per call with nothing to send, %.1f ns during a "
                "slow send (ratio %.2f); per call on one thread %.0f ns and %.0f ns\n",
                kThreads, idle_ns, sending_ns, sending_ns / idle_ns, idle_ns * kThreads,
                sending_ns * kThreads);
  }
  std::printf("both measurements ran within %.1f s of the send being held (%lld s); send still in "
              "flight after them: %s\n",
              measured_s, static_cast<long long>(kFirstAnswerDelay.count()),
              still_held ? "yes" : "no");
  sending.reset();
  idle.reset();
  return 0;
}
