// Where an entry read in a cluster goes, by the record its key reaches and what the read reaches.
#include "encrypted_index/entry_placement.h"

#include <gtest/gtest.h>

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::EntryRead;
using ombrix_encrypted_index::Placement;
using ombrix_encrypted_index::RecordFound;

TEST(EntryPlacementTest, AnEntryIsItsClustersOwnAStrayKeptOrPassedOverOrAGhost) {
  constexpr uint32_t kCluster = 3;
  struct Case {
    bool missing;
    uint32_t named;
    EntryRead known;  // all but `found`
    Placement placement;
  };
  const Case cases[] = {
      {false, kCluster, {}, Placement::kOwn},
      // An own entry stays own whatever else the read knows of its item.
      {false, kCluster, {RecordFound::kMissing, true, true, true}, Placement::kOwn},
      {false, 5, {}, Placement::kStrayKept},
      {false, 5, {RecordFound::kMissing, true}, Placement::kStrayKept},  // held here: no stray's concern
      {false, 5, {RecordFound::kMissing, false, true}, Placement::kStrayPassedOver},         // met at its home
      {false, 5, {RecordFound::kMissing, false, false, true}, Placement::kStrayPassedOver},  // served already
      // A missing record names no cluster, whatever `named` holds.
      {true, kCluster, {}, Placement::kGhost},
      {true, 5, {RecordFound::kMissing, false, true, true}, Placement::kGhost},
      {true, 5, {RecordFound::kMissing, true}, Placement::kItemRemoved},
  };
  for (const Case& c : cases) {
    EntryRead read = c.known;
    read.found = ombrix_encrypted_index::FoundFrom(kCluster, c.missing, c.named);
    const Placement placement = ombrix_encrypted_index::PlaceEntry(read);
    EXPECT_EQ(placement, c.placement) << "missing " << c.missing << ", named " << c.named << ", held here "
                                      << c.known.held_here << ", reached at home " << c.known.reached_at_home
                                      << ", served already " << c.known.served_already;
    EXPECT_EQ(ombrix_encrypted_index::IsGhost(placement), c.missing);
  }
}

TEST(EntryPlacementTest, AStrayReadAgainIsKeptOnlyWhileItsRecordNamesAHomeThatHeldIt) {
  using ombrix_encrypted_index::PlaceStrayAgain;
  EXPECT_EQ(PlaceStrayAgain(RecordFound::kMissing, false), Placement::kGhost);
  EXPECT_EQ(PlaceStrayAgain(RecordFound::kElsewhere, true), Placement::kStrayKept);
  // Left to a whole read: its home was read without it, or it names the cluster now.
  EXPECT_EQ(PlaceStrayAgain(RecordFound::kElsewhere, false), std::nullopt);
  EXPECT_EQ(PlaceStrayAgain(RecordFound::kHere, true), std::nullopt);
  // A home not read beside the stray is taken to hold it; one read beside it holds it when reached.
  EXPECT_TRUE(ombrix_encrypted_index::StrayHomeHolds(false, false));
  EXPECT_TRUE(ombrix_encrypted_index::StrayHomeHolds(true, true));
  EXPECT_FALSE(ombrix_encrypted_index::StrayHomeHolds(true, false));
}

}  // namespace
}  // namespace ombrix_test
