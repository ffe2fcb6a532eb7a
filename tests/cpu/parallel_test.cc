#include "cpu/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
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
