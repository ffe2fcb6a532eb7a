#include "encrypted_index/lru_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <set>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

namespace {

using ombrix_encrypted_index::Items;
using ombrix_encrypted_index::OmbrixQuantizedVector;
using Entries = std::vector<Items>;

// An entry of exactly `bytes` bytes: a 2-byte id, the rest payload.
Items Entry(const std::string& id, size_t bytes) {
  return Items{id, std::vector<uint8_t>(bytes - id.size(), 0xAB), ""};
}

Entries EntriesOf(size_t count, size_t bytes, const std::string& prefix = "e") {
  Entries entries;
  for (size_t i = 0; i < count; ++i) entries.push_back(Entry(prefix + std::to_string(i), bytes));
  return entries;
}

std::vector<std::string> Ids(const Entries& entries) {
  std::vector<std::string> ids;
  for (const Items& entry : entries) ids.push_back(entry.item_id);
  return ids;
}

// A batch of one-byte payloads; metadata only when given.
OmbrixQuantizedVector Batch(const std::vector<uint32_t>& clusters, const std::vector<std::string>& ids,
                            const std::vector<std::string>& metadata = {}) {
  OmbrixQuantizedVector batch;
  batch.input_tokens = clusters;
  batch.item_ids = ids;
  batch.payloads = ombrix::Array2D<uint8_t>(ids.size(), 1);
  batch.metadata = metadata;
  return batch;
}

TEST(LRUCacheTest, DisabledCacheMissesEverythingAndStoresNothing) {
  LRUCache cache(0);
  Entries entries = EntriesOf(2, 10);
  cache.putBatch(5, entries);
  cache.appendIngested(Batch({5}, {"x"}), {1, 1, 1, 1, 1, 1});
  EXPECT_EQ(entries[0].item_id, "e0");  // not taken
  // The counter map is not read: an empty one is fine.
  const CacheLookupResult lookup = cache.getBatch({5, 7}, {});
  EXPECT_EQ(lookup.hit_and_miss, (std::vector<bool>{false, false}));
  EXPECT_EQ(lookup.cache_misses, (std::vector<uint32_t>{5, 7}));
  EXPECT_TRUE(lookup.cache_hit.empty());
  EXPECT_TRUE(lookup.token_offsets.empty());
  EXPECT_EQ(lookup.cached_count, 0u);
  EXPECT_EQ(cache.current_size(), 0u);
}

TEST(LRUCacheTest, ServesClustersWhoseEntriesMatchTheirCounters) {
  LRUCache cache(1000);
  Entries four = EntriesOf(3, 10, "a");
  Entries nine = EntriesOf(2, 10, "b");
  Entries three = EntriesOf(2, 10, "c");
  cache.putBatch(4, four);
  cache.putBatch(9, nine);
  cache.putBatch(3, three);
  std::vector<uint32_t> counters(10, 0);
  counters[4] = 3;
  counters[9] = 2;
  counters[3] = 3;  // cluster 3 grew elsewhere: stale

  const CacheLookupResult lookup = cache.getBatch({4, 0, 9, 3}, counters);
  EXPECT_EQ(lookup.hit_and_miss, (std::vector<bool>{true, true, true, false}));
  ASSERT_EQ(lookup.cache_hit.size(), 3u);
  EXPECT_EQ(Ids(lookup.cache_hit[0]), (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_TRUE(lookup.cache_hit[1].empty());  // counter 0, nothing cached: served empty
  EXPECT_EQ(lookup.cache_misses, (std::vector<uint32_t>{3}));
  EXPECT_EQ(lookup.cached_count, 5u);
  EXPECT_EQ(lookup.token_offsets, (std::unordered_map<uint64_t, uint64_t>{{4, 3}, {0, 3}, {9, 5}}));
  // The stale cluster is dropped at once; the served copy does not depend on the cache.
  EXPECT_EQ(cache.current_size(), 50u);
  EXPECT_EQ(cache.recency_order(), (std::vector<uint32_t>{9, 4}));
  counters[3] = 0;
  EXPECT_TRUE(cache.getBatch({3}, counters).hit_and_miss[0]);
}

TEST(LRUCacheTest, AdmissionTakesWholeGroupsOfFourThatFit) {
  LRUCache small(55);
  Entries six = EntriesOf(6, 10);
  small.putBatch(1, six);
  EXPECT_EQ(Ids(small.getSingle(1)), (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
  EXPECT_EQ(small.current_size(), 40u);
  EXPECT_EQ(six[4].item_id, "e4");  // the rest stays with the caller
  EXPECT_EQ(six[5].item_id, "e5");
  // Admitted but incomplete: missed and dropped by the next lookup.
  EXPECT_FALSE(small.getBatch({1}, {0, 6}).hit_and_miss[0]);
  EXPECT_EQ(small.current_size(), 0u);

  LRUCache exact(60);
  Entries all = EntriesOf(6, 10);
  exact.putBatch(1, all);
  EXPECT_EQ(exact.getSingle(1).size(), 6u);
  EXPECT_EQ(exact.current_size(), 60u);

  // A first group that alone exceeds the capacity stores nothing and leaves the order alone.
  LRUCache cache(100);
  Entries one = EntriesOf(1, 10);
  Entries two = EntriesOf(1, 10);
  cache.putBatch(1, one);
  cache.putBatch(2, two);
  Entries big = {Entry("x0", 60), Entry("x1", 50)};
  cache.putBatch(1, big);
  EXPECT_EQ(cache.recency_order(), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(cache.current_size(), 20u);
  EXPECT_EQ(big[0].item_id, "x0");
}

TEST(LRUCacheTest, PlaceholdersAreCountedNotStoredAndServedUntilForgotten) {
  LRUCache cache(1000);
  Entries entries = EntriesOf(3, 10);
  entries[1] = Items{};  // a record that could not be read when the cluster was fetched
  cache.putBatch(2, entries);
  Entries gone = {Items{}, Items{}};  // every item of the cluster removed
  cache.putBatch(1, gone);
  Entries readable = EntriesOf(1, 10, "r");
  cache.putBatch(0, readable);
  EXPECT_EQ(cache.current_size(), 30u);
  const CacheLookupResult lookup = cache.getBatch({2, 1, 0}, {1, 2, 3});
  EXPECT_EQ(lookup.hit_and_miss, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(Ids(lookup.cache_hit[0]), (std::vector<std::string>{"e0", "e2"}));
  EXPECT_TRUE(lookup.cache_hit[1].empty());

  // A write may have stored the missing records since: only the clusters that met them go.
  cache.forgetPlaceholderClusters();
  EXPECT_EQ(cache.recency_order(), std::vector<uint32_t>{0});
  EXPECT_EQ(cache.current_size(), 10u);
}

TEST(LRUCacheTest, AFetchedClusterIsServedAtItsCounterWithTheStraysWhoseHomesAreNotProbed) {
  LRUCache cache(1000);
  constexpr uint64_t kWidth = 2;
  const std::vector<uint8_t> rows = {1, 2, 3, 4, 5, 6, 7, 8};
  // Its own entries "a" and "b", a placeholder, and the earlier version of "s" kept last in the
  // range, whose record names cluster 1, which did not hold it; it also passed over "t", which
  // cluster 4 holds now.
  const auto fetched = [] { return Entries{Items{"a", {}, ""}, Items{"b", {}, ""}, Items{}, Items{"s", {}, ""}}; };
  const auto strays = [] {
    return std::vector<StrayEntry>{{1, 0, false, Items{"s", {7, 8}, ""}}, {4, 0, true, Items{"t", {9, 9}, "m"}}};
  };
  Entries first = fetched();
  cache.putBatch(3, first, rows.data(), kWidth, kWidth);
  std::vector<uint32_t> counters = {0, 0, 1, 5, 0};
  // Unsettled, it is never served.
  EXPECT_FALSE(cache.getBatch({3}, counters).hit_and_miss[0]);

  Entries settled = fetched();
  cache.putBatch(3, settled, rows.data(), kWidth, kWidth);
  cache.settleFetched(3, 5, strays(), 1);
  const auto served_ids = [&](const std::vector<uint32_t>& probed) {
    const CacheLookupResult lookup = cache.getBatch(probed, counters);
    const size_t at = std::find(probed.begin(), probed.end(), 3u) - probed.begin();
    std::vector<std::string> ids;
    if (!lookup.hit_and_miss[at]) return ids;
    size_t h = 0;
    for (size_t t = 0; t < at; ++t) h += lookup.hit_and_miss[t];
    return Ids(lookup.cache_hit[h]);
  };
  // "s" is served wherever its home did not hold it, "t" only where its home is not probed.
  EXPECT_EQ(served_ids({4, 3, 1}), (std::vector<std::string>{"a", "b", "s"}));
  EXPECT_EQ(served_ids({1, 3}), (std::vector<std::string>{"a", "b", "s", "t"}));
  const CacheLookupResult alone = cache.getBatch({3}, counters);
  EXPECT_EQ(Ids(alone.cache_hit[0]), (std::vector<std::string>{"a", "b", "s", "t"}));
  EXPECT_EQ(alone.cache_hit[0][1].payload, (std::vector<uint8_t>{3, 4}));
  EXPECT_EQ(alone.cache_hit[0][3].payload, (std::vector<uint8_t>{9, 9}));
  // The ids of the served strays are named when some cluster is to be fetched, for that fetch.
  EXPECT_TRUE(alone.stray_ids.empty());
  EXPECT_EQ(cache.getBatch({3, 2}, counters).stray_ids, (std::unordered_set<std::string>{"s", "t"}));
  // A cluster that is not served before it may reach the strays first: it is fetched again.
  EXPECT_TRUE(served_ids({2, 3}).empty());
  EXPECT_TRUE(cache.getSingle(3).empty());

  // A change of a stray's home (its record replaced or removed since) makes the cluster stale.
  const auto settle = [&] {
    Entries again = fetched();
    cache.putBatch(3, again, rows.data(), kWidth, kWidth);
    cache.settleFetched(3, 5, strays(), 1);
  };
  settle();
  const std::vector<uint32_t> changes = {0, 0, 0, 0, 1};
  EXPECT_FALSE(cache.getBatch({3}, counters, &changes).hit_and_miss[0]);
  EXPECT_TRUE(cache.getSingle(3).empty());
  settle();
  // An item ingested here extends it; one counted elsewhere makes it stale.
  counters[3] = 6;
  cache.appendIngested(Batch({3}, {"n"}), counters);
  EXPECT_TRUE(cache.getBatch({3, 1, 4}, counters).hit_and_miss[0]);
  counters[3] = 7;
  EXPECT_FALSE(cache.getBatch({3, 1, 4}, counters).hit_and_miss[0]);

  // One read while a write in it was under way is served for a short time only.
  Entries provisional = fetched();
  cache.putBatch(3, provisional, rows.data(), kWidth, kWidth);
  cache.settleFetched(3, 7, strays(), 1, true);
  EXPECT_TRUE(cache.getBatch({3, 1, 4}, counters).hit_and_miss[0]);
  std::this_thread::sleep_for(kProvisionalLifetime + std::chrono::milliseconds(50));
  EXPECT_FALSE(cache.getBatch({3, 1, 4}, counters).hit_and_miss[0]);

  // A cluster that took only its first four entries is not settled.
  LRUCache small(14);
  Entries five = {Items{"a", {}, ""}, Items{"b", {}, ""}, Items{"c", {}, ""}, Items{"d", {}, ""}, Items{"e", {}, ""}};
  const std::vector<uint8_t> five_rows(5 * kWidth, 7);
  small.putBatch(0, five, five_rows.data(), kWidth, kWidth);
  ASSERT_EQ(small.getSingle(0).size(), 4u);
  small.settleFetched(0, 5, {});
  EXPECT_FALSE(small.getBatch({0}, {5}).hit_and_miss[0]);
}

TEST(LRUCacheTest, EvictsTheLeastRecentlyUsedClusterByBytes) {
  LRUCache cache(100);
  Entries first = EntriesOf(1, 40);
  Entries second = EntriesOf(1, 40);
  Entries third = EntriesOf(1, 40);
  cache.putBatch(1, first);
  cache.putBatch(2, second);
  cache.getBatch({1}, {0, 1, 1, 1});  // touches cluster 1
  cache.putBatch(3, third);
  EXPECT_EQ(cache.recency_order(), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(cache.current_size(), 80u);

  Entries fourth = EntriesOf(1, 30);
  cache.putBatch(4, fourth);
  EXPECT_EQ(cache.recency_order(), (std::vector<uint32_t>{4, 3}));
  EXPECT_EQ(cache.current_size(), 70u);

  // A fetched cluster larger than the capacity evicts the others for its admitted prefix.
  Entries huge = EntriesOf(12, 10, "h");
  cache.putBatch(5, huge);
  EXPECT_EQ(cache.recency_order(), (std::vector<uint32_t>{5}));
  EXPECT_EQ(cache.current_size(), 80u);
  std::vector<uint32_t> counters(6, 0);
  counters[5] = 12;
  EXPECT_FALSE(cache.getBatch({5}, counters).hit_and_miss[0]);
  EXPECT_EQ(cache.current_size(), 0u);
}

TEST(LRUCacheTest, AppendsToACachedClusterEvictOthersInsteadOfPassingTheCapacity) {
  LRUCache cache(100);
  Entries first = EntriesOf(1, 40);
  Entries second = EntriesOf(1, 40);
  cache.putBatch(1, first);
  cache.putBatch(2, second);
  Entries more = EntriesOf(1, 40, "m");
  cache.putBatch(1, more);
  EXPECT_EQ(cache.recency_order(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(Ids(cache.getSingle(1)), (std::vector<std::string>{"e0", "m0"}));
  EXPECT_EQ(cache.current_size(), 80u);
  // Only what the cluster leaves of the capacity is open to its appended entries.
  Entries over = EntriesOf(1, 30, "o");
  cache.putBatch(1, over);
  EXPECT_EQ(cache.getSingle(1).size(), 2u);
  EXPECT_EQ(over[0].item_id, "o0");  // not taken
  EXPECT_EQ(cache.current_size(), 80u);

  // An ingested item evicts the same way...
  Entries third = EntriesOf(1, 10);
  cache.putBatch(3, third);
  std::vector<uint32_t> counters = {0, 2, 0, 2};
  cache.appendIngested(Batch({3}, {"n"}), counters);  // 1 id byte + 1 payload byte
  EXPECT_EQ(cache.recency_order(), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(cache.current_size(), 92u);
  cache.appendIngested(Batch({1}, {"123456789"}), {0, 3, 0, 2});  // 10 bytes more for cluster 1
  EXPECT_EQ(cache.recency_order(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(cache.current_size(), 90u);
  // ...and a cluster that would alone outgrow the capacity is dropped.
  Entries big = EntriesOf(1, 97, "b");
  cache.putBatch(4, big);
  EXPECT_EQ(cache.recency_order(), (std::vector<uint32_t>{4}));
  cache.appendIngested(Batch({4}, {"xyz"}), {0, 0, 0, 0, 2});
  EXPECT_TRUE(cache.recency_order().empty());
  EXPECT_EQ(cache.current_size(), 0u);
}

TEST(LRUCacheTest, IngestedItemsExtendCurrentClustersOnly) {
  LRUCache cache(100);
  Entries cached = EntriesOf(2, 10);
  cache.putBatch(3, cached);
  std::vector<uint32_t> counters = {0, 0, 0, 3};  // already counts the new item

  cache.appendIngested(Batch({3}, {"n"}, {"{}"}), counters);
  const Entries& entries = cache.getSingle(3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].item_id, "n");
  EXPECT_EQ(entries[2].payload, std::vector<uint8_t>{0});
  EXPECT_EQ(entries[2].metadata, "{}");
  EXPECT_EQ(cache.current_size(), 24u);

  // The first item of a new cluster starts its entry.
  counters[1] = 1;
  cache.appendIngested(Batch({1}, {"f"}), counters);
  EXPECT_EQ(Ids(cache.getSingle(1)), (std::vector<std::string>{"f"}));

  // Two items into one cluster in one batch: the counter is 2 ahead, so the cluster is dropped.
  counters[3] = 5;
  cache.appendIngested(Batch({3, 3}, {"p", "q"}), counters);
  EXPECT_TRUE(cache.getSingle(3).empty());
  EXPECT_EQ(cache.current_size(), 2u);
}

TEST(LRUCacheTest, AStoredClusterHoldsNoMoreRoomForRowsThanItsRowsTake) {
  // 250 rows of about 510 bytes stored whole: the rows' block is exactly as large as the rows,
  // which a growing block (doubling as rows arrive) would not be, and starts on a cache line.
  LRUCache cache(1 << 20);
  Entries entries = EntriesOf(250, 514);
  uint64_t row_bytes = 0;
  for (const Items& entry : entries) row_bytes += entry.payload.size();
  cache.putBatch(0, entries);
  const CacheLookupView view = cache.viewBatch({0}, {250});
  ASSERT_EQ(view.cache_hit.size(), 1u);
  const ombrix_encrypted_index::PayloadRows& rows = *view.cache_hit[0].rows;
  EXPECT_EQ(rows.count, 250u);
  EXPECT_EQ(rows.words.capacity(), (row_bytes + sizeof(float) - 1) / sizeof(float));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rows.words.data()) % 64, 0u);
  EXPECT_EQ(view.cache_hit[0].entries->capacity(), 250u);
}

// Each norm is the row's first float; counts the rows it was asked for.
uint64_t norm_rows_asked = 0;
void FirstFloat(const float* rows, uint64_t count, uint64_t dim, float* norms) {
  norm_rows_asked += count;
  for (uint64_t r = 0; r < count; ++r) norms[r] = rows[r * dim];
}

Items FloatEntry(const std::string& id, float first) {
  Items entry{id, std::vector<uint8_t>(2 * sizeof(float), 0), ""};
  std::memcpy(entry.payload.data(), &first, sizeof first);
  return entry;
}

TEST(LRUCacheTest, KeepsRowNormsUntilRowsAreAppended) {
  LRUCache cache(1 << 20);
  Entries entries = {FloatEntry("a", 1.0f), FloatEntry("b", 2.0f)};
  cache.putBatch(0, entries);
  EXPECT_FALSE(cache.viewBatch({0}, {2}).cache_hit[0].rows->has_norms());  // not asked for
  norm_rows_asked = 0;
  {
    const CacheLookupView view = cache.viewBatch({0}, {2}, &FirstFloat);
    EXPECT_EQ(view.cache_hit[0].rows->norms, (std::vector<float>{1.0f, 2.0f}));
    // A block this view still shares is copied, not changed, when rows are appended.
    OmbrixQuantizedVector batch;
    batch.input_tokens = {0};
    batch.item_ids = {"c"};
    batch.payloads = ombrix::Array2D<uint8_t>(std::vector<uint8_t>(FloatEntry("c", 3.0f).payload), 8);
    cache.appendIngested(batch, {3});
    EXPECT_EQ(view.cache_hit[0].rows->norms, (std::vector<float>{1.0f, 2.0f}));
  }
  EXPECT_EQ(norm_rows_asked, 2u);
  EXPECT_FALSE(cache.viewBatch({0}, {3}).cache_hit[0].rows->has_norms());
  // Asked again: the three rows' norms, once.
  EXPECT_EQ(cache.viewBatch({0}, {3}, &FirstFloat).cache_hit[0].rows->norms, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(cache.viewBatch({0}, {3}, &FirstFloat).cache_hit[0].rows->norms.size(), 3u);
  EXPECT_EQ(norm_rows_asked, 5u);
}

// The first float of each row a view of cluster `cluster` serves, through its norms.
std::vector<float> ServedNorms(LRUCache& cache, uint32_t cluster, uint32_t counted) {
  std::vector<uint32_t> counts(cluster + 1, 0);
  counts[cluster] = counted;
  return cache.viewBatch({cluster}, counts, &FirstFloat).cache_hit[0].rows->norms;
}

TEST(LRUCacheTest, ATopUpOfRowsOfOneWidthLeavesTheRowsAViewHoldsAsTheyWereAndNoNormBehind) {
  LRUCache cache(1 << 20);
  Entries fetched;
  for (int i = 0; i < 7; ++i) fetched.push_back(FloatEntry(std::string(1, static_cast<char>('a' + i)), float(i)));
  cache.putBatch(0, fetched);
  ASSERT_EQ(ServedNorms(cache, 0, 7), (std::vector<float>{0, 1, 2, 3, 4, 5, 6}));
  const CacheLookupView held = cache.viewBatch({0}, {7});
  // "b" and "e" removed, "d" and "g" stored again, "h" new; then again with nothing held.
  Entries changed = {FloatEntry("h", 70.0f), FloatEntry("d", 30.0f), FloatEntry("g", 60.0f)};
  ASSERT_TRUE(cache.topUp(0, 8, changed, 2, {"b", "e"}));
  // In the order a whole read finds them (which decides between equal distances, as with IVF's
  // rows of no payload or PQ codes alike), each row with its id.
  EXPECT_EQ(cache.ids(0), (std::vector<std::string>{"a", "c", "d", "f", "g", "h"}));
  EXPECT_EQ(ServedNorms(cache, 0, 8), (std::vector<float>{0, 2, 30, 5, 60, 70}));
  std::vector<float> held_firsts;
  for (uint64_t r = 0; r < held.cache_hit[0].rows->count; ++r) {
    held_firsts.push_back(*reinterpret_cast<const float*>(held.cache_hit[0].rows->row(r)));
  }
  EXPECT_EQ(held_firsts, (std::vector<float>{0, 1, 2, 3, 4, 5, 6}));
  Entries again = {FloatEntry("a", 10.0f)};
  ASSERT_TRUE(cache.topUp(0, 9, again, 1, {"c", "h"}));
  EXPECT_EQ(cache.ids(0), (std::vector<std::string>{"a", "d", "f", "g"}));
  EXPECT_EQ(ServedNorms(cache, 0, 9), (std::vector<float>{10, 30, 5, 60}));
  EXPECT_EQ(cache.current_size(), 4 * FloatEntry("a", 0).payload.size() + 4);
}

// The form of a cluster's metadata: a copy of its texts; counts the clusters it was built for.
uint64_t forms_built = 0;
std::shared_ptr<const void> TextsOf(const std::vector<Items>& entries) {
  ++forms_built;
  auto texts = std::make_shared<std::vector<std::string>>();
  for (const Items& entry : entries) texts->push_back(entry.metadata);
  return texts;
}

const std::vector<std::string>& FormTexts(const ServedCluster& served) {
  return *static_cast<const std::vector<std::string>*>(served.metadata_form.get());
}

TEST(LRUCacheTest, KeepsTheMetadataFormUntilEntriesAreAppended) {
  LRUCache cache(1 << 20);
  Entries entries = {{"a", {1}, "{\"k\":1}"}, {"b", {2}, ""}};
  cache.putBatch(0, entries);
  EXPECT_EQ(cache.viewBatch({0}, {2}).cache_hit[0].metadata_form, nullptr);  // not asked for
  forms_built = 0;
  {
    const CacheLookupView view = cache.viewBatch({0}, {2}, nullptr, &TextsOf);
    EXPECT_EQ(cache.viewBatch({0}, {2}, nullptr, &TextsOf).cache_hit[0].metadata_form, view.cache_hit[0].metadata_form);
    // The form a view holds outlives the entries it was built from.
    OmbrixQuantizedVector batch;
    batch.input_tokens = {0};
    batch.item_ids = {"c"};
    batch.payloads = ombrix::Array2D<uint8_t>(std::vector<uint8_t>{3}, 1);
    batch.metadata = {"{\"k\":3}"};
    cache.appendIngested(batch, {3});
    EXPECT_EQ(FormTexts(view.cache_hit[0]), (std::vector<std::string>{"{\"k\":1}", ""}));
  }
  EXPECT_EQ(forms_built, 1u);
  // Built again for the grown cluster, once.
  EXPECT_EQ(FormTexts(cache.viewBatch({0}, {3}, nullptr, &TextsOf).cache_hit[0]),
            (std::vector<std::string>{"{\"k\":1}", "", "{\"k\":3}"}));
  cache.viewBatch({0}, {3}, nullptr, &TextsOf);
  EXPECT_EQ(forms_built, 2u);
}

TEST(LRUCacheTest, AViewServesAClusterWithItsStraysWholeHidingTheOnesItDoesNotServe) {
  LRUCache cache(1000);
  constexpr uint64_t kWidth = 2;
  const std::vector<uint8_t> rows = {1, 2, 3, 4};
  Entries fetched = {Items{"a", {}, "{}"}, Items{"b", {}, ""}};
  cache.putBatch(3, fetched, rows.data(), kWidth, kWidth);
  // "s" whose home 1 did not hold it, "t" whose home 4 holds it, and "u" whose home 4 holds it too,
  // which cluster 2 also keeps (kept twice in one cluster, it is kept once).
  cache.settleFetched(3, 2,
                      {{1, 0, false, Items{"s", {7, 8}, ""}}, {4, 0, true, Items{"t", {9, 9}, "m"}},
                       {4, 0, false, Items{"u", {5, 5}, ""}}, {4, 0, false, Items{"u", {5, 5}, ""}}});
  Entries other = {Items{"c", {}, ""}};
  cache.putBatch(2, other, rows.data(), kWidth, kWidth);
  cache.settleFetched(2, 1, {{4, 0, false, Items{"u", {5, 5}, ""}}});
  const std::vector<uint32_t> counters = {0, 0, 1, 2, 0};
  forms_built = 0;
  const auto view = [&](const std::vector<uint32_t>& probed) {
    const CacheLookupView lookup = cache.viewBatch(probed, counters, nullptr, &TextsOf);
    const size_t at = std::find(probed.begin(), probed.end(), 3u) - probed.begin();
    EXPECT_TRUE(lookup.hit_and_miss[at]);
    EXPECT_EQ(lookup.token_offsets.at(3) - (at == 0 ? 0 : lookup.token_offsets.at(probed[at - 1])), 5u);
    return lookup.cache_hit[at];
  };
  const ServedCluster home_probed = view({4, 3});
  EXPECT_EQ(Ids(*home_probed.entries), (std::vector<std::string>{"a", "b", "s", "t", "u"}));
  EXPECT_EQ(home_probed.rows->count, 5u);
  EXPECT_EQ(home_probed.rows->row(3)[0], 9);
  EXPECT_EQ(*home_probed.stray_positions, (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(home_probed.hidden, (std::vector<uint64_t>{3}));
  const ServedCluster alone = view({3});
  EXPECT_TRUE(alone.hidden.empty());
  EXPECT_EQ(view({2, 3}).hidden, (std::vector<uint64_t>{4}));  // "u" served by cluster 2
  // The form of the whole cluster serves every choice of strays: built once for each cluster.
  EXPECT_EQ(alone.metadata_form, home_probed.metadata_form);
  EXPECT_EQ(forms_built, 2u);
  // Its own entries alone are its copy; strays count in its size.
  EXPECT_EQ(Ids(cache.getSingle(3)), (std::vector<std::string>{"a", "b"}));
  // The ids, rows and metadata of a, b, s, t, u, and of c, u.
  EXPECT_EQ(cache.current_size(), 5u + 3u + 3u + 4u + 3u + 3u + 3u);
  // Settled again without being fetched again, it would hold its strays twice: it is dropped.
  cache.settleFetched(3, 2, {{1, 0, false, Items{"s", {7, 8}, ""}}});
  EXPECT_TRUE(cache.getSingle(3).empty());
}

// Lookups one after another over clusters that keep many strays, their ids repeated among the
// clusters: each serves its clusters' own entries and every stray whose home it does not probe (or
// which its home did not hold), each id once, in the first token that reaches it, whatever the
// lookups before it served.
TEST(LRUCacheTest, LookupsInTurnServeEachStrayIdOnceAsItsTokensReachIt) {
  constexpr uint32_t kClusters = 12;
  constexpr uint64_t kWidth = 2;
  struct Kept {
    uint32_t home;
    bool home_holds;
    std::string id;
  };
  std::mt19937 random(7);
  std::vector<std::vector<Kept>> kept(kClusters);
  LRUCache cache(1 << 20);
  // Caches cluster c with its own entry and its strays (kept[c]).
  const auto store = [&](uint32_t c) {
    Entries own = {Items{"own" + std::to_string(c), {}, ""}};
    const std::vector<uint8_t> rows(kWidth, static_cast<uint8_t>(c));
    cache.putBatch(c, own, rows.data(), kWidth, kWidth);
    std::vector<StrayEntry> strays;
    for (const Kept& stray : kept[c]) strays.push_back({stray.home, 0, stray.home_holds, Items{stray.id, {1, 2}, ""}});
    cache.settleFetched(c, 1, std::move(strays));
  };
  for (uint32_t c = 0; c < kClusters; ++c) {
    for (int s = 0; s < 40; ++s) {
      const uint32_t home = random() % kClusters;
      if (home == c) continue;
      Kept stray{home, random() % 4 != 0, "s" + std::to_string(random() % 60)};
      if (std::any_of(kept[c].begin(), kept[c].end(), [&](const Kept& k) { return k.id == stray.id; })) continue;
      kept[c].push_back(stray);
    }
    store(c);
  }
  const std::vector<uint32_t> counters(kClusters, 1);
  for (int lookup = 0; lookup < 30; ++lookup) {
    if (lookup % 10 == 9) {  // a cluster dropped and read again: its strays' ids are kept anew
      const uint32_t c = random() % kClusters;
      cache.forget(c);
      store(c);
    }
    std::vector<uint32_t> probed(kClusters);
    std::iota(probed.begin(), probed.end(), 0u);
    std::shuffle(probed.begin(), probed.end(), random);
    probed.resize(1 + random() % kClusters);
    SCOPED_TRACE(testing::PrintToString(probed));
    std::set<std::string> served_before;
    const CacheLookupView view = cache.viewBatch(probed, counters);
    ASSERT_EQ(view.cache_hit.size(), probed.size());
    for (size_t t = 0; t < probed.size(); ++t) {
      std::vector<std::string> expected = {"own" + std::to_string(probed[t])};
      for (const Kept& stray : kept[probed[t]]) {
        const bool home_probed = std::find(probed.begin(), probed.end(), stray.home) != probed.end();
        if ((home_probed && stray.home_holds) || !served_before.insert(stray.id).second) continue;
        expected.push_back(stray.id);
      }
      const ServedCluster& served = view.cache_hit[t];
      std::vector<std::string> ids;
      for (uint64_t j = 0; j < served.entries->size(); ++j) {
        const bool hidden = std::binary_search(served.hidden.begin(), served.hidden.end(), j);
        if (!hidden) ids.push_back((*served.entries)[j].item_id);
      }
      EXPECT_EQ(ids, expected) << "token " << t;
    }
  }
}

TEST(LRUCacheTest, IngestedEntryAsLargeAsTheCapacityIsNotCached) {
  LRUCache cache(10);
  Entries cached = {Entry("a", 3)};
  cache.putBatch(0, cached);
  cache.appendIngested(Batch({0}, {"123456789"}), {2});  // 9 id bytes + 1 payload byte
  EXPECT_EQ(cache.getSingle(0).size(), 1u);
  EXPECT_FALSE(cache.getBatch({0}, {2}).hit_and_miss[0]);
  EXPECT_EQ(cache.current_size(), 0u);
}

TEST(LRUCacheTest, MalformedBatchesDropTheirClustersInsteadOfReadingPastTheLists) {
  LRUCache cache(1000);
  const std::vector<uint32_t> counters = {1, 1, 1};
  cache.appendIngested(Batch({0, 1}, {"only-one"}), counters);
  EXPECT_EQ(cache.recency_order(), (std::vector<uint32_t>{0}));

  OmbrixQuantizedVector short_payloads = Batch({2}, {"x"});
  short_payloads.payloads = ombrix::Array2D<uint8_t>(0, 4);
  cache.appendIngested(short_payloads, counters);
  cache.appendIngested(Batch({0}, {"y"}, {"m1", "m2"}), counters);
  EXPECT_TRUE(cache.recency_order().empty());
}

TEST(LRUCacheTest, ClusterIdsOutsideTheCounterMapAreRefusedBeforeAnyChange) {
  LRUCache cache(1000);
  Entries entries = EntriesOf(1, 10);
  cache.putBatch(0, entries);
  testing::internal::CaptureStderr();
  EXPECT_THROW(cache.getBatch({1, 0, 2}, {5, 5}), std::out_of_range);
  EXPECT_THROW(cache.appendIngested(Batch({0, 7}, {"a", "b"}), {2}), std::out_of_range);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[ERROR] Cluster id out of range of the counter map.\nCluster id: 2\n"),
            std::string::npos);
  EXPECT_EQ(cache.getSingle(0).size(), 1u);
  EXPECT_EQ(cache.current_size(), 10u);
}

TEST(LRUCacheTest, ClearEmptiesAndKeepsTheCapacity) {
  LRUCache cache(100);
  Entries entries = EntriesOf(2, 10);
  cache.putBatch(1, entries);
  cache.clear();
  EXPECT_TRUE(cache.recency_order().empty());
  EXPECT_EQ(cache.current_size(), 0u);
  EXPECT_EQ(cache.capacity(), 100u);
  Entries again = EntriesOf(2, 10);
  cache.putBatch(1, again);
  EXPECT_EQ(cache.current_size(), 20u);
}

}  // namespace

TEST(LRUCacheTest, ATopUpReplacesEntriesByIdAndAppendsNewOnesOnlyWhenEnoughOfThemReplace) {
  LRUCache cache(24);
  Entries fetched = {Entry("a", 4), Entry("b", 4), Entry("c", 4)};
  cache.putBatch(2, fetched);
  Entries other = EntriesOf(2, 4, "o");
  cache.putBatch(1, other);
  ASSERT_EQ(cache.settledCount(2), 3u);
  EXPECT_FALSE(cache.settledCount(0));

  // "b" stored again with another payload and metadata, "d" new: served at the new counter in the
  // order a fetch reads them, the least recently used other cluster evicted to make room.
  Entries changed = {Items{"d", {4, 4, 4}, ""}, Items{"b", {9, 9, 9, 9, 9}, "m"}};
  ASSERT_TRUE(cache.topUp(2, 5, changed, 1));
  EXPECT_EQ(cache.settledCount(2), 5u);
  const CacheLookupResult lookup = cache.getBatch({2}, {0, 0, 5});
  ASSERT_TRUE(lookup.hit_and_miss[0]);
  EXPECT_EQ(Ids(lookup.cache_hit[0]), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(lookup.cache_hit[0][1].payload, (std::vector<uint8_t>{9, 9, 9, 9, 9}));
  EXPECT_EQ(lookup.cache_hit[0][1].metadata, "m");
  EXPECT_EQ(lookup.cache_hit[0][3].payload, (std::vector<uint8_t>{4, 4, 4}));
  EXPECT_EQ(cache.current_size(), 4u + 7u + 4u + 4u);
  EXPECT_EQ(cache.recency_order(), (std::vector<uint32_t>{2}));

  // "c" deleted and "a" moved to cluster 0: "a" is kept as a stray, served while 0 is not probed.
  Entries nothing;
  std::vector<StrayEntry> strays = {{0, 1, true, Items{"a", {5}, ""}}};
  ASSERT_TRUE(cache.topUp(2, 5, nothing, 0, {"c", "a"}, &strays));
  EXPECT_EQ(cache.ids(2), (std::vector<std::string>{"b", "d"}));
  ASSERT_EQ(cache.strays(2).size(), 1u);
  EXPECT_EQ(cache.current_size(), 7u + 4u + 2u);
  const std::vector<uint32_t> changes = {1, 0, 0};
  EXPECT_EQ(Ids(cache.getBatch({2}, {0, 0, 5}, &changes).cache_hit[0]), (std::vector<std::string>{"b", "d", "a"}));
  EXPECT_EQ(Ids(cache.getBatch({0, 2}, {0, 0, 5}, &changes).cache_hit[1]), (std::vector<std::string>{"b", "d"}));

  // Fewer replaced than asked for, or more than the capacity: the cluster is dropped.
  Entries unknown = {Entry("e", 4)};
  EXPECT_FALSE(cache.topUp(2, 6, unknown, 1));
  EXPECT_FALSE(cache.settledCount(2));
  EXPECT_TRUE(cache.getSingle(2).empty());
  Entries small = {Entry("a", 4)};
  cache.putBatch(3, small);
  Entries large = {Entry("f", 40)};
  EXPECT_FALSE(cache.topUp(3, 2, large, 0));
  EXPECT_TRUE(cache.getSingle(3).empty());

  // Only a settled cluster that is not provisional is brought up to date.
  const std::vector<uint8_t> rows = {1, 2};
  Entries read = {Items{"p", {}, ""}, Items{"q", {}, ""}};
  cache.putBatch(4, read, rows.data(), 1, 1);
  EXPECT_FALSE(cache.settledCount(4));
  cache.settleFetched(4, 2, {}, 0, true);
  EXPECT_FALSE(cache.settledCount(4));
  Entries none;
  EXPECT_FALSE(cache.topUp(4, 2, none, 0));
}
