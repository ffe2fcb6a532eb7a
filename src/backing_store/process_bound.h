// A server connection that belongs to the process that opened it. A child made by fork() holds a
// copy of the parent's connection object over the very same socket: were it to send a statement,
// its bytes would interleave with the parent's and both sessions would break. So in any other
// process than the opener, using the connection throws (the child must open its own, by creating
// or loading its index again), and dropping it leaves the parent's session alone: nothing is sent
// and the handle's memory stays with the child until it ends.
//
// `Owner` is the std::unique_ptr that owns the handle (PgConnection, RedisContextPtr). Not
// thread-safe, like the handle it holds.
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "backing_store/keystore.h"

namespace ombrix_encrypted_index::internal::backing_store {

inline constexpr const char* kInheritedConnectionMessage =
    "This connection was opened by another process, which this one was forked from; a forked "
    "process must create or load its index again to get its own connection";

template <typename Owner>
class ProcessBound {
 public:
  using Handle = typename Owner::pointer;

  ProcessBound() = default;
  ~ProcessBound() { LeaveIfInherited(); }
  ProcessBound(const ProcessBound&) = delete;
  ProcessBound& operator=(const ProcessBound&) = delete;

  ProcessBound& operator=(Owner owner) {
    LeaveIfInherited();
    owner_ = std::move(owner);
    opener_ = getpid();
    return *this;
  }

  void reset(Handle handle = nullptr) { *this = Owner(handle); }

  // The handle; throws InheritedConnectionError in a forked child.
  Handle get() const {
    if (owner_ && opener_ != getpid()) throw InheritedConnectionError(kInheritedConnectionMessage);
    return owner_.get();
  }
  Handle operator->() const { return get(); }
  explicit operator bool() const { return static_cast<bool>(owner_); }

 private:
  void LeaveIfInherited() {
    if (owner_ && opener_ != getpid()) (void)owner_.release();
  }

  Owner owner_;
  pid_t opener_ = 0;
};

}  // namespace ombrix_encrypted_index::internal::backing_store
