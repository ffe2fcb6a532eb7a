// An owned native object whose calls from several Python threads are serialised by one lock per
// object. The Python `EncryptedIndex` is one (`IndexHandle`): the index itself takes no locks.
//
// The lock is waited for with the interpreter lock released. A thread that holds the object's lock
// may therefore need the interpreter (every call converts its result) or give it up for long
// native work (`LockedWithoutInterpreter`, for queries and training) without ever waiting on a
// thread that waits for the object while holding the interpreter.
//
// After fork() the child holds a copy of the object as the parent's threads left it. When one of
// them held the lock at that moment (a query or training without the interpreter), the copy may be
// half-changed and its lock would never be given back: the child gets a fresh lock and every call
// on that copy raises RuntimeError kUsedAtForkMessage instead of waiting for ever.
//
// Thread-safety: the two `Locked` calls may be made from any thread holding the interpreter lock.
#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/fork_handlers.h"

namespace ombrix::python {

inline constexpr const char* kUsedAtForkMessage =
    "This index was in use by another thread when the process was forked; create or load it again "
    "in this process";

template <typename T>
class LockedObject {
 public:
  explicit LockedObject(std::unique_ptr<T> object) : object_(std::move(object)) {}

  // Runs `work(object)` holding this object's lock and the interpreter lock. `work` returns a value,
  // never a reference into the object: the result is converted after the lock is given back.
  template <typename Work>
  auto Locked(Work&& work) {
    std::unique_lock<std::mutex> lock = Acquire();
    return std::forward<Work>(work)(*object_);
  }

  // The same, with the interpreter lock released while `work` runs: `work` must not touch Python.
  template <typename Work>
  auto LockedWithoutInterpreter(Work&& work) {
    std::unique_lock<std::mutex> lock = Acquire();
    pybind11::gil_scoped_release released;
    return std::forward<Work>(work)(*object_);
  }

 private:
  std::unique_lock<std::mutex> Acquire() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      pybind11::gil_scoped_release waiting;
      lock.lock();
    }
    if (used_at_fork_) throw std::runtime_error(kUsedAtForkMessage);
    return lock;
  }

  // The child's side of a fork. The lock is not taken before the fork: its holder may be waiting
  // for the interpreter lock, which the forking thread holds.
  void CheckUseAtFork() {
    if (mutex_.try_lock()) {
      mutex_.unlock();
      return;
    }
    new (&mutex_) std::mutex();
    used_at_fork_ = true;
  }

  std::unique_ptr<T> object_;
  std::mutex mutex_;
  bool used_at_fork_ = false;
  internal::ForkRegistration fork_registration_{{[] {}, [] {}, [this] { CheckUseAtFork(); }}};
};

}  // namespace ombrix::python
