// An owned native object whose calls from several Python threads are serialised by one lock per
// object. The Python `EncryptedIndex` is one (`IndexHandle`): the index itself takes no locks.
//
// The lock is waited for with the interpreter lock released. A thread that holds the object's lock
// may therefore need the interpreter (every call converts its result) or give it up for long
// native work (`LockedWithoutInterpreter`, for queries and training) without ever waiting on a
// thread that waits for the object while holding the interpreter.
//
// Thread-safety: the two `Locked` calls may be made from any thread holding the interpreter lock.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <pybind11/pybind11.h>

namespace ombrix::python {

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
    if (lock.owns_lock()) return lock;
    pybind11::gil_scoped_release waiting;
    lock.lock();
    return lock;
  }

  std::unique_ptr<T> object_;
  std::mutex mutex_;
};

}  // namespace ombrix::python
