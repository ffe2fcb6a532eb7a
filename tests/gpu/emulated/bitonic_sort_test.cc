// The block-wide sort of the ranking kernels, run on the host with one thread per entry: keys end
// ascending with finite keys first, then infinities, then NaN, each value moving with its key;
// equal keys are never exchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "gpu/device_tests.h"
#include "gpu/emulated/emulated_device.h"

namespace ombrix::internal::gpu::device_tests {
namespace {

using BitonicSortOnHost = ombrix::testing::EmulatedDevice;

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// 0 finite, 1 infinite, 2 NaN.
int ClassOf(float key) { return std::isfinite(key) ? 0 : std::isinf(key) ? 1 : 2; }

// Sorts keys with values 0 .. n-1 and checks the order and that every value kept its key.
void ExpectSorted(const std::vector<float>& keys) {
  std::vector<float> sorted = keys;
  std::vector<unsigned long> values(keys.size());
  for (size_t i = 0; i < values.size(); ++i) values[i] = i;
  BitonicSort(sorted, values);
  std::vector<bool> taken(keys.size(), false);
  for (size_t i = 0; i < sorted.size(); ++i) {
    ASSERT_LT(values[i], keys.size());
    ASSERT_FALSE(taken[values[i]]) << "value " << values[i] << " twice";
    taken[values[i]] = true;
    const float original = keys[values[i]];
    ASSERT_TRUE(std::isnan(original) ? std::isnan(sorted[i]) : original == sorted[i]) << "entry " << i;
    if (i == 0) continue;
    const float before = sorted[i - 1];
    ASSERT_LE(ClassOf(before), ClassOf(sorted[i])) << "entry " << i;
    if (ClassOf(before) == 0 && ClassOf(sorted[i]) == 0) ASSERT_LE(before, sorted[i]) << "entry " << i;
  }
}

TEST_F(BitonicSortOnHost, SortsRandomKeysForEveryBlockSize) {
  std::mt19937 generator(1);
  std::normal_distribution<float> normal;
  for (size_t n : {1, 2, 64, 1024}) {
    std::vector<float> keys(n);
    for (float& key : keys) key = normal(generator);
    SCOPED_TRACE(n);
    ExpectSorted(keys);
  }
}

TEST_F(BitonicSortOnHost, PutsInfinitiesAndNaNAfterEveryFiniteKey) {
  std::mt19937 generator(2);
  std::normal_distribution<float> normal;
  const float specials[] = {kInfinity, -kInfinity, kNaN, -kNaN, std::numeric_limits<float>::max(), -0.0f, 0.0f};
  for (size_t n : {8, 256}) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<float> keys(n);
      for (float& key : keys) key = generator() % 3 == 0 ? specials[generator() % 7] : normal(generator);
      SCOPED_TRACE(::testing::Message() << n << " keys, trial " << trial);
      ExpectSorted(keys);
    }
  }
}

TEST_F(BitonicSortOnHost, TiesKeepTheirValuesAndEqualKeysStayInPlace) {
  std::mt19937 generator(3);
  std::vector<float> ties(512);
  for (float& key : ties) key = static_cast<float>(generator() % 3);
  ExpectSorted(ties);
  for (float key : {2.5f, kInfinity, kNaN}) {
    std::vector<float> keys(128, key);
    std::vector<unsigned long> values(128);
    for (size_t i = 0; i < values.size(); ++i) values[i] = i;
    BitonicSort(keys, values);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], i) << key;
  }
}

}  // namespace
}  // namespace ombrix::internal::gpu::device_tests
