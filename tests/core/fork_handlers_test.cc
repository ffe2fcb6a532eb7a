// Fork handlers: the order their callbacks run in, registrations of threads that a child does not
// have, a logger that another thread keeps writing to while the process forks, which a child
// must still be able to use, and sections that a fork waits for.
#include "core/fork_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/logger.h"
#include "fork_child.h"

namespace ombrix::internal {
namespace {

TEST(ForkRegistration, PreparesNewestFirstAndFinishesOldestFirstInBothProcesses) {
  std::string parent_trace;
  std::string child_trace;  // written in the child's copy only
  auto callbacks = [&](char name) {
    return ForkCallbacks{[&parent_trace, name] { parent_trace += std::string("prepare ") + name + ";"; },
                         [&parent_trace, name] { parent_trace += std::string("parent ") + name + ";"; },
                         [&child_trace, name] { child_trace += std::string("child ") + name + ";"; }};
  };
  ForkRegistration a(callbacks('a'));
  auto b = std::make_unique<ForkRegistration>(callbacks('b'));
  ForkRegistration c(callbacks('c'));
  b.reset();  // an ended registration is not called

  const ombrix_test::ForkedChild child =
      ombrix_test::RunInForkedChild([&] { return parent_trace + " | " + child_trace; });
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.output, "prepare c;prepare a; | child a;child c;");
  EXPECT_EQ(parent_trace, "prepare c;prepare a;parent a;parent c;");
}

// The child has only the forking thread: another thread's own registration is dropped there (its
// child callback never runs, nor its prepare at the child's forks), the forking thread's stays.
TEST(ForkRegistration, AThreadsOwnRegistrationIsDroppedInAChildForkedByAnotherThread) {
  std::string trace;
  auto callbacks = [&trace](char name) {
    return ForkCallbacks{[&trace, name] { trace += std::string("prepare ") + name + ";"; },
                         [&trace, name] { trace += std::string("parent ") + name + ";"; },
                         [&trace, name] { trace += std::string("child ") + name + ";"; }};
  };
  ForkRegistration own(callbacks('o'), ForkScope::kThread);
  std::mutex mutex;
  std::condition_variable changed;
  bool registered = false;
  bool done = false;
  std::thread other([&] {
    ForkRegistration theirs(callbacks('t'), ForkScope::kThread);
    std::unique_lock<std::mutex> lock(mutex);
    registered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return registered; });
  }
  const ombrix_test::ForkedChild child = ombrix_test::RunInForkedChild([&] {
    const std::string at_fork = std::exchange(trace, "");
    const ombrix_test::ForkedChild grandchild = ombrix_test::RunInForkedChild([&] { return trace; });
    return at_fork + " | " + trace + " | " + grandchild.output;
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  other.join();
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.output, "prepare t;prepare o;child o; | prepare o;parent o; | prepare o;child o;");
  EXPECT_EQ(trace, "prepare t;prepare o;parent o;parent t;");
}

TEST(ForkRegistration, ChildrenLogWhileAnotherThreadOfTheParentKeepsLogging) {
#if defined(__SANITIZE_ADDRESS__)
  // GCC 12's AddressSanitizer does not hold its allocator's lock across fork(): a child may hang
  // in malloc when the writer thread was allocating, whatever the logger does.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("ombrix_fork_log_" + std::to_string(getpid()) + ".log");
  Logger logger;
  logger.configure(LogLevel::INFO, true, file.string());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) logger.info("from the parent's other thread");
  });
  for (int round = 0; round < 20; ++round) {
    const ombrix_test::ForkedChild child = ombrix_test::RunInForkedChild(
        [&] {
          logger.info("from a child");
          return std::string("logged");
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(child.finished) << "child " << round << " hung in the logger";
    EXPECT_EQ(child.output, "logged");
    if (!child.finished) break;
  }
  stop = true;
  writer.join();
  std::filesystem::remove(file);
}

// Another thread holds a library's lock inside a section while the process forks: the fork waits
// until the section ends, so the child finds the lock free, and enters sections of its own; a fork
// from inside a section waits only for the others.
TEST(ForkExcludedSection, AForkWaitsForTheSectionsOfOtherThreads) {
  std::mutex library_lock;  // a lock of a library without fork handlers
  std::atomic<bool> inside{false};
  std::atomic<bool> left{false};
  std::atomic<bool> forked{false};
  std::thread other([&] {
    {
      const ForkExcludedSection section;
      const std::lock_guard<std::mutex> lock(library_lock);
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      left = true;
    }
    // Ends only after the fork: a thread ending meanwhile could hold the sanitizer's allocator lock.
    while (!forked) std::this_thread::yield();
  });
  while (!inside) std::this_thread::yield();
  const ForkExcludedSection own;
  const ombrix_test::ForkedChild child = ombrix_test::RunInForkedChild(
      [&] {
        const bool lock_free = library_lock.try_lock();
        if (lock_free) library_lock.unlock();
        const ForkExcludedSection section;
        const ForkExcludedSection nested;
        return std::string(left ? "left" : "inside") + (lock_free ? ", lock free" : ", lock held");
      },
      std::chrono::seconds(10));
  forked = true;
  other.join();
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.output, "left, lock free");
}

}  // namespace
}  // namespace ombrix::internal
