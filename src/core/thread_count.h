// The OpenMP thread count of one client's operation. A `ThreadCountScope` sets, for its lifetime,
// the default team size of the calling OS thread (what every parallel region opened on that thread
// asks for unless it names its own) to the client's `cpu_threads`, and gives the thread back the
// count it had. OpenMP keeps that count per thread: set on the thread that runs the operation, it
// holds whichever thread calls (another client's thread, a pool's worker) and leaves the caller's
// own setting as it found it. A count of 0 (or below) leaves the thread's count as it is: the
// OpenMP default unless the program set another.
//
// Thread-safety: touches the calling thread's setting only; used on the stack of one thread.
#pragma once

#include <omp.h>

namespace ombrix::internal {

class ThreadCountScope {
 public:
  explicit ThreadCountScope(int threads) : previous_(omp_get_max_threads()), set_(threads > 0) {
    if (set_) omp_set_num_threads(threads);
  }
  ~ThreadCountScope() {
    if (set_) omp_set_num_threads(previous_);
  }
  ThreadCountScope(const ThreadCountScope&) = delete;
  ThreadCountScope& operator=(const ThreadCountScope&) = delete;

 private:
  int previous_;
  bool set_;
};

}  // namespace ombrix::internal
