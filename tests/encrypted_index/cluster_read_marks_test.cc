// Which marks a cluster read whole stands for beside writes under way, and which keys a write under
// way may still change.
#include "encrypted_index/cluster_read_marks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "encrypted_index/client.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::ClusterMarks;
using ombrix_encrypted_index::ClusterReadMarks;
using ombrix_encrypted_index::ReadMarks;
using ombrix_encrypted_index::RecordFound;

constexpr int64_t kNow = 1'000'000;

// One cluster counting `count` entries, `removed` dead, `changes` changes, with a write under way
// (leased past kNow) when `writing`.
ClusterMarks MarksOf(uint32_t removed, uint32_t changes, bool writing) {
  ClusterMarks marks;
  marks.Resize(1);
  marks.removed[0] = removed;
  marks.changes[0] = changes;
  marks.pending[0] = writing ? 1 : 0;
  marks.leases[0] = kNow + 5000;
  return marks;
}

TEST(ClusterReadMarksTest, AClusterReadWhileAWriteIsUnderWayStandsForTheMarksItWasLastSettledAt) {
  ClusterReadMarks read_marks;
  const std::vector<uint32_t> before = {10};
  read_marks.NoteMap(before, MarksOf(2, 4, false), kNow);
  const std::vector<uint32_t> during = {13};
  const ClusterMarks writing = MarksOf(3, 5, true);
  read_marks.NoteMap(during, writing, kNow);
  // Settled at the map before the write: the write's entries and dead keys lie past those marks.
  EXPECT_EQ(read_marks.WholeRead(0, during, writing, kNow)->read, (ReadMarks{4, 2, 10}));
  // Its lease run out: the map's own marks.
  EXPECT_EQ(read_marks.WholeRead(0, during, writing, kNow + 6000)->read, (ReadMarks{5, 3, 13}));
  // Marks of another layout (counts started again), or none known: served for a short time only.
  const std::vector<uint32_t> relaid = {4};
  EXPECT_FALSE(read_marks.WholeRead(0, relaid, MarksOf(0, 6, true), kNow));
  read_marks.Clear();
  EXPECT_FALSE(read_marks.WholeRead(0, during, writing, kNow));
}

TEST(ClusterReadMarksTest, AWriteUnderWayMayStillChangeTheRecordsItHasNotWrittenYet) {
  using ombrix_encrypted_index::kDeadKey;
  using ombrix_encrypted_index::kNewEntry;
  struct Case {
    uint8_t roles;
    RecordFound found;
    bool may_change;
  };
  const Case cases[] = {
      {kNewEntry, RecordFound::kHere, false},      // its record written
      {kNewEntry, RecordFound::kMissing, true},    // not yet written
      {kNewEntry, RecordFound::kElsewhere, true},  // the version it replaces
      {kDeadKey, RecordFound::kHere, true},        // the version it replaces
      {kDeadKey, RecordFound::kElsewhere, false},  // moved away
      {kDeadKey, RecordFound::kMissing, false},    // deleted
      {kNewEntry | kDeadKey, RecordFound::kHere, true},  // stored again here: either version
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ombrix_encrypted_index::MayStillChange(c.roles, c.found), c.may_change)
        << int{c.roles} << " " << static_cast<int>(c.found);
  }
}

TEST(ClusterReadMarksTest, AStraysHomeStandsCheckedUpToWhatAWriteUnderWayThereCanNoLongerChange) {
  using ombrix_encrypted_index::CheckedUpTo;
  const ClusterMarks quiet = MarksOf(9, 4, false);
  const ClusterMarks writing = MarksOf(9, 5, true);
  // Read from 3 up to its 9 dead keys: those at 6 and 8 not written yet, the one at 7 named a stray
  // whose record still names its home.
  EXPECT_EQ(CheckedUpTo(0, 3, {6, 8}, 7, quiet, kNow), 9u);  // no write under way: all of them
  EXPECT_EQ(CheckedUpTo(0, 3, {6, 8}, 7, writing, kNow), 6u);
  EXPECT_EQ(CheckedUpTo(0, 3, {8}, 7, writing, kNow), 7u);
  EXPECT_EQ(CheckedUpTo(0, 3, {2}, std::nullopt, writing, kNow), 9u);  // unwritten before those read
  ombrix_encrypted_index::ClusterReadState state;
  state.stray_homes[0] = 6;  // left to check from 6 on
  using ombrix_encrypted_index::StraysToCheck;
  EXPECT_TRUE(StraysToCheck(state, 0, 4, quiet, kNow));
  state.stray_homes[0] = 9;
  EXPECT_FALSE(StraysToCheck(state, 0, 4, quiet, kNow));
  EXPECT_TRUE(StraysToCheck(state, 0, 3, quiet, kNow));    // its home changed since
  EXPECT_TRUE(StraysToCheck(state, 0, 5, writing, kNow));  // a write under way there
}

// The check of a whole cluster's strays at once answers as StraysToCheck asked of each of its
// homes, whatever the homes' changes, writes and dead keys left to check.
TEST(ClusterReadMarksTest, AClustersStraysAreToCheckWhenAnyOfTheirHomesIs) {
  std::mt19937 random(7);
  const auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
  for (int round = 0; round < 500; ++round) {
    ClusterMarks marks;
    marks.Resize(8);
    for (uint32_t c = 0; c < 8; ++c) {
      marks.removed[c] = pick(4);
      marks.changes[c] = pick(3);
      marks.pending[c] = pick(6) == 0 ? 1 : 0;
      marks.leases[c] = pick(2) == 0 ? kNow - 1 : kNow + 1;  // a lease run out, or one that holds
    }
    ombrix_encrypted_index::ClusterReadState state;
    for (uint32_t c = 0; c < 9; ++c) {
      if (pick(2) == 0) state.stray_homes[c] = pick(5);
    }
    ClusterReadMarks kept;
    kept.Set(0, state);
    std::vector<std::pair<uint32_t, uint32_t>> homes;  // some of 0..8 (8: past the map), ascending
    for (uint32_t home = 0; home < 9; ++home) {
      if (pick(4) == 0 || (home < 8 && pick(3) == 0)) homes.emplace_back(home, pick(3));
    }
    if (pick(4) != 0) std::erase_if(homes, [](const auto& home) { return home.first == 8; });
    const bool each = std::any_of(homes.begin(), homes.end(), [&](const auto& home) {
      return ombrix_encrypted_index::StraysToCheck(state, home.first, home.second, marks, kNow);
    });
    EXPECT_EQ(ombrix_encrypted_index::AnyStraysToCheck(*kept.Find(0), homes, marks, kNow), each) << round;
  }
}

}  // namespace
}  // namespace ombrix_test
