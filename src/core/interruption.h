// Safe points at which a long call (a training computing its quantizers, a large upsert between its
// slices, an index deletion before it removes anything, any call waiting for another process's
// re-layout, a read of items that other processes keep replacing) stops when the caller that made it asks it
// to; the Python module asks when Ctrl-C (SIGINT) arrives. The caller installs
// a check for its own thread for the length of the call, and the call's safe points on that thread ask it, at
// most once per kInterruptionCheckInterval, throwing InterruptedError when it says stop. A safe
// point is placed only where stopping leaves the index as a failure there would: the call's own
// failure handling undoes or keeps what it always does. Safe points on other threads (the workers
// of a parallel loop) or on a thread without a check cost two thread-local reads.
//
// A step that must run to its end once begun (a re-layout rewriting every record) installs a check
// that never stops it, which hides the caller's until the step is done.
//
// Thread-safety: a check belongs to the thread that installed it, and only that thread calls it.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>

namespace ombrix {

inline constexpr std::chrono::milliseconds kInterruptionCheckInterval{50};

// The exception of a call stopped at a safe point; the caller that asked knows why.
class InterruptedError : public std::exception {
 public:
  const char* what() const noexcept override { return "The call was interrupted by its caller."; }
};

class InterruptionCheck {
 public:
  // Installs `interrupted` (which returns true when the call is to stop) for the calling thread
  // until this object is destroyed; an empty function never stops the call. The check it replaces
  // is put back then.
  explicit InterruptionCheck(std::function<bool()> interrupted);
  ~InterruptionCheck();
  InterruptionCheck(const InterruptionCheck&) = delete;
  InterruptionCheck& operator=(const InterruptionCheck&) = delete;

 private:
  friend void StopIfInterrupted();

  std::function<bool()> interrupted_;
  InterruptionCheck* replaced_;
  std::chrono::steady_clock::time_point next_check_;
};

// A safe point: throws InterruptedError when the calling thread's check says stop, or when the
// thread works in a team that is stopping (TeamStop).
void StopIfInterrupted();

// A thread of a team that works for one call (cpu/parallel.h): while the object lives, the
// thread's safe points also throw InterruptedError once `stopping` is true, which the team sets
// when one of its iterations failed (the caller's interruption among them). So the team leaves its
// work at the next safe point of each thread instead of finishing it, and the caller, which waits
// for the whole team, returns soon after it was asked to stop. The previous team of the thread is
// put back when the object is destroyed.
class TeamStop {
 public:
  explicit TeamStop(const std::atomic<bool>& stopping);
  ~TeamStop();
  TeamStop(const TeamStop&) = delete;
  TeamStop& operator=(const TeamStop&) = delete;

 private:
  const std::atomic<bool>* replaced_;
};

}  // namespace ombrix
