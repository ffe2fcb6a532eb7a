#include "cpu/top_k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ombrix::internal::cpu::ranking {
namespace {

struct Offered {
  float distance;
  const std::string* id;
};

// Finite distances first, ascending; NaN and infinities after them, all alike.
bool Before(float a, float b) {
  if (std::isfinite(a) != std::isfinite(b)) return std::isfinite(a);
  return std::isfinite(a) && a < b;
}

bool Less(const Offered& a, const Offered& b) {
  if (Before(a.distance, b.distance)) return true;
  if (Before(b.distance, a.distance)) return false;
  return *a.id < *b.id;
}

// The selection made the plain way: the k kept are searched for the greatest each time, which a
// later offer replaces only when its distance is strictly before that one's.
std::vector<Offered> Model(const std::vector<Offered>& offers, uint32_t k) {
  std::vector<Offered> kept;
  for (const Offered& offer : offers) {
    if (kept.size() < k) {
      kept.push_back(offer);
      continue;
    }
    if (k == 0) continue;
    auto greatest = std::max_element(kept.begin(), kept.end(), Less);
    if (Before(offer.distance, greatest->distance)) *greatest = offer;
  }
  std::sort(kept.begin(), kept.end(), Less);
  return kept;
}

// Offers mixing ties, NaN, both infinities and finite values, in random orders and for every k up
// to past the count: the rows written are the model's, ids and distances.
TEST(TopKTest, KeepsWhatThePlainSelectionKeepsWhateverTheValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values = {0.5f, 0.5f, 0.25f, nan, inf, -inf, 3.0f, -1.0f, 0.5f, nan, 1e30f, -inf, inf, 0.0f};
  std::vector<std::string> ids;
  for (size_t i = 0; i < 40; ++i) ids.push_back("id" + std::to_string(i));
  std::mt19937 engine(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<Offered> offers;
    const size_t n = engine() % 40;
    for (size_t i = 0; i < n; ++i) offers.push_back({values[engine() % values.size()], &ids[i]});
    for (uint32_t k : {0u, 1u, 2u, 5u, 40u}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", k " << k);
      TopK top(k);
      for (const Offered& offer : offers) top.Offer(offer.distance, offer.id, offer.id);
      QueryResults results(1, k);
      top.WriteRow(results, 0, false, false);
      const std::vector<Offered> expected = Model(offers, k);
      ASSERT_EQ(results.counts[0], expected.size());
      for (size_t r = 0; r < expected.size(); ++r) {
        EXPECT_EQ(results.ids.data[r], *expected[r].id) << r;
        const float got = results.distances.data[r];
        EXPECT_TRUE(got == expected[r].distance || (std::isnan(got) && std::isnan(expected[r].distance))) << r;
      }
    }
  }
}

}  // namespace
}  // namespace ombrix::internal::cpu::ranking
