// An owned native object whose calls from several Python threads are serialised by one lock per
// object. The Python `EncryptedIndex` is one (`IndexHandle`): the index itself takes no locks.
//
// The lock is waited for with the interpreter lock released, so a thread that holds the object's
// lock may need the interpreter or give it up for long native work (`LockedWithoutInterpreter`,
// for queries and training) without ever waiting on a thread that waits for the object while
// holding the interpreter. The work done under the object's lock never runs Python code: callers
// convert their Python input before and their results after. Should Python code still run under
// it (a callback, a finalizer or a signal handler) and call the same object, the nested call is
// refused with std::runtime_error instead of waiting for ever on its own thread.
//
// Thread-safety: the two `Locked` calls may be made from any thread holding the interpreter lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "python/without_interpreter.h"

namespace ombrix::python {

template <typename T>
class LockedObject {
 public:
  explicit LockedObject(std::unique_ptr<T> object) : object_(std::move(object)) {}

  // Runs `work(object)` holding this object's lock and the interpreter lock. `work` returns a value,
  // never a reference into the object, and touches no Python object: the caller converts the result
  // after the object's lock is given back.
  template <typename Work>
  auto Locked(Work&& work) {
    RefuseReentry();
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      const bool finalizing_thread = internal::InterpreterFinalizing();
      WithoutInterpreter([&lock, finalizing_thread] {
        lock.lock();
        // A thread that will never return to Python must not keep the object from the others.
        if (!finalizing_thread && internal::InterpreterFinalizing()) lock.unlock();
      });
    }
    const Owner owner(owner_);
    return std::forward<Work>(work)(*object_);
  }

  // The same, with the interpreter lock released while `work` runs; the object's lock is given back
  // before the interpreter lock is taken again.
  template <typename Work>
  auto LockedWithoutInterpreter(Work&& work) {
    RefuseReentry();
    const bool finalizing_thread = internal::InterpreterFinalizing();
    return WithoutInterpreter([this, &work, finalizing_thread] {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Work that waited for the object until the interpreter began to go away is not started.
      if (!finalizing_thread && internal::InterpreterFinalizing()) throw std::runtime_error("The interpreter is exiting.");
      const Owner owner(owner_);
      return std::forward<Work>(work)(*object_);
    });
  }

 private:
  // Records the thread that holds the lock for as long as it holds it.
  class Owner {
   public:
    explicit Owner(std::atomic<std::thread::id>& owner) : owner_(owner) { owner_.store(std::this_thread::get_id()); }
    ~Owner() { owner_.store(std::thread::id()); }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

   private:
    std::atomic<std::thread::id>& owner_;
  };

  void RefuseReentry() const {
    if (owner_.load() == std::this_thread::get_id()) {
      throw std::runtime_error(
          "This object is already in use by the calling thread: a callback, finalizer or signal handler that ran "
          "during one of its calls called it again. Call it once the first call has returned.");
    }
  }

  std::unique_ptr<T> object_;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_;
};

}  // namespace ombrix::python
