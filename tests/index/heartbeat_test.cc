// The background beat with which a computing trainer renews its lease: it beats until stopped,
// hands the failure of a beat to Stop(), and never lets a fork copy a beat half-done into the child.
#include "index/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace ombrix_test
