// The OpenMP loop of the cpu layer. `ParallelFor` runs body(i) for i = 0 .. n - 1 on the calling
// thread's default team (never more threads than iterations or than asked for), one iteration at a time on
// demand. Matrix products called from a body run on that body's thread (see distance.cc), so the thread count
// changes no result and no second thread team is started. An exception cannot leave an OpenMP
// region (that terminates the process): the first one thrown is kept, the remaining iterations
// are skipped, the safe points (core/interruption.h) that the team's threads reach in the
// iterations under way throw, and the first exception is rethrown on the calling thread after the
// loop. A loop given one thread runs on the calling thread without an OpenMP region.
//
// A step that may stop anywhere (a training computing its quantizers) keeps an IterationSafePoints
// object while it runs: then the loops its thread starts run a safe point before each iteration,
// so that the caller's interruption is seen while the team works, not only between loops.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "core/interruption.h"

namespace ombrix::internal::cpu {

// Distance terms (pairs x dimensions) of a query's scan below which one more thread costs more than
// it saves: 4 MiB of 128-dimensional rows, which one thread scans in a few hundred microseconds,
// while a team's helper that has gone to sleep, or lost its core on a busy machine, may take as
// long to join. A single query's scan of a few thousand rows thus stays on the calling thread.
inline constexpr uint64_t kMinDistanceTermsPerThread = uint64_t{1} << 20;

// Keeps the first exception thrown by the bodies it runs; thread-safe.
class FirstException {
 public:
  template <typename Body>
  void Run(Body&& body) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    try {
      body();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }

  void Rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

  // True once a body threw.
  const std::atomic<bool>& failed() const { return failed_; }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr error_;
};

// Whether the loops this thread starts run a safe point before each iteration; set by
// IterationSafePoints only.
inline thread_local bool iteration_safe_points = false;

// While it lives, the loops that the creating thread starts run a safe point before each iteration.
class IterationSafePoints {
 public:
  IterationSafePoints() : replaced_(std::exchange(iteration_safe_points, true)) {}
  ~IterationSafePoints() { iteration_safe_points = replaced_; }
  IterationSafePoints(const IterationSafePoints&) = delete;
  IterationSafePoints& operator=(const IterationSafePoints&) = delete;

 private:
  bool replaced_;
};

// `max_team` caps the team further, for loops whose work would not repay more threads.
template <typename Body>
void ParallelFor(uint64_t n, Body&& body, uint64_t max_team = UINT64_MAX) {
  if (n == 0) return;
  const bool safe_points = iteration_safe_points;
  const int threads = static_cast<int>(
      std::min({n, max_team, static_cast<uint64_t>(omp_get_max_threads())}));
  if (threads <= 1) {
    // One thread: no team to start (a region costs more than a small loop such as one query's),
    // and a region nested in a body stays on this thread as in a team.
    const int callers_threads = omp_get_max_threads();
    omp_set_num_threads(1);
    struct RestoreThreads {
      int threads;
      ~RestoreThreads() { omp_set_num_threads(threads); }
    } restore{callers_threads};
    for (uint64_t i = 0; i < n; ++i) {
      if (safe_points) StopIfInterrupted();
      body(i);
    }
    return;
  }
  FirstException errors;
#pragma omp parallel num_threads(threads)
  {
    // A region nested in a body stays on this thread; it only concerns this thread's work inside
    // the region.
    omp_set_num_threads(1);
    const TeamStop team(errors.failed());
#pragma omp for schedule(dynamic, 1)
    for (uint64_t i = 0; i < n; ++i) {
      errors.Run([&] {
        // The caller's own check runs on the calling thread only; the others see the team stop.
        if (safe_points) StopIfInterrupted();
        body(i);
      });
    }
  }
  errors.Rethrow();
}

}  // namespace ombrix::internal::cpu
