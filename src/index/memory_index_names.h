// The names of the memory indexes that one client holds open. A memory index lives in its index
// object alone, so no backend refuses a second index of a name as PostgreSQL and Redis do: the
// client refuses it, for as long as the first index keeps its claim (until it is deleted or
// destroyed).
//
// Thread-safety: Claim may run on several threads at once, and a claim may end on any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/fork_handlers.h"

namespace ombrix::internal {

class MemoryIndexNames {
 public:
  // A claim on `name` that lasts as long as the returned object, or null while another claim on
  // it lasts.
  std::shared_ptr<const void> Claim(const std::string& name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<const void>> claims_;
  ForkRegistration fork_registration_{{[this] { mutex_.lock(); }, [this] { mutex_.unlock(); },
                                       [this] { mutex_.unlock(); }}};
};

}  // namespace ombrix::internal
