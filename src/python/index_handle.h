// The native object behind a Python `EncryptedIndex`: the index, owned, and a lock that serialises
// the calls made on it from several Python threads (the index itself takes no locks).
//
// Every binding of an index method runs its work through `Locked`. The lock is waited for with
// the interpreter lock released, so a thread that holds the index lock and then needs the
// interpreter (or releases it for long native work, as query and training do) never waits on a
// thread that waits for the index lock.
//
// Thread-safety: `Locked` may be called from any thread holding the interpreter lock.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <pybind11/pybind11.h>

#include "index/encrypted_index.h"

namespace ombrix::python {

class IndexHandle {
 public:
  explicit IndexHandle(std::unique_ptr<EncryptedIndex> index) : index_(std::move(index)) {}

  // Runs `work(index)` holding this object's lock; the interpreter lock is held when `work` starts.
  template <typename Work>
  decltype(auto) Locked(Work&& work) {
    std::unique_lock<std::mutex> lock = Acquire();
    return std::forward<Work>(work)(*index_);
  }

 private:
  std::unique_lock<std::mutex> Acquire() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    pybind11::gil_scoped_release waiting;
    lock.lock();
    return lock;
  }

  std::unique_ptr<EncryptedIndex> index_;
  std::mutex mutex_;
};

}  // namespace ombrix::python
