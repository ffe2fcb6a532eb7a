/*
 * Checks that item ids hash with the standard library string hash, and that AssembleIds turns a
 * grid of per-slot hashes back into ids and metadata strings. The fixture holds four candidates,
 * one of them a repeat, but only three metadata strings. Each test fills a 2×3 slot grid, using 0
 * for an empty slot, and reads the ids and per-query metadata lists back from QueryResults.
 */
#include "gpu/id_hashes.h"

#include <gtest/gtest.h>

#include <functional>

namespace ombrix::internal::gpu::ranking {
namespace {

TEST(StringToHash, IsTheStandardStringHash) {
  // The two-argument string constructor keeps the embedded NUL byte, so hashing is checked on a
  // string with an embedded NUL as well as on empty and long strings.
  const std::vector<std::string> ids = {"", "a", "item-17", std::string(1000, 'x'), std::string("\0b", 2)};
  for (const std::string& id : ids) {
    EXPECT_EQ(StringToHash(id), std::hash<std::string>{}(id));
  }
  // One hash per input id, in input order, with duplicates kept rather than merged.
  EXPECT_EQ(ConvertItemIDsToHashes({"b", "a", "b"}),
            (std::vector<uint64_t>{StringToHash("b"), StringToHash("a"), StringToHash("b")}));
}

// Two queries, K 3: slots hold candidate hashes, 0 for empty slots.
struct AssemblyFixture : ::testing::Test {
  ombrix_encrypted_index::QueryResult candidates;
  std::vector<uint64_t> hashes;
  QueryResults results{2, 3};

  void SetUp() override {
    candidates.item_ids = {"a", "b", "a", "c"};
    // Only three metadata entries for four ids, so candidate 3 ("c") has no metadata and comes
    // back as an empty string.
    candidates.metadata = {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"};  // "c" has no text
    hashes = ConvertItemIDsToHashes(candidates.item_ids);
  }
};

TEST_F(AssemblyFixture, MapsSlotsBackToIdsAndMetadata) {
  // Slot 2 holds a hash no candidate has, and it comes back as "" just like the zero slots.
  const std::vector<uint64_t> slots = {hashes[1], hashes[3], StringToHash("unknown"), 0, 0, 0};
  AssembleIds(candidates, hashes, slots, true, results);
  EXPECT_EQ(results.ids.data, (std::vector<std::string>{"b", "c", "", "", "", ""}));
  // Query 0 gets "b"'s text from candidate 1, an empty string for "c" (no entry at index 3) and an
  // empty string for the unknown hash.
  EXPECT_EQ(results.metadata[0], (std::vector<std::string>{"{\"n\":2}", "", ""}));
  // Query 1 has only zero slots, so its list stays empty rather than holding three empty strings.
  EXPECT_TRUE(results.metadata[1].empty()) << "a query without results keeps an empty list";
}

TEST_F(AssemblyFixture, EqualHashesTakeTheLaterCandidate) {
  // Candidates 0 and 2 are both "a" and share a hash, so each "a" slot gets the metadata of
  // candidate 2 ("{\"n\":3}"), never that of candidate 0.
  const std::vector<uint64_t> slots = {hashes[0], hashes[2], 0, hashes[0], 0, 0};
  AssembleIds(candidates, hashes, slots, true, results);
  EXPECT_EQ(results.ids.data, (std::vector<std::string>{"a", "a", "", "a", "", ""}));
  EXPECT_EQ(results.metadata[0], (std::vector<std::string>{"{\"n\":3}", "{\"n\":3}", ""}));
  EXPECT_EQ(results.metadata[1], (std::vector<std::string>{"{\"n\":3}", "", ""}));
}

TEST_F(AssemblyFixture, WithoutMetadataTheListsStayEmpty) {
  // With the metadata flag false, ids are still filled per slot, here "c" and "b" from candidates
  // 3 and 1.
  AssembleIds(candidates, hashes, {hashes[3], 0, 0, hashes[1], 0, 0}, false, results);
  EXPECT_EQ(results.ids.data, (std::vector<std::string>{"c", "", "", "b", "", ""}));
  EXPECT_TRUE(results.metadata[0].empty());
  EXPECT_TRUE(results.metadata[1].empty());
}

}  // namespace
}  // namespace ombrix::internal::gpu::ranking
