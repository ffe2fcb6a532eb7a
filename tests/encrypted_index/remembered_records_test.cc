// Which remembered records a top-up may take instead of reading them again: those whose cluster's
// dead keys, stored and read up to the held count, do not name them; and how many are kept.
#include "encrypted_index/remembered_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "encrypted_index/client.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::ClusterMarks;
using ombrix_encrypted_index::Items;
using ombrix_encrypted_index::RememberedRecords;

// Cluster 0 with `removed` dead keys.
ClusterMarks RemovedInCluster0(uint32_t removed) {
  ClusterMarks marks;
  marks.Resize(1);
  marks.removed[0] = removed;
  return marks;
}

RememberedRecords::Record RecordOf(const std::string& id, size_t payload_bytes = 4) {
  return {0, Items{id, std::vector<uint8_t>(payload_bytes, 1), ""}};
}

TEST(RememberedRecords, ARecordIsTakenOnlyOnceTheDeadKeysPastItAreStoredAndNoneNamesIt) {
  struct Case {
    const char* name;
    std::vector<uint64_t> dead_keys;  // of cluster 0 from position 2
    std::vector<uint8_t> absent;
    bool writing;  // a write in cluster 0 under way
    bool taken;
    // The dead key top-ups read again for it (none: it is forgotten or checked to the end).
    std::optional<uint32_t> checked_again_from;
  };
  const std::vector<Case> cases = {
      {"others' dead keys", {7, 8}, {0, 0}, false, true, std::nullopt},
      {"its own", {7, 42}, {0, 0}, false, false, std::nullopt},
      {"one not stored yet before its own", {7, 9}, {1, 0}, true, false, 2},
      {"one not stored yet after others", {7, 9}, {0, 1}, true, false, 3},
      // The writer that counted it died, or stores none: the record may have changed unnamed.
      {"one never stored, no write under way", {7, 9}, {0, 1}, false, false, std::nullopt},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    RememberedRecords records;
    records.Note(42, RecordOf("a"), 2);
    EXPECT_NE(records.Find(42, RemovedInCluster0(2)), nullptr);
    EXPECT_EQ(records.Find(42, RemovedInCluster0(4)), nullptr);  // unchecked dead keys
    EXPECT_EQ(records.DeadKeysToCheck(RemovedInCluster0(4)).at(0), 2u);
    records.CheckDeadKeys(0, 2, test_case.dead_keys, test_case.absent, test_case.writing);
    const RememberedRecords::Record* found = records.Find(42, RemovedInCluster0(4));
    ASSERT_EQ(found != nullptr, test_case.taken);
    if (found != nullptr) EXPECT_EQ(found->entry.item_id, "a");
    const auto again = records.DeadKeysToCheck(RemovedInCluster0(4));
    EXPECT_EQ(again.empty() ? std::nullopt : std::optional<uint32_t>(again.at(0)), test_case.checked_again_from);
  }
}

TEST(RememberedRecords, ARecordIsForgottenOnceItsClusterCountsFewerDeadKeysThanItWasCheckedUpTo) {
  RememberedRecords records;
  records.Note(42, RecordOf("a"), 2);
  EXPECT_TRUE(records.DeadKeysToCheck(RemovedInCluster0(0)).empty());  // laid out anew
  EXPECT_EQ(records.Find(42, RemovedInCluster0(2)), nullptr);
}

TEST(RememberedRecords, KeepsTheNewestRecordsWithinItsBytes) {
  RememberedRecords records;
  const size_t payload = RememberedRecords::kCapacityBytes / 4;
  records.Note(1, RecordOf("first", payload), 0);
  records.Note(2, RecordOf("second", payload), 0);
  records.Note(1, RecordOf("first again", payload), 0);  // noted again: counted once, now newest
  records.Note(3, RecordOf("third", payload), 0);
  const ClusterMarks marks = RemovedInCluster0(0);
  ASSERT_NE(records.Find(1, marks), nullptr);
  EXPECT_EQ(records.Find(1, marks)->entry.item_id, "first again");
  EXPECT_NE(records.Find(2, marks), nullptr);
  EXPECT_NE(records.Find(3, marks), nullptr);
  records.Note(4, RecordOf("fourth", payload), 0);
  EXPECT_EQ(records.Find(2, marks), nullptr);  // the oldest goes
  EXPECT_NE(records.Find(1, marks), nullptr);
  EXPECT_NE(records.Find(4, marks), nullptr);
}

// Records of several clusters: each cluster's dead keys check its own records only, and each
// cluster's checks resume from its least checked record.
TEST(RememberedRecords, EachClusterIsCheckedByItsOwnDeadKeys) {
  RememberedRecords records;
  const auto record_in = [](uint32_t cluster, const std::string& id) {
    return RememberedRecords::Record{cluster, Items{id, {1}, ""}};
  };
  records.Note(10, record_in(0, "a"), 1);
  records.Note(11, record_in(0, "b"), 2);
  records.Note(20, record_in(1, "c"), 0);
  records.Note(30, record_in(2, "d"), 5);
  ClusterMarks marks;
  marks.Resize(3);
  marks.removed = {3, 2, 4};  // cluster 2 counts fewer than "d" stands checked up to: laid out anew
  EXPECT_EQ(records.DeadKeysToCheck(marks), (std::unordered_map<uint32_t, uint32_t>{{0, 1}, {1, 0}}));
  EXPECT_EQ(records.Find(30, marks), nullptr);
  // Cluster 1's dead key names key 10, a record of cluster 0: nothing of cluster 0 changes.
  records.CheckDeadKeys(1, 0, {10, 7}, {0, 0}, false);
  EXPECT_EQ(records.Find(20, marks)->entry.item_id, "c");
  EXPECT_EQ(records.DeadKeysToCheck(marks), (std::unordered_map<uint32_t, uint32_t>{{0, 1}}));
  // Cluster 0's dead key at 1 names "a"; the one at 2 names neither.
  records.CheckDeadKeys(0, 1, {10, 8}, {0, 0}, false);
  EXPECT_EQ(records.Find(10, marks), nullptr);
  EXPECT_EQ(records.Find(11, marks)->entry.item_id, "b");
  EXPECT_TRUE(records.DeadKeysToCheck(marks).empty());
}

}  // namespace
}  // namespace ombrix_test
