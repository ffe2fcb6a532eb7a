// The background beat with which a computing trainer renews its lease: it beats until stopped,
// hands the failure of a beat to Stop(), never lets a fork copy a beat half-done into the child, and
// leaves nothing in a child forked by another thread that the child's own threads could overwrite.
#include "index/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fork_child.h"

namespace ombrix_test {
namespace {

using ombrix::internal::Heartbeat;
using namespace std::chrono_literals;

TEST(HeartbeatTest, BeatsUntilStoppedAndPassesOnTheFailureThatEndedThem) {
  std::atomic<int> beats{0};
  {
    Heartbeat heartbeat(5ms, [&] { ++beats; });
    while (beats < 3) std::this_thread::sleep_for(1ms);
    heartbeat.Stop();
    const int stopped_at = beats;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(beats, stopped_at);
    EXPECT_NO_THROW(heartbeat.Stop());
  }

  std::atomic<int> failing_beats{0};
  Heartbeat failing(2ms, [&] {
    ++failing_beats;
    throw std::runtime_error("lease lost");
  });
  while (failing_beats == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(failing_beats, 1);  // the first failure ends the beats
  try {
    failing.Stop();
    ADD_FAILURE() << "the failure of the beat was not passed on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "lease lost");
  }
}

// Each beat holds a lock of its own for a while: a child forked in the middle of a beat would find
// that lock held for ever.
TEST(HeartbeatTest, AForkWaitsForTheBeatUnderWayAndTheParentBeatsOn) {
  std::mutex held_by_beats;
  std::atomic<int> beats{0};
  Heartbeat heartbeat(1ms, [&] {
    std::lock_guard<std::mutex> lock(held_by_beats);
    std::this_thread::sleep_for(3ms);
    ++beats;
  });
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      const bool free = held_by_beats.try_lock();
      _exit(free ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
  }
  const int before = beats;
  while (beats < before + 2) std::this_thread::sleep_for(1ms);
  heartbeat.Stop();
}

// The child of a fork by another thread has neither the thread that made the heartbeat nor the
// beating one, whose stacks glibc hands to the child's new threads: the child starts threads that
// write over their stacks, then forks again.
TEST(HeartbeatTest, AChildForkedByAnotherThreadStartsThreadsAndForksAgain) {
  std::atomic<bool> beating{false};
  std::atomic<bool> stop{false};
  std::thread trainer([&] {
    Heartbeat heartbeat(1ms, [] {});
    beating = true;
    while (!stop) std::this_thread::sleep_for(1ms);
    heartbeat.Stop();
  });
  while (!beating) std::this_thread::sleep_for(1ms);
  const ForkedChild child = RunInForkedChild(
      [] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
          threads.emplace_back([] {
            volatile unsigned char scratch[256 << 10];
            for (size_t at = 0; at < sizeof scratch; at += 8) scratch[at] = 0xA5;
          });
        }
        for (std::thread& thread : threads) thread.join();
        const ForkedChild grandchild = RunInForkedChild([] { return std::string("grandchild ran"); }, 10s);
        return grandchild.finished ? grandchild.output : std::string("grandchild hung or crashed");
      },
      20s);
  stop = true;
  trainer.join();
  EXPECT_TRUE(child.finished) << "the child crashed or hung";
  EXPECT_EQ(child.output, "grandchild ran");
}

}  // namespace
}  // namespace ombrix_test
