#include "core/fork_handlers.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace ombrix::internal {
namespace {

// The live registrations. Held from the prepare step until the parent and child steps have run,
// so that the set cannot change during a fork. Never destroyed: a registration may end during
// static destruction.
struct Entry {
  const ForkCallbacks* callbacks;
  ForkScope scope;
  pthread_t owner;  // the thread that made the registration
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// The threads inside a ForkExcludedSection and the forks waiting for them to leave. A child makes its
// copy anew (in place: a child allocates nothing in its fork handlers), as it may have been caught
// half-way through a change by a thread that the child does not have.
struct Exclusion {
  std::atomic<int> threads_inside{0};
  std::atomic<int> forks_pending{0};
  std::mutex mutex;  // for the waits on `changed`
  std::condition_variable changed;
};

Exclusion* exclusion = new Exclusion();
thread_local int sections_of_this_thread = 0;

// 1 when the calling thread is inside a section, else 0: a fork from inside one waits for the others.
int OwnSection() { return sections_of_this_thread > 0 ? 1 : 0; }

void LeaveExclusion(Exclusion& state) {
  state.threads_inside.fetch_sub(1);
  if (state.forks_pending.load() > 0) {
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.changed.notify_all();
  }
}

// A thread entering counts itself in before it looks for a fork, and a fork announces itself before
// it counts the threads inside: one of the two sees the other.
void HoldBackSections() {
  Exclusion& state = *exclusion;
  std::unique_lock<std::mutex> lock(state.mutex);
  state.forks_pending.fetch_add(1);
  state.changed.wait(lock, [&state] { return state.threads_inside.load() == OwnSection(); });
}

void LetSectionsIn() {
  Exclusion& state = *exclusion;
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.forks_pending.fetch_sub(1);
  }
  state.changed.notify_all();
}

void StartSectionsAfresh() {
  new (exclusion) Exclusion();
  exclusion->threads_inside.store(OwnSection());
}

// The forking thread's OpenMP thread count, read before the fork.
int forking_thread_team = 0;

void Prepare() {
  HoldBackSections();
  Registry& registry = TheRegistry();
  registry.mutex.lock();
  forking_thread_team = omp_get_max_threads();
  for (auto entry = registry.entries.rbegin(); entry != registry.entries.rend(); ++entry) entry->callbacks->prepare();
}

void Parent() {
  Registry& registry = TheRegistry();
  for (const Entry& entry : registry.entries) entry.callbacks->parent();
  registry.mutex.unlock();
  LetSectionsIn();
}

void Child() {
  StartSectionsAfresh();
  Registry& registry = TheRegistry();
  // The child's only thread is the forking one: what belonged to the others is dropped unread.
  const pthread_t self = pthread_self();
  std::erase_if(registry.entries, [self](const Entry& entry) {
    return entry.scope == ForkScope::kThread && !pthread_equal(entry.owner, self);
  });
  for (const Entry& entry : registry.entries) entry.callbacks->child();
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

ForkRegistration::ForkRegistration(ForkCallbacks callbacks, ForkScope scope) : callbacks_(std::move(callbacks)) {
  InstallForkHandlers();
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.entries.push_back({&callbacks_, scope, pthread_self()});
}

ForkExcludedSection::ForkExcludedSection() {
  if (sections_of_this_thread++ > 0) return;
  InstallForkHandlers();
  Exclusion& state = *exclusion;
  for (;;) {
    state.threads_inside.fetch_add(1);
    if (state.forks_pending.load() == 0) return;
    LeaveExclusion(state);
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&state] { return state.forks_pending.load() == 0; });
  }
}

ForkExcludedSection::~ForkExcludedSection() {
  if (--sections_of_this_thread == 0) LeaveExclusion(*exclusion);
}

ForkRegistration::~ForkRegistration() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.entries.erase(std::find_if(registry.entries.begin(), registry.entries.end(),
                                      [this](const Entry& entry) { return entry.callbacks == &callbacks_; }));
}

}  // namespace ombrix::internal
