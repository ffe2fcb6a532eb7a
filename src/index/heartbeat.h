// A background thread that calls one function at a steady pace while the thread that made it is
// busy elsewhere: a trainer renews its lease this way while it computes, so that a trainer that
// died holds others back for about one lease only. The first exception of a beat ends the beats;
// Stop() passes it on.
//
// Fork: a fork waits for a beat under way (the beat runs under the object's lock, which the fork
// takes first), so that the child inherits no lock the beat held. The child has no beating
// thread. The state lives on the heap and its fork registration belongs to the making thread:
// in a child forked by another thread (which has no making thread either) the registration is
// dropped and the state never touched again; in a child forked by the making thread itself the
// thread handle, of the parent's thread, is let go, and Stop() there only ends the beats.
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
  struct State {
    std::chrono::milliseconds period;
    std::function<void()> beat;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::exception_ptr failure;
    std::unique_ptr<std::thread> thread;
    // In a child forked by the making thread the thread handle belongs to a thread of the parent:
    // it is let go.
    ForkRegistration fork_registration{{[this] { mutex.lock(); }, [this] { mutex.unlock(); },
                                        [this] {
                                          (void)thread.release();
                                          mutex.unlock();
                                        }},
                                       ForkScope::kThread};
  };

  static void Run(State& state);
  void Join();

  std::unique_ptr<State> state_;
};

}  // namespace ombrix::internal
