/*
 * Checks how the index token functions fit together. CountCentroids hands out per-cluster
 * positions and advances a counter map. IngestCentroids turns each item's cluster, position and
 * key into a label and a masked key. GenerateQueryTokens regenerates, for each probed cluster, the
 * labels and masks of positions 0 up to that cluster's count, in ranges marked by offsets.
 * DecryptItemIdSHAs unmasks stored 8-byte values with those masks. The tests pin the query layout,
 * independence from the OpenMP thread count, agreement with the per-position node and hash
 * functions, empty input, and the exact exceptions and log text for refused arguments.
 */
#include "crypto/tokens.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <utility>
#include <stdexcept>
#include <string>

#include "core/logger.h"
#include "crypto/expect_logged_failure.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

using ombrix_test::ExpectLoggedFailure;

Bytes32 Filled(uint8_t value) {
  Bytes32 bytes;
  bytes.fill(value);
  return bytes;
}

// The index-store value of a masked key: 8 bytes, least significant first.
ombrix::Array2D<uint8_t> StoredValues(const std::vector<uint64_t>& masked_keys) {
  // Row r holds masked_keys[r]; byte b is bits 8b to 8b+7, so 0x0102 becomes the row 02 01 00 00
  // 00 00 00 00.
  ombrix::Array2D<uint8_t> values(masked_keys.size(), 8);
  for (size_t r = 0; r < masked_keys.size(); ++r) {
    for (int b = 0; b < 8; ++b) values.row(r)[b] = static_cast<uint8_t>(masked_keys[r] >> (8 * b));
  }
  return values;
}

class TokensTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kDepth = 32;
  // Salts and seeds for four clusters, built from fixed 32-byte inputs so every test sees the same
  // values; cluster ids 0..3 index this vector, and id 4 is past its end.
  const std::vector<SaltsAndSeeds> salts_and_seeds_ =
      ComputeAllSaltsAndSeeds(4, Filled(0x11), Filled(0x22));
};

TEST_F(TokensTest, TwoIngestsIntoOneClusterAreRegeneratedByTheQueryInPositionOrder) {
  // Zeroed counts for clusters 0..3. CountCentroids hands each item its cluster's current count as
  // its position, then advances that count.
  std::vector<uint32_t> counter_map(4, 0);
  // Batch 1: three items into cluster 2, one into cluster 0; batch 2: two more into cluster 2.
  const std::vector<std::vector<uint32_t>> batches = {{2, 0, 2, 2}, {2, 2}};
  std::vector<uint64_t> cluster2_labels;
  std::vector<uint64_t> cluster2_stored;  // index-store values: masked keys
  std::vector<uint64_t> cluster2_keys;
  // Each key adds the same odd 64-bit step to the previous one, so the six keys across both
  // batches are distinct.
  uint64_t next_key = 0x0123456789abcdefULL;
  for (const auto& ids : batches) {
    std::vector<uint64_t> keys;
    for (size_t i = 0; i < ids.size(); ++i) keys.push_back(next_key += 0x9e3779b97f4a7c15ULL);
    // Batch 1 gives cluster 2 positions 0, 1, 2 and cluster 0 position 0; batch 2 continues
    // cluster 2 at 3 and 4 because counter_map keeps the count of 3 between calls.
    const std::vector<uint32_t> positions = CountCentroids(ids, counter_map);
    const EncryptedTokens tokens =
        cpu::IngestCentroids(ids, keys, salts_and_seeds_, kDepth, positions);
    ASSERT_EQ(tokens.labels.size(), ids.size());
    ASSERT_EQ(tokens.masked_keys.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] != 2) continue;
      // cluster2_labels.size() counts the cluster-2 items seen so far, so this requires positions
      // 0..4 in arrival order.
      EXPECT_EQ(positions[i], cluster2_labels.size()) << "consecutive positions across batches";
      cluster2_labels.push_back(tokens.labels[i]);
      cluster2_stored.push_back(tokens.masked_keys[i]);
      cluster2_keys.push_back(keys[i]);
    }
  }
  // Cluster 0 got one item and cluster 2 got 3 + 2 = 5; clusters 1 and 3 stay at 0.
  EXPECT_EQ(counter_map, (std::vector<uint32_t>{1, 0, 5, 0}));

  // Probing only cluster 2 yields one range, offsets 0 to 5, whose labels must equal the ingest
  // labels position by position.
  const QueryTokens query = cpu::GenerateQueryTokens({2}, salts_and_seeds_, counter_map, kDepth);
  EXPECT_EQ(query.offsets, (std::vector<uint64_t>{0, 5}));
  EXPECT_EQ(query.labels, cluster2_labels);
  // Stored values differ from the raw keys, so masking changed them; unmasking with the query's
  // masks must restore them in position order.
  EXPECT_NE(cluster2_stored, cluster2_keys);
  EXPECT_EQ(DecryptItemIdSHAs(StoredValues(cluster2_stored), query.masks), cluster2_keys);
}

TEST_F(TokensTest, QueryLayoutFollowsProbeOrderWithEmptyAndRepeatedClusters) {
  const std::vector<uint32_t> counter_map = {2, 0, 3, 1};
  const QueryTokens query =
      cpu::GenerateQueryTokens({2, 1, 0, 2}, salts_and_seeds_, counter_map, kDepth);
  // Ranges follow the probe order: cluster 2 takes 0..3, cluster 1 with count 0 adds the empty
  // range 3..3, cluster 0 takes 3..5 and cluster 2 again 5..8. That gives one offset more than the
  // number of probes, ending at the total of 8.
  EXPECT_EQ(query.offsets, (std::vector<uint64_t>{0, 3, 3, 5, 8}));
  ASSERT_EQ(query.labels.size(), 8u);
  ASSERT_EQ(query.masks.size(), 8u);
  // A repeated cluster gets its own copy of the same range.
  for (int n = 0; n < 3; ++n) {
    // Entries 0..2 come from cluster 2's first probe and entries 5..7 from its second.
    EXPECT_EQ(query.labels[n], query.labels[5 + n]);
    EXPECT_EQ(query.masks[n], query.masks[5 + n]);
  }
  // Equal positions of different clusters have unrelated labels.
  EXPECT_NE(query.labels[0], query.labels[3]);
}

TEST_F(TokensTest, ResultsDoNotDependOnTheThreadCount) {
  std::vector<uint32_t> ids;
  std::vector<uint64_t> keys;
  // 257 items go round-robin over clusters 0..3 (65 to cluster 0, 64 to each other), a count that
  // does not split evenly among five threads.
  for (uint32_t i = 0; i < 257; ++i) {
    ids.push_back(i % 4);
    keys.push_back(i * 7919ULL);
  }
  // Five counters, so cluster 4 exists but receives no items and keeps a count of 0.
  std::vector<uint32_t> counter_map(5, 0);
  const std::vector<uint32_t> positions = CountCentroids(ids, counter_map);
  // An empty cluster and a repeated probe among the ranges that the threads share.
  const std::vector<uint32_t> probes = {3, 4, 1, 0, 2, 1};
  // Six entries, one per probe, because the query refuses more probes than salts and seeds; ingest
  // uses only entries 0..3.
  const std::vector<SaltsAndSeeds> salts_and_seeds =
      ComputeAllSaltsAndSeeds(probes.size(), Filled(0x11), Filled(0x22));

  // The OpenMP thread count is process-wide, so it is saved here and restored before the
  // comparisons, leaving later tests with the original setting.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const EncryptedTokens serial_ingest =
      cpu::IngestCentroids(ids, keys, salts_and_seeds, kDepth, positions);
  const QueryTokens serial_query =
      cpu::GenerateQueryTokens(probes, salts_and_seeds, counter_map, kDepth);
  omp_set_num_threads(5);
  const EncryptedTokens parallel_ingest =
      cpu::IngestCentroids(ids, keys, salts_and_seeds, kDepth, positions);
  const QueryTokens parallel_query =
      cpu::GenerateQueryTokens(probes, salts_and_seeds, counter_map, kDepth);
  omp_set_num_threads(saved);

  EXPECT_EQ(serial_ingest.labels, parallel_ingest.labels);
  EXPECT_EQ(serial_ingest.masked_keys, parallel_ingest.masked_keys);
  EXPECT_EQ(serial_query.labels, parallel_query.labels);
  EXPECT_EQ(serial_query.masks, parallel_query.masks);
  // Every probed range regenerates its cluster's ingest labels in position order.
  for (size_t t = 0; t < probes.size(); ++t) {
    std::vector<uint64_t> ingested;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Scanning ids in input order lists each cluster's labels in position order, because
      // CountCentroids numbered that cluster's items 0, 1, 2 in the same order. Cluster 4 yields
      // an empty list, and cluster 1, probed twice, is checked against both of its ranges.
      if (ids[i] == probes[t]) ingested.push_back(serial_ingest.labels[i]);
    }
    const std::vector<uint64_t> regenerated(parallel_query.labels.begin() + parallel_query.offsets[t],
                                            parallel_query.labels.begin() + parallel_query.offsets[t + 1]);
    EXPECT_EQ(regenerated, ingested) << "probe " << t;
  }
}

// Tokens computed along shared paths equal those of the node function applied position by
// position, at depths below, at and past 32, over runs longer than one thread's share, from
// starting positions whose next counters carry into high bits, with clusters interleaved.
TEST_F(TokensTest, SharedPathsGiveThePerPositionTokens) {
  // One scenario: the node depth, the first position of cluster 0 (cluster 1 starts one higher),
  // and the number of items.
  struct Case {
    uint32_t depth;
    uint32_t first_position;
    uint32_t count;
  };
  // The query check asks for no fewer salts than probes.
  const std::vector<SaltsAndSeeds> salts = ComputeAllSaltsAndSeeds(5, Filled(0x11), Filled(0x22));
  // Depths 1 and 5 lie below 32, and 40 and 70 lie past it; 600 and 300 items exceed one thread's
  // share; a start of 255 makes the next position 256, a carry out of the low byte; 0xFFFFFFF0
  // starts sixteen below the top of uint32.
  const std::vector<Case> cases = {{1, 0, 5},    {5, 3, 40},   {32, 0, 600},       {32, 255, 300},
                                   {32, 0xFFFFFFF0u, 16},       {40, 1000, 70},     {70, 7, 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " from " + std::to_string(c.first_position));
    std::vector<uint32_t> ids;
    std::vector<uint32_t> positions;
    std::vector<uint64_t> keys;
    // Next position per cluster: clusters 0 and 1 start at the case position and one above it,
    // cluster 2 at 0 and cluster 3 at 9.
    std::vector<uint32_t> next = {c.first_position, c.first_position + 1, 0, 9};
    for (uint32_t i = 0; i < c.count; ++i) {
      // Every multiple of 3 goes to cluster 1 and any other i to i % 4, so clusters interleave: i
      // = 0..7 give 1, 1, 2, 1, 0, 1, 1, 3.
      const uint32_t cluster = (i * 7) % 3 == 0 ? 1 : i % 4;
      ids.push_back(cluster);
      positions.push_back(next[cluster]);
      // Cluster 3 skips a position whenever i is a multiple of 5, so ingest positions need not be
      // contiguous.
      next[cluster] += (cluster == 3 && i % 5 == 0) ? 2 : 1;  // gaps too
      keys.push_back(0x9e3779b97f4a7c15ULL * (i + 1));
    }
    const EncryptedTokens ingest = cpu::IngestCentroids(ids, keys, salts, c.depth, positions);
    for (size_t i = 0; i < ids.size(); ++i) {
      const SaltsAndSeeds& cluster = salts[ids[i]];
      // Reference token: the node for this position from the cluster seed at the case depth,
      // hashed with the cluster salt into a label and a mask. The stored value must be the key XOR
      // that mask.
      const auto [label, mask] =
          cpu::GenerateKeyValueHash(cluster.salt, cpu::GenerateNodeSHA3(positions[i], cluster.seed, c.depth));
      ASSERT_EQ(ingest.labels[i], label) << "item " << i;
      ASSERT_EQ(ingest.masked_keys[i], keys[i] ^ mask) << "item " << i;
    }
    // Query counts are chosen freely: the item count for cluster 0, none for cluster 1, half plus
    // one for cluster 2 and three for cluster 3. They are checked only against the reference
    // functions, not against the ingest above.
    const std::vector<uint32_t> counter_map = {c.count, 0, c.count / 2 + 1, 3};
    const std::vector<uint32_t> probes = {2, 0, 1, 3, 0};
    const QueryTokens query = cpu::GenerateQueryTokens(probes, salts, counter_map, c.depth);
    for (size_t t = 0; t < probes.size(); ++t) {
      const SaltsAndSeeds& cluster = salts[probes[t]];
      // Each range must be as wide as its cluster's count and begin at position 0.
      ASSERT_EQ(query.offsets[t + 1] - query.offsets[t], counter_map[probes[t]]);
      for (uint32_t position = 0; position < counter_map[probes[t]]; ++position) {
        const auto [label, mask] =
            cpu::GenerateKeyValueHash(cluster.salt, cpu::GenerateNodeSHA3(position, cluster.seed, c.depth));
        ASSERT_EQ(query.labels[query.offsets[t] + position], label) << "probe " << t << " position " << position;
        ASSERT_EQ(query.masks[query.offsets[t] + position], mask) << "probe " << t << " position " << position;
      }
    }
    // Labels alone of position ranges: from a third of each count on, one range empty, one reversed.
    std::vector<uint32_t> first, end;
    for (uint32_t probe : probes) {
      first.push_back(counter_map[probe] / 3);
      end.push_back(counter_map[probe]);
    }
    // Probe 1 (cluster 0) gets end equal to first, an empty range. Probe 3 (cluster 3, count 3)
    // goes from first 1, end 3 to first 3, end 1. The loop below expects no tokens from either.
    end[1] = first[1];
    std::swap(first[3], end[3]);
    const std::vector<uint64_t> labels = cpu::GenerateLabels(probes, first, end, salts, c.depth);
    // With their masks, and the ranges' offsets.
    const QueryTokens ranges = cpu::GenerateQueryTokenRanges(probes, first, end, salts, c.depth);
    // GenerateQueryTokenRanges must give the same labels as GenerateLabels, plus one mask per
    // label and one offset per probe and one more.
    EXPECT_EQ(ranges.labels, labels);
    ASSERT_EQ(ranges.masks.size(), labels.size());
    ASSERT_EQ(ranges.offsets.size(), probes.size() + 1);
    size_t at = 0;
    for (size_t t = 0; t < probes.size(); ++t) {
      const SaltsAndSeeds& cluster = salts[probes[t]];
      EXPECT_EQ(ranges.offsets[t], at);
      // A reversed range adds nothing, since position starts at or past end. at counts every
      // expected token, so at the end it must equal the number of labels and the last offset.
      for (uint32_t position = first[t]; position < end[t]; ++position) {
        ASSERT_LT(at, labels.size());
        const auto [label, mask] =
            cpu::GenerateKeyValueHash(cluster.salt, cpu::GenerateNodeSHA3(position, cluster.seed, c.depth));
        ASSERT_EQ(labels[at], label) << "range " << t << " position " << position;
        ASSERT_EQ(ranges.masks[at++], mask) << "range " << t << " position " << position;
      }
    }
    EXPECT_EQ(at, labels.size());
    EXPECT_EQ(ranges.offsets.back(), at);
  }
}

TEST_F(TokensTest, NodeAtDepthZeroIsTheSeedAndDepthChangesTheNode) {
  const Bytes32 seed = salts_and_seeds_[1].seed;
  // Depth 0 returns the seed unchanged, for any counter.
  EXPECT_EQ(cpu::GenerateNodeSHA3(5, seed, 0), seed);
  // The same counter gives different nodes at depths 3 and 4. Below, 5 (0101) and 13 (1101) differ
  // only in bit 3, outside the three bits that depth 3 uses.
  EXPECT_NE(cpu::GenerateNodeSHA3(5, seed, 3), cpu::GenerateNodeSHA3(5, seed, 4));
  // At depth 3 only the low 3 bits of the counter count.
  EXPECT_EQ(cpu::GenerateNodeSHA3(5, seed, 3), cpu::GenerateNodeSHA3(13, seed, 3));
}

TEST_F(TokensTest, EmptyInputs) {
  // Depth 1 is passed because depth 0 is refused even when there are no items.
  const EncryptedTokens ingest = cpu::IngestCentroids({}, {}, salts_and_seeds_, 1, {});
  EXPECT_TRUE(ingest.labels.empty());
  EXPECT_TRUE(ingest.masked_keys.empty());

  ombrix::Logger& logger = GetLogger();
  const ombrix::LogLevel saved_level = logger.level();
  // The logger is set to WARNING so the empty-input warning reaches the captured stderr, and the
  // previous level is restored right after the capture.
  logger.configure(ombrix::LogLevel::WARNING, false, "");
  testing::internal::CaptureStderr();
  const QueryTokens query = cpu::GenerateQueryTokens({}, salts_and_seeds_, {}, 1);
  const std::string warned = testing::internal::GetCapturedStderr();
  logger.configure(saved_level, false, "");
  EXPECT_NE(warned.find("[WARNING] Empty input\n"), std::string::npos) << warned;
  EXPECT_TRUE(query.labels.empty());
  EXPECT_TRUE(query.masks.empty());
  // Empty probes give no offsets at all, not a single 0.
  EXPECT_TRUE(query.offsets.empty());

  EXPECT_TRUE(ComputeAllSaltsAndSeeds(0, Filled(1), Filled(2)).empty());
  // Zero rows of the required 8 columns are accepted, while zero rows of 9 columns are refused
  // below.
  EXPECT_TRUE(DecryptItemIdSHAs(ombrix::Array2D<uint8_t>(0, 8), {}).empty());
}

TEST_F(TokensTest, RefusedArguments) {
  const std::vector<uint32_t> counter_map = {1, 1, 1, 1};
  // thrown is the exception text and logged the full log entry, which adds the offending sizes or
  // id; out_of_range picks std::out_of_range over std::invalid_argument.
  struct Case {
    std::string name;
    std::function<void()> action;
    std::string thrown;
    std::string logged;
    bool out_of_range;
  };
  // Depth 0 is refused even with empty input, so that check runs before the empty-input path. The
  // 9-column case with no rows shows the width check runs before any row counting.
  const std::vector<Case> cases = {
      {"ingest ids vs keys", [&] { cpu::IngestCentroids({0, 1}, {7}, salts_and_seeds_, 32, {0, 0}); },
       "The number of centroid Ids does not match the number item Ids.",
       "The number of centroid Ids does not match the number item Ids.\nCentroid Ids: 2\nItem Ids: 1",
       false},
      {"ingest depth 0", [&] { cpu::IngestCentroids({0}, {7}, salts_and_seeds_, 0, {0}); },
       "The number of round should be at least 1.", "The number of round should be at least 1.",
       false},
      {"ingest depth 0, empty", [&] { cpu::IngestCentroids({}, {}, salts_and_seeds_, 0, {}); },
       "The number of round should be at least 1.", "The number of round should be at least 1.",
       false},
      {"ingest positions", [&] { cpu::IngestCentroids({0, 1}, {7, 8}, salts_and_seeds_, 32, {0}); },
       "The number of positions does not match the number of centroid Ids.",
       "The number of positions does not match the number of centroid Ids.\nPositions: 1\n"
       "Centroid Ids: 2",
       false},
      {"ingest id past seeds", [&] { cpu::IngestCentroids({4}, {7}, salts_and_seeds_, 32, {0}); },
       "Centroid Id out of range of the salts and seeds.",
       "Centroid Id out of range of the salts and seeds.\nCentroid Id: 4\nSize: 4", true},
      {"query fewer seeds", [&] { cpu::GenerateQueryTokens({0, 1, 2, 3, 0}, salts_and_seeds_, counter_map, 32); },
       "Number of centroid not matching the number of seeds.",
       "Number of centroid not matching the number of seeds.\nCentroid Ids: 5 Seeds: 4", false},
      {"query depth 0", [&] { cpu::GenerateQueryTokens({0}, salts_and_seeds_, counter_map, 0); },
       "The number of round should be at lest 1.", "The number of round should be at least 1.",
       false},
      {"query depth 0, empty", [&] { cpu::GenerateQueryTokens({}, salts_and_seeds_, counter_map, 0); },
       "The number of round should be at lest 1.", "The number of round should be at least 1.",
       false},
      {"query id past seeds", [&] { cpu::GenerateQueryTokens({9}, salts_and_seeds_, counter_map, 32); },
       "Centroid Id out of range of the salts and seeds.",
       "Centroid Id out of range of the salts and seeds.\nCentroid Id: 9\nSize: 4", true},
      {"query id past counter map", [&] { cpu::GenerateQueryTokens({3}, salts_and_seeds_, {1, 1}, 32); },
       "Centroid Id out of range of the counter map.",
       "Centroid Id out of range of the counter map.\nCentroid Id: 3\nSize: 2", true},
      {"labels depth 0", [&] { cpu::GenerateLabels({0}, {0}, {1}, salts_and_seeds_, 0); },
       "The number of round should be at least 1.", "The number of round should be at least 1.", false},
      {"labels ranges vs ids", [&] { cpu::GenerateLabels({0, 1}, {0, 0}, {1}, salts_and_seeds_, 32); },
       "Position ranges do not match the centroid Ids.", "Position ranges do not match the centroid Ids.", false},
      {"labels id past seeds", [&] { cpu::GenerateLabels({4}, {0}, {1}, salts_and_seeds_, 32); },
       "Centroid Id out of range of the salts and seeds.",
       "Centroid Id out of range of the salts and seeds.\nCentroid Id: 4\nSize: 4", true},
      {"unmask 7 columns", [&] { DecryptItemIdSHAs(ombrix::Array2D<uint8_t>(2, 7), {1, 2}); },
       "Invalid encrypted item ID size", "Invalid encrypted item ID size\nExpected: 8\nActual: 7",
       false},
      {"unmask 9 columns, no rows", [&] { DecryptItemIdSHAs(ombrix::Array2D<uint8_t>(0, 9), {}); },
       "Invalid encrypted item ID size", "Invalid encrypted item ID size\nExpected: 8\nActual: 9",
       false},
      {"unmask fewer masks", [&] { DecryptItemIdSHAs(ombrix::Array2D<uint8_t>(2, 8), {1}); },
       "Fewer masks than encrypted item IDs.",
       "Fewer masks than encrypted item IDs.\nMasks: 1\nEncrypted item IDs: 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.out_of_range) {
      ExpectLoggedFailure<std::out_of_range>(c.action, c.thrown, c.logged);
    } else {
      ExpectLoggedFailure<std::invalid_argument>(c.action, c.thrown, c.logged);
    }
  }
}

TEST(CountCentroidsTest, IdOutsideTheCounterMapChangesNothing) {
  std::vector<uint32_t> counter_map = {4, 0xFFFFFFFEu};
  // Positions are the counts before each increment: cluster 1 yields 0xFFFFFFFE and then
  // 0xFFFFFFFF, and cluster 0 yields 4.
  EXPECT_EQ(CountCentroids({1, 0, 1}, counter_map), (std::vector<uint32_t>{0xFFFFFFFEu, 4, 0xFFFFFFFFu}));
  // Cluster 1 advanced twice from 0xFFFFFFFE, wrapping to 0; cluster 0 went from 4 to 5.
  EXPECT_EQ(counter_map, (std::vector<uint32_t>{5, 0}));  // uint32 arithmetic wraps

  ExpectLoggedFailure<std::out_of_range>([&] { CountCentroids({0, 2}, counter_map); },
                                         "Centroid Id out of range of the counter map.",
                                         "Centroid Id out of range of the counter map.\n"
                                         "Centroid Id: 2\nSize: 2");
  // Id 0 precedes the bad id 2, yet cluster 0 stays at 5, so every id is checked before any count
  // changes.
  EXPECT_EQ(counter_map, (std::vector<uint32_t>{5, 0}));
}

}  // namespace
}  // namespace ombrix_encrypted_index::internal::encrypted_index
