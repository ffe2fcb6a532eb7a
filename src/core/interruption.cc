#include "core/interruption.h"

#include <utility>

namespace ombrix {

namespace {

thread_local InterruptionCheck* installed = nullptr;

}  // namespace

InterruptionCheck::InterruptionCheck(std::function<bool()> interrupted)
    : interrupted_(std::move(interrupted)), replaced_(installed), next_check_(std::chrono::steady_clock::now()) {
  installed = this;
}

InterruptionCheck::~InterruptionCheck() { installed = replaced_; }

void StopIfInterrupted() {
  InterruptionCheck* check = installed;
  if (check == nullptr || !check->interrupted_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < check->next_check_) return;
  check->next_check_ = now + kInterruptionCheckInterval;
  if (check->interrupted_()) throw InterruptedError();
}

}  // namespace ombrix
