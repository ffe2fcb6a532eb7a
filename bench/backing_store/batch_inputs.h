// Inputs of the keystore batch benchmarks: reproducible keys and values of a given width.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "core/types.h"

namespace ombrix_bench {

inline std::vector<uint64_t> Keys(size_t count) {
  std::vector<uint64_t> keys(count);
  std::mt19937_64 generator(7);
  for (uint64_t& key : keys) key = generator();
  return keys;
}

inline std::vector<std::vector<uint8_t>> Values(size_t count, size_t width) {
  std::vector<std::vector<uint8_t>> values(count, std::vector<uint8_t>(width));
  for (size_t i = 0; i < count; ++i) {
    std::iota(values[i].begin(), values[i].end(), static_cast<uint8_t>(i));
  }
  return values;
}

// The same values as the rows of one matrix, for BatchPushItems.
inline ombrix::Array2D<uint8_t> Rows(const std::vector<std::vector<uint8_t>>& values) {
  ombrix::Array2D<uint8_t> rows(values.size(), values.empty() ? 0 : values[0].size());
  for (size_t i = 0; i < values.size(); ++i) std::copy(values[i].begin(), values[i].end(), rows.row(i));
  return rows;
}

}  // namespace ombrix_bench
