// The memory keystore's hash table against std::unordered_map, through long random runs of
// inserts, overwrites and removals on few slots (long probe runs that wrap around the end) and
// through removals of most entries (the table shrinks under the rest); and the heap it takes per
// entry.
#include "backing_store/entry_table.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::internal::backing_store::EntryTable;
using Bytes = std::vector<uint8_t>;

Bytes Copy(const EntryTable::Value& value) { return Bytes(value.begin(), value.end()); }

void ExpectSame(const EntryTable& table, const std::unordered_map<uint64_t, Bytes>& reference,
                const std::vector<uint64_t>& keys) {
  ASSERT_EQ(table.size(), reference.size());
  std::vector<const EntryTable::Value*> found(keys.size());
  table.FindRange(keys.data(), 0, keys.size(), found.data());
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto it = reference.find(keys[i]);
    ASSERT_EQ(found[i] != nullptr, it != reference.end()) << keys[i];
    ASSERT_EQ(table.Find(keys[i]), found[i]);
    if (found[i] != nullptr) ASSERT_EQ(Copy(*found[i]), it->second) << keys[i];
  }
  size_t visited = 0;
  table.ForEach([&](uint64_t key, const EntryTable::Value& value) {
    ++visited;
    ASSERT_EQ(reference.at(key), Copy(value));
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
          // Sizes on both sides of the 8 bytes a value keeps inside its entry.
          Bytes value(random() % 20);
          for (uint8_t& byte : value) byte = static_cast<uint8_t>(random());
          table.Put(key, value);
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

TEST(EntryTableTest, KeepsTheRestThroughRemovalsOfMostEntries) {
  // Many entries stored, then most of them removed in bursts, some stored again: the table lays
  // itself out smaller on the way down and must still find every entry that remains.
  std::mt19937_64 random(11);
  EntryTable table;
  std::unordered_map<uint64_t, Bytes> reference;
  std::vector<uint64_t> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back(random());
  for (uint64_t key : keys) {
    const Bytes value(key % 24, static_cast<uint8_t>(key));
    table.Put(key, value);
    reference[key] = value;
  }
  for (size_t burst = 0; burst < 4; ++burst) {
    for (size_t i = burst; i < keys.size(); ++i) {
      if (i % 5 != 4) {
        ASSERT_EQ(table.Erase(keys[i]), reference.erase(keys[i]) == 1);
      }
    }
    ExpectSame(table, reference, keys);
    for (size_t i = 0; i < keys.size(); i += 97) {
      table.Put(keys[i], Bytes(9, 1));
      reference[keys[i]] = Bytes(9, 1);
    }
    ExpectSame(table, reference, keys);
  }
}

// Bytes the C heap hands out, mapped blocks included.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(EntryTableTest, HoldsShortValuesInAFewDozenBytesEach) {
  // The index store's shape: 8-byte values, all stored, and also a second set stored beside the
  // first before the first is removed (a new layout replacing the old one), after which the table
  // must give the room back.
  constexpr uint64_t kEntries = 100000;
  constexpr size_t kMostBytesPerEntry = 72;
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    const size_t before = HeapInUse();
    {
      EntryTable table;
      const Bytes value(8, 7);
      for (uint64_t key = 0; key < kEntries; ++key) table.Put(key * 0x9E3779B97F4A7C15ull, value);
      if (replaced) {
        for (uint64_t key = 0; key < kEntries; ++key) table.Put(~key, value);
        for (uint64_t key = 0; key < kEntries; ++key) table.Erase(key * 0x9E3779B97F4A7C15ull);
      }
      ASSERT_EQ(table.size(), kEntries);
      EXPECT_LE(HeapInUse() - before, kEntries * kMostBytesPerEntry);
    }
    EXPECT_LE(HeapInUse(), before + 4096);  // nothing left behind
  }
}

}  // namespace
}  // namespace ombrix_test
