// A background thread that calls one function at a steady pace while the thread that made it is
// busy elsewhere: a trainer renews its lease this way while it computes, so that a trainer that
// died holds others back for about one lease only. The first exception of a beat ends the beats;
// Stop() passes it on.
//
// Fork: a fork waits for a beat under way (the beat runs under the object's lock, which the fork
// takes first), so that the child inherits no lock the beat held. The child has no beating
// thread; its copy of the object is never used there (it lives on the stack of a thread that the
// child does not have), and would leave the thread handle alone if it were destroyed.
//
// Thread-safety: the making thread calls Stop() and destroys the object; `beat` runs on the
// background thread only and must not touch what the making thread uses meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/fork_handlers.h"

namespace ombrix::internal {

class Heartbeat {
 public:
  // Starts calling `beat` every `period`, the first time one period from now.
  Heartbeat(std::chrono::milliseconds period, std::function<void()> beat);
  // Stops the beats; what a beat threw is dropped.
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Stops the beats and waits for the thread; rethrows what a beat threw. Later calls do nothing.
  void Stop();

 private:
  void Run();
  void Join();

  std::chrono::milliseconds period_;
  std::function<void()> beat_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::unique_ptr<std::thread> thread_;
  // In a forked child the thread handle belongs to a thread of the parent: it is let go.
  ForkRegistration fork_registration_{{[this] { mutex_.lock(); }, [this] { mutex_.unlock(); },
                                       [this] {
                                         (void)thread_.release();
                                         mutex_.unlock();
                                       }}};
};

}  // namespace ombrix::internal
