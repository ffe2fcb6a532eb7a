/*
 * Holds per-thread pointers to the innermost installed check and to the team's stop flag. Each
 * constructor installs itself and each destructor puts back what it replaced, so the objects nest
 * and end in reverse order on their thread. A safe point tests the team flag first, then asks the
 * check only once its next allowed time has come.
 */
#include "core/interruption.h"

#include <utility>

namespace ombrix {

namespace {

thread_local InterruptionCheck* installed = nullptr;
thread_local const std::atomic<bool>* team_stopping = nullptr;

}  // namespace

InterruptionCheck::InterruptionCheck(std::function<bool()> interrupted)
    : interrupted_(std::move(interrupted)), replaced_(installed), next_check_(std::chrono::steady_clock::now()) {
  installed = this;
}

InterruptionCheck::~InterruptionCheck() { installed = replaced_; }

TeamStop::TeamStop(const std::atomic<bool>& stopping) : replaced_(team_stopping) { team_stopping = &stopping; }

TeamStop::~TeamStop() { team_stopping = replaced_; }

void StopIfInterrupted() {
  if (team_stopping != nullptr && team_stopping->load(std::memory_order_relaxed)) throw InterruptedError();
  InterruptionCheck* check = installed;
  if (check == nullptr || !check->interrupted_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < check->next_check_) return;
  // The next time is set before asking, so the next safe point waits the full 50 ms even if this
  // call throws.
  check->next_check_ = now + kInterruptionCheckInterval;
  if (check->interrupted_()) throw InterruptedError();
}

}  // namespace ombrix
