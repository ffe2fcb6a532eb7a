#include "python/crypto_thread_state.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <shared_mutex>

#include "core/fork_handlers.h"

namespace ombrix::python {
namespace {

// Held shared while a thread joins or leaves OpenSSL, and exclusively by the forking thread. The
// child gets a new one: a lock taken for writing can only be given back by the thread that took it,
// which has another thread id in the child.
std::shared_mutex* joining_or_leaving = new std::shared_mutex();

std::shared_mutex& JoiningOrLeaving() { return *joining_or_leaving; }

// One per thread that called the module; its destruction at the thread's end leaves OpenSSL.
class CryptoThread {
 public:
  CryptoThread() {
    const std::shared_lock<std::shared_mutex> lock(JoiningOrLeaving());
    ERR_set_mark();  // the first use of the error queue registers the thread
    ERR_pop_to_mark();
  }
  ~CryptoThread() {
    const std::shared_lock<std::shared_mutex> lock(JoiningOrLeaving());
    OPENSSL_thread_stop();
  }
  CryptoThread(const CryptoThread&) = delete;
  CryptoThread& operator=(const CryptoThread&) = delete;
};

}  // namespace

void UseCryptoOnThisThread() {
  static ombrix::internal::ForkRegistration no_thread_joining_or_leaving(
      {[] { JoiningOrLeaving().lock(); }, [] { JoiningOrLeaving().unlock(); },
       [] { joining_or_leaving = new std::shared_mutex(); }});
  thread_local CryptoThread thread;
  (void)thread;
}

}  // namespace ombrix::python
