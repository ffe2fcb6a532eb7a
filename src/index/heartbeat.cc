#include "index/heartbeat.h"

#include <utility>

namespace ombrix::internal {

Heartbeat::Heartbeat(std::chrono::milliseconds period, std::function<void()> beat)
    : period_(period), beat_(std::move(beat)) {
  std::lock_guard<std::mutex> lock(mutex_);
  thread_ = std::make_unique<std::thread>([this] { Run(); });
}

Heartbeat::~Heartbeat() { Join(); }

void Heartbeat::Stop() {
  Join();
  std::exception_ptr failure = std::exchange(failure_, nullptr);
  if (failure) std::rethrow_exception(failure);
}

void Heartbeat::Join() {
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread && thread->joinable()) thread->join();
}

void Heartbeat::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    try {
      beat_();
    } catch (...) {
      failure_ = std::current_exception();
      return;
    }
  }
}

}  // namespace ombrix::internal
