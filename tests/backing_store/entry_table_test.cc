// The memory keystore's hash table against std::unordered_map, through long random runs of
// inserts, overwrites and removals on few slots (long probe runs that wrap around the end).
#include "backing_store/entry_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::internal::backing_store::EntryTable;
using Bytes = EntryTable::Bytes;

void ExpectSame(const EntryTable& table, const std::unordered_map<uint64_t, Bytes>& reference,
                const std::vector<uint64_t>& keys) {
  ASSERT_EQ(table.size(), reference.size());
  std::vector<const Bytes*> found(keys.size());
  table.FindRange(keys.data(), 0, keys.size(), found.data());
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto it = reference.find(keys[i]);
    ASSERT_EQ(found[i] != nullptr, it != reference.end()) << keys[i];
    ASSERT_EQ(table.Find(keys[i]), found[i]);
    if (found[i] != nullptr) ASSERT_EQ(*found[i], it->second) << keys[i];
  }
  size_t visited = 0;
  table.ForEach([&](uint64_t key, const Bytes& value) {
    ++visited;
    ASSERT_EQ(reference.at(key), value);
  });
  EXPECT_EQ(visited, reference.size());
}

TEST(EntryTableTest, MatchesAMapThroughInsertsOverwritesAndRemovals) {
  // Key sets: few keys drawn again and again (many removals mid-run), keys that differ only in
  // high bits, the extremes of the key range, and random sets that nearly fill the smallest
  // table (runs that wrap around its end).
  std::vector<std::vector<uint64_t>> key_sets = {
      [] {
        std::vector<uint64_t> keys;
        for (uint64_t k = 0; k < 40; ++k) keys.push_back(k);
        return keys;
      }(),
      [] {
        std::vector<uint64_t> keys;
        for (uint64_t k = 0; k < 300; ++k) keys.push_back(k << 40);
        return keys;
      }(),
      {0, 1, ~uint64_t{0}, ~uint64_t{0} - 1, uint64_t{1} << 63},
  };
  std::mt19937_64 draw(7);
  for (int set = 0; set < 50; ++set) {
    key_sets.emplace_back();
    for (int k = 0; k < 8; ++k) key_sets.back().push_back(draw());
  }
  for (const std::vector<uint64_t>& keys : key_sets) {
    SCOPED_TRACE(keys[1]);
    std::mt19937_64 random(keys[1]);
    EntryTable table;
    std::unordered_map<uint64_t, Bytes> reference;
    for (int step = 0; step < 5000; ++step) {
      const uint64_t key = keys[random() % keys.size()];
      switch (random() % 3) {
        case 0:
        case 1: {
          const Bytes value(random() % 4, static_cast<uint8_t>(step));
          table[key] = value;
          reference[key] = value;
          break;
        }
        default:
          ASSERT_EQ(table.Erase(key), reference.erase(key) == 1);
      }
      ExpectSame(table, reference, keys);
    }
    ExpectSame(table, reference, keys);
    for (uint64_t key : keys) table.Erase(key);
    EXPECT_TRUE(table.empty());
  }
}

}  // namespace
}  // namespace ombrix_test
