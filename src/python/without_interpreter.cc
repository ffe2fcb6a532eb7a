#include "python/without_interpreter.h"

#include <atomic>

#include "core/fork_handlers.h"
#include "python/crypto_thread_state.h"

namespace ombrix::python {

namespace {

std::atomic<int> native_work{0};
// This thread's share of native_work: a forked child has only the forking thread, and waits at
// exit only for its work, not for the work of the parent's other threads.
thread_local int native_work_of_this_thread = 0;
// Set once the interpreter is gone: Py_IsFinalizing may say otherwise by then.
std::atomic<bool> interpreter_gone{false};

// Run by the interpreter at the very end of its finalisation: threads that finish their native
// work from now on park instead of taking the interpreter back.
void AwaitNativeWork() {
  interpreter_gone.store(true);
  while (native_work.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

namespace internal {

bool InterpreterFinalizing() {
  if (interpreter_gone.load()) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void NativeWorkStarts() {
  UseCryptoOnThisThread();
  ++native_work_of_this_thread;
  native_work.fetch_add(1);
}

void NativeWorkEnds() {
  --native_work_of_this_thread;
  native_work.fetch_sub(1);
}

}  // namespace internal

void WaitForNativeWorkAtExit() {
  static const bool registered = Py_AtExit(&AwaitNativeWork) == 0;
  (void)registered;
  static ombrix::internal::ForkRegistration forget_the_parents_work(
      {[] {}, [] {}, [] { native_work.store(native_work_of_this_thread); }});
}

}  // namespace ombrix::python
