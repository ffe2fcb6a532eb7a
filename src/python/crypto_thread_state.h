// OpenSSL's per-thread state of the threads that call this module, kept out of the way of fork().
// OpenSSL registers each thread at its first use and unregisters it when the thread ends (from a
// thread-specific destructor that runs after Python's join() has returned), both under one global
// lock that no fork handler of OpenSSL takes. A thread that is joined and then forks can thus leave
// a child whose copy of that lock is held by a thread that does not exist there, and the child's
// first thread to use OpenSSL waits for ever. Every thread that calls the module is registered with
// OpenSSL on its first call and unregistered by a destructor of its own before it ends, both inside
// a section that a fork waits for (core/fork_handlers.h).
//
// Thread-safety: `UseCryptoOnThisThread` may be called from any thread, any number of times.
#pragma once

namespace ombrix::python {

// Registers the calling thread with OpenSSL (once per thread) and arranges that it leaves
// OpenSSL before it ends, never during a fork.
void UseCryptoOnThisThread();

}  // namespace ombrix::python
