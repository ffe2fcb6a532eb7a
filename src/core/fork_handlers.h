// What keeps this library working in both processes after fork(). fork() copies only the calling
// thread: a lock that another thread held at that moment would stay locked in the child for ever,
// and a background thread is simply gone. An object with such state registers three callbacks
// for as long as it lives: `prepare` runs in the forking thread just before the fork (it takes the
// object's locks, so that no other thread is inside them when the process is copied), `parent`
// and `child` run just after it in the two processes (they release the locks; the child also
// drops what belonged to threads that do not exist in it). Prepare callbacks run newest first,
// the others oldest first.
//
// Most registrations belong to the process (a logger, an index, shared by every thread). One that
// belongs to the thread that made it (`ForkScope::kThread`: a helper thread that it runs while it
// works, whose object may live on its stack) is dropped in a child forked by any other thread,
// without its child callback: that thread does not exist in the child, which never ends the
// registration, and hands that thread's stack to the threads it starts.
//
// The same handlers keep the forking thread's OpenMP thread count in the child: the OpenMP
// runtime (LLVM's libomp) starts afresh in a child, with its default team size.
//
// A library that takes process-wide locks and has no fork handlers of its own (OpenSSL 3.0: its
// random generators, its store of algorithms, the threads it registers) is called only inside a
// `ForkExcludedSection`: a fork waits, before any prepare callback, until no thread is inside one,
// and holds back threads entering one until it is done, so that no child inherits such a lock held.
//
// Thread-safety: registrations may be made and dropped from any thread; a registration cannot
// end while a fork is under way (it waits for the fork to finish).
#pragma once

#include <functional>

namespace ombrix::internal {

struct ForkCallbacks {
  std::function<void()> prepare;
  std::function<void()> parent;
  std::function<void()> child;
};

// Who a registration belongs to: the whole process, or the thread that made it and ends it.
enum class ForkScope { kProcess, kThread };

// Registers `callbacks` on construction and drops them on destruction. A member of the object
// whose state the callbacks touch, declared after that state, so that it ends first. A
// registration of scope kThread must be ended by the thread that made it.
class ForkRegistration {
 public:
  explicit ForkRegistration(ForkCallbacks callbacks, ForkScope scope = ForkScope::kProcess);
  ~ForkRegistration();
  ForkRegistration(const ForkRegistration&) = delete;
  ForkRegistration& operator=(const ForkRegistration&) = delete;

 private:
  ForkCallbacks callbacks_;
};

// A stretch of calls that a fork must not split (see above), from construction to destruction.
// Sections nest on a thread. The threads of an OpenMP team started inside a section are covered by
// it and must not enter sections of their own: one held back by a fork under way would keep the
// section that the fork waits for from ending. Code inside a section takes no lock that a forking
// thread may hold (the Python interpreter's among them).
class ForkExcludedSection {
 public:
  ForkExcludedSection();
  ~ForkExcludedSection();
  ForkExcludedSection(const ForkExcludedSection&) = delete;
  ForkExcludedSection& operator=(const ForkExcludedSection&) = delete;
};

// Installs the process's fork handlers when that has not happened yet (registrations do it too):
// from then on a forked child starts with the forking thread's OpenMP thread count.
void InstallForkHandlers();

}  // namespace ombrix::internal
