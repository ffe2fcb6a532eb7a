#include "encrypted_index/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace ombrix_encrypted_index {
namespace {

// Flags of one stand; any other byte does not, even one that differs from 1 in a single bit or
// sits beside a 1 that a carry could spill into. Half the rounds are mostly zero, as a rare
// filter leaves them, so that long runs of unset flags are passed over too.
TEST(RecordsTest, StandingCountCountsTheFlagsOfOneAtEveryLength) {
  const uint8_t kBytes[] = {0, 1, 1, 2, 3, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
  std::mt19937 random(48);
  for (uint64_t n = 1; n <= 100; ++n) {
    for (int round = 0; round < 20; ++round) {
      QueryResult candidates;
      candidates.item_ids.resize(n);
      for (uint64_t j = 0; j < n; ++j) {
        const bool unset = round % 2 == 0 && random() % 16 != 0;
        candidates.filter_passed.push_back(unset ? 0 : kBytes[random() % std::size(kBytes)]);
      }
      EXPECT_EQ(candidates.standing_count(),
                static_cast<uint64_t>(std::count(candidates.filter_passed.begin(), candidates.filter_passed.end(), 1)))
          << n << " flags";
    }
  }
  QueryResult unfiltered;
  unfiltered.item_ids.resize(5);
  EXPECT_EQ(unfiltered.standing_count(), 5u);
}

}  // namespace
}  // namespace ombrix_encrypted_index
