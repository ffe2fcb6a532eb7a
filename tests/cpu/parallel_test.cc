#include "cpu/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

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
  std::vector<std::atomic<int>> seen(1000);
  std::atomic<int> wider{0};
  ParallelFor(seen.size(), [&](uint64_t i) {
    ++seen[i];
    if (omp_get_max_threads() != 1) ++wider;
  });
  for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
  EXPECT_EQ(wider.load(), 0);
  EXPECT_EQ(omp_get_max_threads(), team);  // the caller's setting is untouched
  ParallelFor(0, [](uint64_t) { FAIL(); });
}

}  // namespace
}  // namespace ombrix::internal::cpu
