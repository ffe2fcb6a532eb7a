// Which dead keys a top-up takes from those read before instead of reading them again: only stored
// ones, from runs of positions that meet, until their cluster counts fewer (laid out anew).
#include "encrypted_index/known_dead_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::KnownDeadKeys;

// The keys kept of cluster 0 at positions 0..end-1 (nullopt where none is kept).
std::vector<std::optional<uint64_t>> KeptOf(const KnownDeadKeys& known, uint32_t end) {
  std::vector<std::optional<uint64_t>> kept;
  for (uint32_t position = 0; position < end; ++position) kept.push_back(known.Find(0, position));
  return kept;
}

TEST(KnownDeadKeys, KeepsTheStoredKeysUpToTheFirstNotStoredAndJoinsRunsThatMeet) {
  const std::optional<uint64_t> none;
  struct Case {
    const char* name;
    uint32_t first_a;
    std::vector<uint64_t> keys_a;
    std::vector<uint8_t> absent_a;
    uint32_t first_b;
    std::vector<uint64_t> keys_b;
    std::vector<uint8_t> absent_b;
    std::vector<std::optional<uint64_t>> kept;  // positions 0..5
  };
  const std::vector<Case> cases = {
      {"not stored from the second on (a write under way or dead)", 1, {11, 12, 13}, {0, 1, 0}, 0, {}, {},
       {none, 11, none, none, none, none}},
      {"overlapping runs joined", 0, {10, 11, 12}, {0, 0, 0}, 2, {12, 13, 14}, {0, 0, 0}, {10, 11, 12, 13, 14, none}},
      {"adjacent runs joined", 3, {13, 14}, {0, 0}, 1, {11, 12}, {0, 0}, {none, 11, 12, 13, 14, none}},
      {"apart: the longer run stays", 0, {10, 11, 12}, {0, 0, 0}, 4, {14}, {0}, {10, 11, 12, none, none, none}},
      {"apart: a longer run replaces", 4, {14}, {0}, 0, {10, 11}, {0, 0}, {10, 11, none, none, none, none}},
      {"a run first not stored keeps what was kept", 0, {10}, {0}, 1, {11}, {1}, {10, none, none, none, none, none}},
  };
  for (const Case& c : cases) {
    KnownDeadKeys known;
    known.Note(0, c.first_a, c.keys_a, c.absent_a);
    known.Note(0, c.first_b, c.keys_b, c.absent_b);
    EXPECT_EQ(KeptOf(known, 6), c.kept) << c.name;
    EXPECT_EQ(known.Find(1, 1), std::nullopt) << c.name;  // another cluster's
  }
}

TEST(KnownDeadKeys, ForgetsAClusterThatCountsFewerDeadKeysThanKeptOrIsNotCounted) {
  KnownDeadKeys known;
  known.Note(0, 0, {10, 11}, {0, 0});
  known.Note(1, 0, {20, 21}, {0, 0});
  known.Note(2, 0, {30}, {0});
  known.Prune({2, 1});  // cluster 1 laid out anew (one dead key counted since), cluster 2 gone
  EXPECT_EQ(known.Find(0, 1), 11u);
  EXPECT_EQ(known.Find(1, 0), std::nullopt);
  EXPECT_EQ(known.Find(2, 0), std::nullopt);
  known.Clear();
  EXPECT_EQ(known.Find(0, 0), std::nullopt);
}

TEST(KnownDeadKeys, KeepsNoMoreThanItsCapacity) {
  KnownDeadKeys known;
  const size_t most = KnownDeadKeys::kCapacityKeys;
  known.Note(0, 0, std::vector<uint64_t>(most - 1, 7), std::vector<uint8_t>(most - 1, 0));
  known.Note(1, 0, {8, 9}, {0, 0});  // one past the capacity: not kept
  EXPECT_EQ(known.Find(1, 0), std::nullopt);
  known.Note(1, 0, {8}, {0});
  EXPECT_EQ(known.Find(1, 0), 8u);
  known.Prune({0, 1});
  known.Note(2, 0, {5, 6}, {0, 0});  // room again once cluster 0's were forgotten
  EXPECT_EQ(known.Find(2, 1), 6u);
}

}  // namespace
}  // namespace ombrix_test
