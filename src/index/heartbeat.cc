/*
 * Drives Heartbeat's background thread. The constructor starts the thread, which waits on the
 * condition variable one period at a time and calls the beat while holding the state's mutex. Join
 * sets the stop flag, wakes the thread and joins it. Stop also rethrows the first failure a beat
 * captured.
 */
#include "index/heartbeat.h"

#include <utility>

namespace ombrix::internal {

Heartbeat::Heartbeat(std::chrono::milliseconds period, std::function<void()> beat) : state_(std::make_unique<State>()) {
  state_->period = period;
  state_->beat = std::move(beat);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->thread = std::make_unique<std::thread>([state = state_.get()] { Run(*state); });
}

Heartbeat::~Heartbeat() { Join(); }

void Heartbeat::Stop() {
  Join();
  std::exception_ptr failure = std::exchange(state_->failure, nullptr);
  if (failure) std::rethrow_exception(failure);
}

void Heartbeat::Join() {
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    // Moving the handle out under the lock means a later Join finds no thread and returns at once.
    thread = std::move(state_->thread);
  }
  state_->wake.notify_all();
  if (thread && thread->joinable()) thread->join();
}

void Heartbeat::Run(State& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  while (!state.wake.wait_for(lock, state.period, [&state] { return state.stopping; })) {
    try {
      state.beat();
    } catch (...) {
      state.failure = std::current_exception();
      return;
    }
  }
}

}  // namespace ombrix::internal
