#include "core/fork_handlers.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace ombrix::internal {
namespace {

// The live registrations. Held from the prepare step until the parent and child steps have run,
// so that the set cannot change during a fork. Never destroyed: a registration may end during
// static destruction.
struct Registry {
  std::mutex mutex;
  std::vector<const ForkCallbacks*> entries;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// The forking thread's OpenMP thread count, read before the fork.
int forking_thread_team = 0;

void Prepare() {
  Registry& registry = TheRegistry();
  registry.mutex.lock();
  forking_thread_team = omp_get_max_threads();
  for (auto entry = registry.entries.rbegin(); entry != registry.entries.rend(); ++entry) (*entry)->prepare();
}

void Parent() {
  Registry& registry = TheRegistry();
  for (const ForkCallbacks* entry : registry.entries) entry->parent();
  registry.mutex.unlock();
}

void Child() {
  Registry& registry = TheRegistry();
  for (const ForkCallbacks* entry : registry.entries) entry->child();
  registry.mutex.unlock();
  // libomp's own child handler, registered before ours, has reset the runtime; this call starts
  // it again in the child with the count the forking thread had.
  omp_set_num_threads(forking_thread_team);
}

}  // namespace

void InstallForkHandlers() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    // Starts the OpenMP runtime first, so that its fork handlers are registered before these
    // (child handlers run in the order of registration).
    (void)omp_get_max_threads();
    TheRegistry();
    pthread_atfork(Prepare, Parent, Child);
  });
}

ForkRegistration::ForkRegistration(ForkCallbacks callbacks) : callbacks_(std::move(callbacks)) {
  InstallForkHandlers();
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.entries.push_back(&callbacks_);
}

ForkRegistration::~ForkRegistration() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.entries.erase(std::find(registry.entries.begin(), registry.entries.end(), &callbacks_));
}

}  // namespace ombrix::internal
