#include "python/crypto_thread_state.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "core/fork_handlers.h"

namespace ombrix::python {
namespace {

using ombrix::internal::ForkExcludedSection;

// One per thread that called the module; its destruction at the thread's end leaves OpenSSL.
class CryptoThread {
 public:
  CryptoThread() {
    const ForkExcludedSection no_fork;
    ERR_set_mark();  // the first use of the error queue registers the thread
    ERR_pop_to_mark();
  }
  ~CryptoThread() {
    const ForkExcludedSection no_fork;
    OPENSSL_thread_stop();
  }
  CryptoThread(const CryptoThread&) = delete;
  CryptoThread& operator=(const CryptoThread&) = delete;
};

}  // namespace

void UseCryptoOnThisThread() {
  thread_local CryptoThread thread;
  (void)thread;
}

}  // namespace ombrix::python
