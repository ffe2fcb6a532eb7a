#include "cpu/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/fork_handlers.h"
#include "cpu/distance.h"
#include "fork_child.h"

namespace ombrix::internal::cpu {
namespace {

TEST(ParallelFor, CarriesTheFirstFailureOutToTheCaller) {
  std::atomic<int> ran{0};
  try {
    ParallelFor(64, [&](uint64_t i) {
      ++ran;
      if (i % 8 == 3) throw std::out_of_range("failed at " + std::to_string(i));
    });
    FAIL() << "expected the failure to be rethrown";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed at ", 0), 0u);
  }
  EXPECT_GT(ran.load(), 0);
}

TEST(ParallelFor, RunsEveryIterationOnceWithBodiesLimitedToTheirOwnThread) {
  const int team = omp_get_max_threads();
  // Any team, and a loop given one thread, which runs on the calling thread without a region.
  for (const uint64_t max_team : {UINT64_MAX, uint64_t{1}}) {
    std::vector<std::atomic<int>> seen(1000);
    std::atomic<int> wider{0};
    std::atomic<int> elsewhere{0};
    const std::thread::id caller = std::this_thread::get_id();
    ParallelFor(seen.size(), [&](uint64_t i) {
      ++seen[i];
      if (omp_get_max_threads() != 1) ++wider;
      if (max_team == 1 && (std::this_thread::get_id() != caller || omp_in_parallel())) ++elsewhere;
    }, max_team);
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    EXPECT_EQ(wider.load(), 0) << max_team;
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_EQ(omp_get_max_threads(), team);  // the caller's setting is untouched
    // ... also when a body fails.
    EXPECT_THROW(ParallelFor(4, [](uint64_t) { throw std::out_of_range("failed"); }, max_team), std::out_of_range);
    EXPECT_EQ(omp_get_max_threads(), team);
  }
  ParallelFor(0, [](uint64_t) { FAIL(); });
}

// The caller's interruption ends the loop soon: with IterationSafePoints, the caller checks before
// each iteration it takes, and once it stopped, the other threads' safe points inside their long
// iterations throw too (and the iterations left are skipped).
TEST(ParallelFor, AnInterruptedCallerStopsItsWholeTeamWithinTheirIterations) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  std::atomic<bool> asked{false};
  const InterruptionCheck check([&] { return asked.load(); });
  const IterationSafePoints stoppable;
  const auto ask_after = [&](std::chrono::milliseconds pause) {
    return std::thread([&asked, pause] {
      std::this_thread::sleep_for(pause);
      asked = true;
    });
  };
  const auto seconds_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Iterations that would each last a minute, checking as they go.
  std::atomic<int> finished{0};
  std::thread asker = ask_after(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ParallelFor(8, [&](uint64_t) {
                 while (seconds_since(start) < 60) {
                   StopIfInterrupted();
                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 }
                 ++finished;
               }),
               InterruptedError);
  asker.join();
  EXPECT_LT(seconds_since(start), 10);
  EXPECT_EQ(finished.load(), 0);
  // Many short iterations without safe points of their own.
  asked = false;
  asker = ask_after(std::chrono::milliseconds(100));
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(ParallelFor(60000, [](uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }),
               InterruptedError);
  asker.join();
  EXPECT_LT(seconds_since(start), 10);
  omp_set_num_threads(saved);
}

// The widest team that ran bodies, and whether each body's matrix product (BLAS) was right.
std::string TeamAndProducts() {
  std::atomic<int> widest{0};
  std::atomic<int> wrong{0};
  const arma::Mat<float> ones(16, 32, arma::fill::ones);
  ParallelFor(64, [&](uint64_t) {
    const int team = omp_get_num_threads();
    int seen = widest.load();
    while (team > seen && !widest.compare_exchange_weak(seen, team)) {
    }
    const arma::Mat<float> d = utils::ComputeDistanceArma<DistanceMetric::SquaredEuclidean>(ones, ones);
    if (arma::abs(d).max() != 0.0f) ++wrong;
  });
  return std::to_string(omp_get_max_threads()) + " " + std::to_string(widest.load()) + " " +
         std::to_string(wrong.load());
}

// A child forked after the parent's team (and BLAS) ran must not wait for the parent's worker
// threads: it runs its own team, of the forking thread's size, and the parent's team still works.
TEST(ParallelFor, ForkedChildRunsItsOwnTeamOfTheForkingThreadsSize) {
  ombrix::internal::InstallForkHandlers();
  const int saved = omp_get_max_threads();
  omp_set_num_threads(3);
  ASSERT_EQ(TeamAndProducts(), "3 3 0");
  const ombrix_test::ForkedChild child = ombrix_test::RunInForkedChild([] {
    const std::string first = TeamAndProducts();
    omp_set_num_threads(2);
    return first + " | " + TeamAndProducts();
  });
  EXPECT_TRUE(child.finished) << "the child hung";
  EXPECT_EQ(child.output, "3 3 0 | 2 2 0");
  EXPECT_EQ(TeamAndProducts(), "3 3 0");
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace ombrix::internal::cpu
