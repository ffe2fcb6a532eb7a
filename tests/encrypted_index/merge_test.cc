/*
 * Tests for MergeResults and MergeResultsFromViews, which put cached entries and fetched entries
 * into one QueryResult in the order of the query tokens. Token t's entries occupy positions
 * [token_indices[t], token_indices[t+1]), and each token's end position is written into the
 * offsets map. Clusters fetched for missed tokens go into the LRUCache. MergeFailure runs
 * MergeResults where a runtime_error is expected and also checks that the same text was logged to
 * stderr. The view tests compare copying ids and payloads against reading them in place from
 * cached or fetched storage, including entries hidden by their lookup.
 */
#include "encrypted_index/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

namespace ombrix_encrypted_index {
namespace {

using Bytes = std::vector<uint8_t>;
using Offsets = std::unordered_map<uint64_t, uint64_t>;

// Metadata is "m-" plus the id, the same pattern Fetched uses, so tests can check any entry's
// metadata as "m-" + id.
Items Entry(const std::string& id, Bytes payload) { return Items{id, std::move(payload), "m-" + id}; }

// What the retrieval fetched: entries with 2-byte payloads {k, k} and their per-token offsets.
QueryResult Fetched(const std::vector<std::string>& ids, std::vector<uint64_t> offsets) {
  QueryResult fetched;
  fetched.item_ids = ids;
  fetched.token_indices = std::move(offsets);
  // One row per id, each two bytes wide, matching the payload_size of 2 that most calls pass.
  fetched.payloads = ombrix::Array2D<uint8_t>(ids.size(), 2);
  for (size_t k = 0; k < ids.size(); ++k) {
    // Row k is filled with k + 10, so the first fetched entry reads {10, 10} and the second {11,
    // 11}, apart from the small values used for cached entries.
    fetched.payloads.row(k)[0] = fetched.payloads.row(k)[1] = static_cast<uint8_t>(k + 10);
    fetched.metadata.push_back("m-" + ids[k]);
  }
  return fetched;
}

// Starts with tokens + 1 zero offsets, the prefix layout MergeResults fills: one start per token
// plus a final end.
QueryResult EmptyResult(size_t tokens) {
  QueryResult result;
  result.token_indices.assign(tokens + 1, 0);
  return result;
}

// Runs MergeResults and returns the text of the runtime_error it must throw.
std::string MergeFailure(const std::vector<uint32_t>& tokens, const std::vector<bool>& flags,
                         const std::vector<std::vector<Items>>& hits,
                         const std::vector<uint32_t>& misses, const QueryResult& fetched,
                         uint64_t num_results, uint64_t payload_size, LRUCache& cache) {
  Offsets offsets;
  QueryResult merged = EmptyResult(tokens.size());
  testing::internal::CaptureStderr();
  // Kept only if nothing is thrown, so the caller's comparison with the expected message fails.
  std::string what = "(no runtime_error)";
  try {
    MergeResults(tokens, flags, hits, misses, fetched, num_results, payload_size, offsets, merged,
                 cache);
  } catch (const std::runtime_error& failure) {
    what = failure.what();
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[ERROR] " + what + "\n"), std::string::npos) << logged;
  return what;
}

// Tokens 7 and 4 are hits, read from hits[0] and hits[1] in order, and 9 is the one miss, served
// by all three fetched entries (offsets {0, 3}).
TEST(MergeResultsTest, CachedAndFetchedEntriesFollowTheQueryOrder) {
  LRUCache cache(1 << 20);
  const std::vector<std::vector<Items>> hits = {{Entry("a", {1, 1}), Entry("b", {2, 2})},
                                                {Entry("f", {6, 6, 6})}};
  const QueryResult fetched = Fetched({"c", "d", "e"}, {0, 3});
  // Existing entries get overwritten with end positions. Token 4 goes from 3 to 6, and token 7
  // already holds 2.
  Offsets offsets = {{7, 2}, {4, 3}};
  QueryResult merged = EmptyResult(3);

  // Six result slots at 2 bytes each: a, b, then c, d, e, then f.
  MergeResults({7, 9, 4}, {true, false, true}, hits, {9}, fetched, 6, 2, offsets, merged, cache);

  EXPECT_EQ(merged.item_ids, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(merged.metadata,
            (std::vector<std::string>{"m-a", "m-b", "m-c", "m-d", "m-e", "m-f"}));
  EXPECT_EQ(merged.payloads.rows, 6u);
  // f's 3-byte payload {6, 6, 6} is cut to the 2-byte width.
  EXPECT_EQ(merged.payloads.data, (Bytes{1, 1, 2, 2, 10, 10, 11, 11, 12, 12, 6, 6}));
  EXPECT_EQ(merged.token_indices, (std::vector<uint64_t>{0, 2, 5, 6}));
  EXPECT_EQ(offsets, (Offsets{{7, 2}, {9, 5}, {4, 6}}));

  // The missed token 9 is now cached with all three fetched entries, and each keeps its fetched
  // payload row.
  const std::vector<Items>& cached = cache.getSingle(9);
  ASSERT_EQ(cached.size(), 3u);
  EXPECT_EQ(cached[1].item_id, "d");
  EXPECT_EQ(cached[1].payload, (Bytes{11, 11}));
  EXPECT_EQ(cached[1].metadata, "m-d");
}

TEST(MergeResultsTest, EmptyAndOddlySizedInputs) {
  LRUCache cache(1 << 20);
  Offsets offsets;

  QueryResult none = EmptyResult(0);
  // A stale 99 shows that MergeResults rewrites even the leading offset to 0.
  none.token_indices[0] = 99;
  MergeResults({}, {}, {}, {}, QueryResult{}, 0, 4, offsets, none, cache);
  EXPECT_EQ(none.token_indices, std::vector<uint64_t>{0});
  EXPECT_TRUE(none.item_ids.empty());
  EXPECT_EQ(none.payloads.rows, 0u);

  // A missed cluster with no fetched entries: no positions, nothing cached.
  QueryResult merged = EmptyResult(2);
  // Token 3's range is {0, 0}, so it has no entries and is not cached. Only token 5, with entry x,
  // appears in the recency order.
  MergeResults({3, 5}, {false, false}, {}, {3, 5}, Fetched({"x"}, {0, 0, 1}), 1, 2, offsets, merged,
               cache);
  EXPECT_EQ(merged.token_indices, (std::vector<uint64_t>{0, 0, 1}));
  EXPECT_EQ(cache.recency_order(), std::vector<uint32_t>{5});

  // No payload: the matrix stays as passed and the cache gets empty payloads.
  QueryResult no_payload = EmptyResult(1);
  // With payload_size 0, ids and metadata are still copied but no payload matrix is built.
  MergeResults({8}, {false}, {}, {8}, Fetched({"p", "q"}, {0, 2}), 2, 0, offsets, no_payload, cache);
  EXPECT_EQ(no_payload.payloads.rows, 0u);
  EXPECT_EQ(no_payload.metadata, (std::vector<std::string>{"m-p", "m-q"}));
  EXPECT_TRUE(cache.getSingle(8)[0].payload.empty());

  // More room than entries: trailing positions stay empty.
  QueryResult roomy = EmptyResult(1);
  // Three slots for a single entry. The extra slots keep empty ids and zero bytes, and the token
  // ends at position 1.
  MergeResults({1}, {true}, {{Entry("z", {1, 2, 3})}}, {}, QueryResult{}, 3, 2, offsets, roomy, cache);
  EXPECT_EQ(roomy.item_ids, (std::vector<std::string>{"z", "", ""}));
  EXPECT_EQ(roomy.payloads.data, (Bytes{1, 2, 0, 0, 0, 0}));  // cut to 2 bytes
  EXPECT_EQ(roomy.token_indices, (std::vector<uint64_t>{0, 1}));
}

// Each expected message ends with the merged position reached when the check failed.
TEST(MergeResultsTest, InconsistentArgumentsFailAsOneRuntimeError) {
  LRUCache cache(1 << 20);
  const std::string prefix = "Error in MergeResults: ";
  const std::vector<std::vector<Items>> one_hit = {{Entry("a", {1, 1, 1})}};
  const QueryResult fetched = Fetched({"c", "d"}, {0, 2});

  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string expected;
  };
  // The first three cases check that the counts agree: one flag per token, one hit vector per true
  // flag and one miss token per false flag.
  std::vector<Case> cases = {
      {"flags vs tokens", [&] { return MergeFailure({1, 2}, {true}, one_hit, {}, {}, 1, 2, cache); },
       "Size mismatch: query_tokens and hit_and_miss must have the same size. current_result_index: 0"},
      {"hits vs flags", [&] { return MergeFailure({1, 2}, {true, true}, one_hit, {}, {}, 2, 2, cache); },
       "Size mismatch: cache_hit must match the number of hits. current_result_index: 0"},
      {"misses vs flags",
       [&] { return MergeFailure({1, 2}, {false, true}, one_hit, {1, 2}, fetched, 3, 2, cache); },
       "Size mismatch: cache_misses must match the number of misses. current_result_index: 0"},
      {"no hit vectors", [&] { return MergeFailure({1}, {true}, {}, {}, {}, 1, 2, cache); },
       "Cache hit index out of bounds. current_result_index: 0"},
      {"short cached payload", [&] { return MergeFailure({1}, {true}, one_hit, {}, {}, 1, 4, cache); },
       "Insufficient payload size for item_id: [withheld] current_result_index: 0"},
      {"no miss tokens", [&] { return MergeFailure({1}, {false}, {}, {}, fetched, 2, 2, cache); },
       "Cache miss index out of bounds. current_result_index: 0"},
      {"no end offset",
       [&] { return MergeFailure({1}, {false}, {}, {1}, Fetched({"c"}, {0}), 1, 2, cache); },
       "Cache miss token index out of bounds. current_result_index: 0"},
      {"offsets past ids",
       [&] { return MergeFailure({1}, {false}, {}, {1}, Fetched({"c"}, {0, 2}), 2, 2, cache); },
       "Cache miss result index out of bounds. current_result_index: 1"},
      {"offsets far past ids",
       [&] {
         // An end offset of 2^62 is reported with the same error and position as an end offset
         // just past the ids.
         return MergeFailure({1}, {false}, {}, {1}, Fetched({"c"}, {0, uint64_t{1} << 62}), 2, 2,
                             cache);
       },
       "Cache miss result index out of bounds. current_result_index: 1"},
      {"fetched payload too short",
       [&] { return MergeFailure({1}, {false}, {}, {1}, fetched, 2, 3, cache); },
       "Payload extraction index out of bounds for item_id: [withheld] current_result_index: 1"},
      {"fetched metadata missing",
       [&] {
         // Two ids with only one metadata string, so d at position 1 has none.
         QueryResult no_metadata = fetched;
         no_metadata.metadata.pop_back();
         return MergeFailure({1}, {false}, {}, {1}, no_metadata, 2, 2, cache);
       },
       "Metadata index out of bounds for item_id: [withheld] current_result_index: 1"},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), prefix + c.expected);
  }
}

// The position counts across clusters: 3000 entries of token 4, then entry 2500 of token 5, giving
// 5500.
TEST(MergeResultsTest, AShortPayloadInALargeServedClusterFailsAtItsPosition) {
  LRUCache cache(1 << 20);
  std::vector<std::vector<Items>> hits(2);
  for (int i = 0; i < 3000; ++i) hits[0].push_back(Entry("a" + std::to_string(i), {1, 1}));
  for (int i = 0; i < 3000; ++i) hits[1].push_back(Entry("b" + std::to_string(i), {2, 2}));
  hits[1][2500].payload.pop_back();
  // A second short payload further on does not change the result: only the first one, at 5500, is
  // reported.
  hits[1][2700].payload.pop_back();
  EXPECT_EQ(MergeFailure({4, 5}, {true, true}, hits, {}, {}, 6000, 2, cache),
            "Error in MergeResults: Insufficient payload size for item_id: [withheld] "
            "current_result_index: 5500");
}

// Token 2 is fetched into position 0. Token 6's hit then needs position 1, but there is only one
// slot.
TEST(MergeResultsTest, TooFewResultSlotsFailAfterEarlierClustersWereCached) {
  LRUCache cache(1 << 20);
  const std::string what = MergeFailure({2, 6}, {false, true}, {{Entry("b", {1, 1})}}, {2},
                                        Fetched({"a"}, {0, 1}), 1, 2, cache);
  EXPECT_EQ(what,
            "Error in MergeResults: Exceeded allocated size for merged_results. "
            "current_result_index: 1");
  // Token 2's cluster was cached before the failure and is still there after the throw.
  EXPECT_EQ(cache.getSingle(2).size(), 1u);
}

// Read in place, a retrieval copies no payload; when every token is served it copies no id or
// metadata either and points at the cached entries, and one fetched token makes it copy them all.
TEST(MergeResultsTest, InPlaceReadsLeaveServedEntriesInTheCache) {
  // These entries carry empty payloads. Their bytes come from the PayloadRows that rows_of builds
  // next to them.
  const std::vector<Items> first = {{"a", {}, "m-a"}, {"b", {}, "m-b"}};
  const std::vector<Items> empty;
  const std::vector<Items> last = {{"f", {}, "m-f"}};
  auto rows_of = [](const std::vector<Bytes>& payloads) {
    auto rows = std::make_shared<PayloadRows>();
    for (const Bytes& payload : payloads) rows->Append(payload.data(), payload.size());
    return rows;
  };
  const std::vector<ServedCluster> served = {
      {&first, rows_of({{1, 1}, {2, 2}})}, {&empty, rows_of({})}, {&last, rows_of({{6, 6}})}};
  struct Case {
    const char* name;
    std::vector<uint32_t> tokens;
    std::vector<bool> flags;
    std::vector<uint32_t> misses;
    QueryResult fetched;
    bool entries_in_place;
  };
  std::vector<Case> cases = {
      {"all served", {7, 8, 4}, {true, true, true}, {}, QueryResult{}, true},
      {"one fetched", {7, 8, 9, 4}, {true, true, false, true}, {9}, Fetched({"c", "d"}, {0, 2}), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LRUCache cache(1 << 20);
    Offsets offsets;
    QueryResult merged = EmptyResult(c.tokens.size());
    // Three served entries plus however many the fetch returned.
    const uint64_t total = 3 + c.fetched.item_ids.size();
    MergeResultsFromViews(c.tokens, c.flags, served, c.misses, c.fetched, total, 2, offsets, merged, cache, true);
    EXPECT_EQ(merged.count(), total);
    EXPECT_TRUE(merged.payloads.data.empty());
    // Entry runs are used only when every token is served. A single fetched token switches the
    // result to copied ids.
    EXPECT_EQ(merged.entry_runs.empty(), !c.entries_in_place);
    EXPECT_EQ(merged.item_ids.empty(), c.entries_in_place);
    std::vector<std::string> ids, metadata;
    // Entries are read through token ranges and the id and metadata_of accessors, which work
    // whether ids were copied or are referenced.
    for (uint64_t t = 0; t < c.tokens.size(); ++t) {
      for (uint64_t j = merged.token_indices[t]; j < merged.token_indices[t + 1]; ++j) {
        ids.push_back(merged.id(t, j));
        metadata.push_back(*merged.metadata_of(t, j));
      }
    }
    const std::vector<std::string> expected_ids =
        c.entries_in_place ? std::vector<std::string>{"a", "b", "f"} : std::vector<std::string>{"a", "b", "c", "d", "f"};
    EXPECT_EQ(ids, expected_ids);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(metadata[i], "m-" + ids[i]);
    // Same address as the cached vector's string: the result points at the cache's entry and did
    // not copy it.
    if (c.entries_in_place) EXPECT_EQ(&merged.id(0, 1), &first[1].item_id);  // the cache's own entry
  }
}

// A served entry its lookup hid keeps its position, with its flag unset; where ids are copied it is
// left without one, as a missing record is.
// Read in place, hidden entries keep their positions, flagged as no result; copied, they are left
// out and the result ends at its last entry.
TEST(MergeResultsTest, HiddenServedEntriesAreFlaggedInPlaceAndLeftOutOfCopies) {
  const std::vector<Items> entries = {{"a", {}, "m-a"}, {"s", {}, "m-s"}, {"b", {}, "m-b"}, {"t", {}, "m-t"}};
  auto rows = std::make_shared<PayloadRows>();
  // Row k holds {k, k} for k = 1 to 4, so a copied payload shows which of a, s, b and t it came
  // from.
  for (const uint8_t k : {1, 2, 3, 4}) rows->Append(Bytes{k, k}.data(), 2);
  const std::vector<uint64_t> strays = {1, 3};
  struct Case {
    const char* name;
    std::vector<uint64_t> hidden;
    bool in_place;
    std::vector<uint32_t> tokens;
    std::vector<bool> flags;
    std::vector<uint32_t> misses;
    QueryResult fetched;
    std::vector<std::string> ids;
    std::vector<uint8_t> passed;  // empty: no flags
    std::vector<Bytes> payloads;  // of a copied result
  };
  std::vector<Case> cases = {
      {"in place, all served", {1}, true, {7}, {true}, {}, QueryResult{}, {"a", "s", "b", "t"}, {1, 0, 1, 1}, {}},
      {"in place, one fetched", {1}, true, {9, 7}, {false, true}, {9}, Fetched({"c"}, {0, 1}),
       {"c", "a", "", "b", "t"}, {1, 1, 0, 1, 1}, {}},
      {"copied", {1}, false, {9, 7}, {false, true}, {9}, Fetched({"c"}, {0, 1}), {"c", "a", "b", "t"}, {},
       {{10, 10}, {1, 1}, {3, 3}, {4, 4}}},
      {"copied, all served", {1}, false, {7}, {true}, {}, QueryResult{}, {"a", "b", "t"}, {}, {{1, 1}, {3, 3}, {4, 4}}},
      {"copied, the last one hidden", {3}, false, {9, 7}, {false, true}, {9}, Fetched({"c"}, {0, 1}),
       {"c", "a", "s", "b"}, {}, {{10, 10}, {1, 1}, {2, 2}, {3, 3}}},
      {"copied, both hidden", {1, 3}, false, {7}, {true}, {}, QueryResult{}, {"a", "b"}, {}, {{1, 1}, {3, 3}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the hidden list changes per case. Strays {1, 3} and the entries and rows are the same
    // throughout.
    const std::vector<ServedCluster> served = {{&entries, rows, nullptr, nullptr, &strays, c.hidden}};
    LRUCache cache(1 << 20);
    Offsets offsets;
    QueryResult merged = EmptyResult(c.tokens.size());
    // Slots are counted before anything is dropped, so a copied result with hidden entries has
    // slots left over.
    const uint64_t total = c.fetched.item_ids.size() + entries.size();
    MergeResultsFromViews(c.tokens, c.flags, served, c.misses, c.fetched, total, 2, offsets, merged, cache,
                          c.in_place);
    EXPECT_EQ(merged.filter_passed, c.passed);
    // In place, hidden entries still take positions but do not count as standing.
    EXPECT_EQ(merged.standing_count(), c.ids.size() - (c.in_place ? c.hidden.size() : 0));
    // The last offset is the number of listed ids, so a copied result ends at its last kept entry
    // and not at total.
    EXPECT_EQ(merged.token_indices.back(), c.ids.size());
    // Token 7 is the last token in every case, so its end position is the result's length.
    EXPECT_EQ(offsets.at(7), c.ids.size());
    std::vector<std::string> ids;
    for (uint64_t t = 0; t < c.tokens.size(); ++t) {
      for (uint64_t j = merged.token_indices[t]; j < merged.token_indices[t + 1]; ++j) ids.push_back(merged.id(t, j));
    }
    EXPECT_EQ(ids, c.ids);
    if (c.in_place) continue;
    EXPECT_EQ(merged.item_ids, c.ids);
    EXPECT_EQ(merged.metadata.size(), c.ids.size());
    ASSERT_EQ(merged.payloads.rows, c.payloads.size());
    for (size_t r = 0; r < c.payloads.size(); ++r) {
      EXPECT_EQ(Bytes(merged.payloads.row(r), merged.payloads.row(r) + 2), c.payloads[r]) << r;
    }
  }
}

// Read in place, a fetched cluster that the cache took whole is read from the cache's rows, and the
// pages under it in a large fetched matrix go back to the system (they read as zeros); a cluster
// the cache could not take whole is still read where it was fetched.
TEST(MergeResultsTest, InPlaceFetchedClustersTheCacheTookWholeAreReadFromTheCache) {
  constexpr uint64_t kWidth = 512, kLarge = 65000, kSmall = 1000;  // a fetched matrix of over 32 MiB
  // k % 251 + 1 is between 1 and 251 and never zero, so a zero byte can only mean a page was
  // released.
  const auto byte_of_row = [](uint64_t k) { return static_cast<uint8_t>(k % 251 + 1); };
  std::vector<std::string> ids;
  for (uint64_t k = 0; k < kLarge + kSmall; ++k) ids.push_back("i" + std::to_string(k));
  QueryResult fetched;
  fetched.item_ids = ids;
  fetched.metadata.assign(ids.size(), "");
  fetched.token_indices = {0, kLarge, kLarge + kSmall};
  fetched.payloads = ombrix::Array2D<uint8_t>(ids.size(), kWidth);
  for (uint64_t k = 0; k < ids.size(); ++k) std::fill_n(fetched.payloads.row(k), kWidth, byte_of_row(k));

  LRUCache cache(1 << 20);  // room for part of the large cluster only, then for the small one
  Offsets offsets;
  QueryResult merged = EmptyResult(2);
  // The large token 5 is merged first, then the small token 3.
  MergeResultsFromViews({5, 3}, {false, false}, {}, {5, 3}, fetched, ids.size(), kWidth, offsets, merged, cache,
                        true);
  ASSERT_EQ(merged.payload_runs.size(), 2u);
  // The large cluster did not fit the 1 MiB cache (65000 × 512 bytes), so it is read where it was
  // fetched.
  EXPECT_EQ(merged.payload_runs[0], fetched.payloads.row(0));
  // The small cluster, 1000 × 512 = 512000 bytes, fit the cache, so its run points at the cache's
  // rows.
  EXPECT_NE(merged.payload_runs[1], fetched.payloads.row(kLarge));
  for (uint64_t k = 0; k < ids.size(); ++k) {
    const uint8_t* row = k < kLarge ? merged.payload_runs[0] + k * kWidth : merged.payload_runs[1] + (k - kLarge) * kWidth;
    // Every row still reads its own byte value, whichever storage its run points at.
    ASSERT_EQ(std::count(row, row + kWidth, byte_of_row(k)), static_cast<int64_t>(kWidth)) << "row " << k;
  }
  // A row in the middle of the small cluster's part of the fetched matrix now reads zero, because
  // its page was released.
  EXPECT_EQ(fetched.payloads.row(kLarge + kSmall / 2)[0], 0);
  const std::vector<Items> cached = cache.getSingle(3);
  ASSERT_EQ(cached.size(), kSmall);
  // The cached copy keeps the bytes from before the release: the last row still holds its value.
  EXPECT_EQ(cached.back().payload, Bytes(kWidth, byte_of_row(kLarge + kSmall - 1)));
}

}  // namespace
}  // namespace ombrix_encrypted_index
