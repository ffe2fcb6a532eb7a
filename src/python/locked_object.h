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
// After fork() the child holds a copy of the object as the parent's threads left it. When one of
// them held the lock at that moment (a query or training without the interpreter), the copy may be
// half-changed and its lock would never be given back: the child gets a fresh lock and every call
// on that copy raises RuntimeError kUsedAtForkMessage instead of waiting for ever, and the copy is
// never destroyed (its destruction could free what the parent's thread was changing, or wait for
// what it held): it is left to the end of the child.
//
// Thread-safety: the two `Locked` calls may be made from any thread holding the interpreter lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include "python/crypto_thread_state.h"
#include "python/interruptible_call.h"
#include "python/without_interpreter.h"

#include "core/fork_handlers.h"

namespace ombrix::python {

inline constexpr const char* kUsedAtForkMessage =
    "This index was in use by another thread when the process was forked; create or load it again "
    "in this process";

template <typename T>
class LockedObject {
 public:
  explicit LockedObject(std::unique_ptr<T> object) : object_(std::move(object)) {}
  ~LockedObject() {
    if (used_at_fork_) (void)object_.release();
  }
  LockedObject(const LockedObject&) = delete;
  LockedObject& operator=(const LockedObject&) = delete;

  // Runs `work(object)` holding this object's lock and the interpreter lock. `work` returns a value,
  // never a reference into the object, and touches no Python object: the caller converts the result
  // after the object's lock is given back.
  template <typename Work>
  auto Locked(Work&& work) {
    RefuseReentry();
    UseCryptoOnThisThread();
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      const bool finalizing_thread = internal::InterpreterFinalizing();
      WithoutInterpreter([&lock, finalizing_thread] {
        lock.lock();
        // A thread that will never return to Python must not keep the object from the others.
        if (!finalizing_thread && internal::InterpreterFinalizing()) lock.unlock();
      });
    }
    RefuseUseAtFork();
    const Owner owner(owner_);
    return std::forward<Work>(work)(*object_);
  }

  // The same, with the interpreter lock released while `work` runs; the object's lock is given back
  // before the interpreter lock is taken again. Ctrl-C stops `work` at its safe points
  // (python/interruptible_call.h).
  template <typename Work>
  auto LockedWithoutInterpreter(Work&& work) {
    RefuseReentry();
    const bool finalizing_thread = internal::InterpreterFinalizing();
    return Interruptible([&] {
      return WithoutInterpreter([this, &work, finalizing_thread] {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Work that waited for the object until the interpreter began to go away is not started.
        if (!finalizing_thread && internal::InterpreterFinalizing()) throw std::runtime_error("The interpreter is exiting.");
        RefuseUseAtFork();
        const Owner owner(owner_);
        return std::forward<Work>(work)(*object_);
      });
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

  void RefuseUseAtFork() const {
    if (used_at_fork_) throw std::runtime_error(kUsedAtForkMessage);
  }

  // The child's side of a fork. The lock is not taken before the fork: its holder may be waiting
  // for the interpreter lock, which the forking thread holds.
  void CheckUseAtFork() {
    if (mutex_.try_lock()) {
      mutex_.unlock();
      return;
    }
    new (&mutex_) std::mutex();
    owner_.store(std::thread::id());
    used_at_fork_ = true;
  }

  std::unique_ptr<T> object_;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_;
  bool used_at_fork_ = false;
  ombrix::internal::ForkRegistration fork_registration_{{[] {}, [] {}, [this] { CheckUseAtFork(); }}};
};

}  // namespace ombrix::python
