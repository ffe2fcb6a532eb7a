// Several clients on one index, each with its own connections as separate processes would have:
// what a client writes back when it goes, what a failed counter-map update leaves behind, and
// whether a client's cache ever serves what another client removed or replaced, or a record that
// was not readable yet.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "backing_store/redis_layout.h"
#include "backing_store/redis_test_support.h"
#include "crypto/sha3.h"
#include "crypto/tokens.h"
#include "encrypted_index/client_fixture.h"

namespace ombrix_test {
namespace {

namespace backing_store = ombrix_encrypted_index::internal::backing_store;
using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::Client;
using ombrix_encrypted_index::COUNTER_MAP_VERSION_KEY;
using ombrix_encrypted_index::WRITE_EPOCH_KEY;

constexpr uint64_t kPayloadSize = 4;

// Per probed cluster, the entries a retrieval of all clusters returned (placeholders included,
// as entries with an empty id), sorted by id.
using Retrieved = std::vector<std::vector<Entry>>;

void SortById(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.id < b.id; });
}

Retrieved ReadAll(Client& client, uint32_t clusters) {
  std::vector<uint32_t> probed(clusters);
  for (uint32_t c = 0; c < clusters; ++c) probed[c] = c;
  const auto result = client.RetrieveNeighbors(probed);
  Retrieved retrieved(clusters);
  for (uint32_t c = 0; c < clusters; ++c) {
    retrieved[c] = EntriesOfToken(result, c);
    SortById(retrieved[c]);
  }
  return retrieved;
}

// The entries of `retrieved` less the placeholders that removed items may leave behind.
Retrieved Named(Retrieved retrieved) {
  for (std::vector<Entry>& entries : retrieved) {
    std::erase_if(entries, [](const Entry& entry) { return entry.id.empty(); });
  }
  return retrieved;
}

Retrieved Expected(const std::vector<TestItem>& items, uint32_t clusters) {
  Retrieved expected(clusters);
  for (uint32_t c = 0; c < clusters; ++c) {
    expected[c] = ExpectedEntries(items, c, kPayloadSize);
    SortById(expected[c]);
  }
  return expected;
}

std::vector<TestItem> Slice(const std::vector<TestItem>& items, size_t begin, size_t end) {
  return {items.begin() + begin, items.begin() + end};
}

void Add(Client& client, const std::vector<TestItem>& items) {
  auto batch = MakeBatch(items, kPayloadSize, true, true);
  client.AddItems(batch);
}

// The same items in other clusters, with new payloads and metadata: what an upsert of the same ids
// after a change of mind (or a retraining) brings.
std::vector<TestItem> Moved(std::vector<TestItem> items, uint32_t clusters) {
  for (TestItem& item : items) {
    item.cluster = (item.cluster + 1) % clusters;
    for (uint8_t& byte : item.payload) byte ^= 0x5a;
    item.metadata = "{\"tag\":\"moved-" + item.id + "\"}";
  }
  return items;
}

// Puts `version` back as the stored version of the counter map, or, `spoiled`, a form of it that
// PushMap never writes (a byte more, a trailing blank).
void SpoilMapVersion(BackendKind kind, const ombrix_encrypted_index::BaseIndexConfig& config, uint64_t version,
                     bool spoiled) {
  if (kind == BackendKind::kPostgres) {
    std::vector<uint8_t> bytes = backing_store::EncodeVersion(version);
    if (spoiled) bytes.push_back(0);
    OpenStoreOf(config, BackingStoreType::INDEX)->PushItem(COUNTER_MAP_VERSION_KEY, bytes);
    return;
  }
  const uint64_t store_id = backing_store::StoreId(
      HashedIndexName(config.index_key, config.index_name), BackingStoreType::INDEX);
  RawRedis(*BackendConnection(kind))
      .Run({"HSET", backing_store::MapHashKey(store_id), std::to_string(COUNTER_MAP_VERSION_KEY),
            std::to_string(version) + (spoiled ? " " : "")});
}

// Clusters a client's retrievals fetched so far because its cache could not serve them, summed
// from its log.
uint64_t MissedClusters(const CapturedLog& log) {
  const std::string text = log.Text();
  const std::string line = "[INFO] Generating query tokens for ";
  uint64_t missed = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    const size_t number_end = text.find(' ', at + line.size());
    if (text.compare(number_end, 14, " cache misses\n") == 0) {
      missed += std::stoull(text.substr(at + line.size(), number_end - at - line.size()));
    }
  }
  return missed;
}

// The labels of a cluster's first `count` dead keys, derived as the core derives them.
std::vector<uint64_t> DeadKeyLabels(const ombrix_encrypted_index::NewIndexConfig& config, uint32_t cluster,
                                    uint32_t count) {
  namespace encrypted_index = ombrix_encrypted_index::internal::encrypted_index;
  const auto name_key = ombrix_encrypted_index::internal::cryptography::ComputeHMAC256(
      config.index_key, std::vector<uint8_t>(config.index_name.begin(), config.index_name.end()));
  return encrypted_index::cpu::GenerateLabels(
      {0}, {0}, {count}, encrypted_index::ComputeSaltsAndSeeds({cluster | 0x80000000u}, config.index_key, name_key),
      static_cast<uint32_t>(config.tree_depth));
}

class ClientCoherenceTest : public ClientBackendTest {
 protected:
  // The existing-index form of `config` with a cache.
  static ombrix_encrypted_index::ExistingIndexConfig Cached(
      const ombrix_encrypted_index::BaseIndexConfig& config) {
    auto cached = ExistingConfig(config);
    cached.max_cache_size = 16;
    return cached;
  }

  // A client that stored `items` in 4 clusters, and a cached reader (logging to `log`) whose
  // cache holds all of them.
  struct WriterAndReader {
    WriterAndReader(ombrix_encrypted_index::NewIndexConfig& config, const std::vector<TestItem>& items)
        : writer(config) {
      Add(writer, items);
      cached = Cached(config);
      reader = std::make_unique<Client>(cached, log.logger());
      EXPECT_EQ(ReadAll(*reader, 4), Expected(items, 4));
      existing = ExistingConfig(config);
      plain = std::make_unique<Client>(existing);
    }
    Client writer;
    CapturedLog log;
    ombrix_encrypted_index::ExistingIndexConfig cached, existing;
    std::unique_ptr<Client> reader;
    std::unique_ptr<Client> plain;  // without a cache: what the reader must answer
  };
};

// --- Write-back ---

TEST_P(ClientCoherenceTest, ClientsThatOnlyReadOrCreatedWriteNothingBack) {
  auto config = Config(2, kPayloadSize);
  auto existing = ExistingConfig(config);
  { Client creator(config); }
  EXPECT_TRUE(StoredMap(config).first.empty());
  {
    Client writer(existing);
    Add(writer, MakeItems("w", 3, 2, kPayloadSize));
  }
  const uint64_t written = StoredMap(config).second;
  {
    Client reader(existing);
    EXPECT_EQ(reader.num_vectors(), 3u);
    ReadAll(reader, 2);
    reader.ResizeVocabulary(5);  // zeros held, never stored
  }
  EXPECT_EQ(StoredMap(config).second, written);
  EXPECT_EQ(Client(existing).num_vectors(), 3u);
}

TEST_P(ClientCoherenceTest, NoOldMapIsWrittenOverAnIndexDeletedAndCreatedAgain) {
  auto config = Config(2, kPayloadSize);
  auto existing = ExistingConfig(config);
  const auto old_items = MakeItems("old", 6, 2, kPayloadSize);
  const auto new_items = MakeItems("new", 30, 2, kPayloadSize);
  auto creator = std::make_unique<Client>(config);
  for (size_t begin = 0; begin < old_items.size(); begin += 2) {
    Add(*creator, Slice(old_items, begin, begin + 2));
  }
  auto reader = std::make_unique<Client>(existing);  // read version 3
  Client(existing).DeleteIndex(true);
  {
    Client recreated(config);
    for (size_t begin = 0; begin < new_items.size(); begin += 10) {
      Add(recreated, Slice(new_items, begin, begin + 10));  // versions 1 to 3 again
    }
  }
  reader.reset();
  creator.reset();

  Client check(existing);
  EXPECT_EQ(check.num_vectors(), new_items.size());
  EXPECT_EQ(ReadAll(check, 2), Expected(new_items, 2));
}

TEST_P(ClientCoherenceTest, AWriteCountsIntoTheStoredMapWhenItsVersionComesBackWithOtherCounts) {
  auto config = Config(1, kPayloadSize);
  auto existing = ExistingConfig(config);
  Client other(config);
  Add(other, MakeItems("first", 1, 1, kPayloadSize));
  Client writer(existing);
  EXPECT_EQ(writer.num_vectors(), 1u);  // the map read at version 2
  // Emptied, the index counts its map's versions from 0 again: version 2 comes back, counting 4.
  other.DeleteIndex(false);
  std::vector<TestItem> all = MakeItems("later", 4, 1, kPayloadSize);
  Add(other, all);
  const auto own = MakeItems("own", 1, 1, kPayloadSize);
  Add(writer, own);
  all.insert(all.end(), own.begin(), own.end());
  Client check(existing);
  EXPECT_EQ(check.num_vectors(), all.size());
  EXPECT_EQ(Named(ReadAll(check, 1)), Expected(all, 1));
}

TEST_P(ClientCoherenceTest, NothingIsWrittenBackIntoADeletedIndex) {
  auto config = Config(2, kPayloadSize);
  {
    Client creator(config);
    Add(creator, MakeItems("gone", 4, 2, kPayloadSize));  // held: counts of version 1, version 0
    auto existing = ExistingConfig(config);
    Client(existing).DeleteIndex(true);
  }
  for (auto role : {BackingStoreType::INDEX, BackingStoreType::DATA, BackingStoreType::ITEMS}) {
    EXPECT_EQ(OpenStoreOf(config, role)->GetTotalSize(), 0u) << static_cast<int>(role);
  }
  EXPECT_EQ(Client(config).num_vectors(), 0u);
}

// --- Failed map update ---

TEST_P(ClientCoherenceTest, AFailedMapUpdateLeavesNoCountBehind) {
  auto config = Config(2, kPayloadSize);
  const auto items = MakeItems("kept", 8, 2, kPayloadSize);
  const auto stored = Slice(items, 0, 4);
  const auto refused = Slice(items, 4, 8);
  {
    Client writer(config);
    Add(writer, stored);
    const uint64_t version = StoredMap(config).second;
    SpoilMapVersion(GetParam(), config, version, true);
    // A version the library never writes: damage, refused at once.
    EXPECT_EQ(FailureText([&] { Add(writer, refused); }),
              "The stored counter map of this index carries a version the map does not hold: it was damaged "
              "outside this library.");
    EXPECT_EQ(writer.get_counter_map(), (std::vector<uint32_t>{2, 2}));
    SpoilMapVersion(GetParam(), config, version, false);  // the backend recovers before the writer goes
  }
  auto existing = ExistingConfig(config);
  Client reader(existing);
  EXPECT_EQ(reader.num_vectors(), stored.size());
  EXPECT_EQ(ReadAll(reader, 2), Expected(stored, 2));
  Add(reader, refused);
  EXPECT_EQ(ReadAll(reader, 2), Expected(items, 2));
}

// --- Cache coherence ---

TEST_P(ClientCoherenceTest, AClusterThatCameBackWithAPlaceholderIsFetchedAgain) {
  auto config = Config(2, kPayloadSize);
  const auto items = MakeItems("late", 6, 2, kPayloadSize);
  {
    Client writer(config);
    Add(writer, items);
  }
  // One record is not readable yet, as while its writer is between the map update and the push.
  auto data_store = OpenStoreOf(config, BackingStoreType::DATA);
  const uint64_t late_key = ItemDataKey(config, items[2].id);
  const auto record = data_store->GetItem(late_key);
  data_store->DeleteItem(late_key);

  auto cached = Cached(config);
  Client reader(cached);
  const Retrieved early = ReadAll(reader, 2);
  ASSERT_EQ(early[0].size(), 3u);
  EXPECT_EQ(early[0][0].id, "");  // the placeholder
  // The writer pushes the record and ends its write.
  data_store->PushItem(late_key, record);
  OpenStoreOf(config, BackingStoreType::INDEX)->PushItem(WRITE_EPOCH_KEY, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(ReadAll(reader, 2), Expected(items, 2));
}

// What another client does to an index of 8 items in 4 clusters (item i in cluster i % 4) while a
// reader holds all 4 clusters in its cache; the items the index holds afterwards.
struct OtherClientCase {
  const char* name;
  std::function<std::vector<TestItem>(Client& other, const std::vector<TestItem>& items)> act;
  // Clusters the reader still fetches at every retrieval afterwards.
  size_t refetched;
};

const OtherClientCase kOtherClientCases[] = {
    {"RemovesItems",
     [](Client& other, const std::vector<TestItem>& items) {
       other.RemoveItems({items[0].id, items[5].id});
       std::vector<TestItem> left = items;
       left.erase(left.begin() + 5);
       left.erase(left.begin());
       return left;
     },
     0},
    {"UpsertsItemsAgainIntoTheirClusters",
     [](Client& other, const std::vector<TestItem>& items) {
       std::vector<TestItem> now = items;
       for (size_t i : {2, 3}) {
         for (uint8_t& byte : now[i].payload) byte ^= 0x5a;
         now[i].metadata = "{\"tag\":\"again\"}";
       }
       Add(other, Slice(now, 2, 4));
       return now;
     },
     0},
    {"UpsertsAnItemAgainIntoAnotherCluster",
     [](Client& other, const std::vector<TestItem>& items) {
       const auto moved = Moved({items[1]}, 4);
       Add(other, moved);
       std::vector<TestItem> now = items;
       now[1] = moved[0];
       return now;
     },
     0},
    {"EmptiesTheIndexAndIngestsItAgain",
     [](Client& other, const std::vector<TestItem>& items) {
       other.DeleteIndex(false);
       const auto moved = Moved(items, 4);
       Add(other, moved);
       return moved;
     },
     0},
    {"RebuildsTheTokensInOtherClusters",
     [](Client& other, const std::vector<TestItem>& items) {
       std::vector<TestItem> rebuilt = items;
       for (TestItem& item : rebuilt) item.cluster = (item.cluster + 1) % 4;
       auto batch = MakeBatch(rebuilt, kPayloadSize, false, false);
       other.RebuildIndex(batch);
       return rebuilt;
     },
     // Records keep naming the earlier clusters: the cache keeps their entries beside each cluster.
     0},
};

TEST_P(ClientCoherenceTest, ACacheNeverServesWhatAnotherClientRemovedOrReplaced) {
  for (const OtherClientCase& other_case : kOtherClientCases) {
    SCOPED_TRACE(other_case.name);
    auto config = Config(4, kPayloadSize);
    const auto items = MakeItems("item", 8, 4, kPayloadSize);
    WriterAndReader clients(config, items);
    Client& other = clients.writer;
    Client& reader = *clients.reader;
    const CapturedLog& log = clients.log;

    const auto after = other_case.act(other, items);
    EXPECT_EQ(Named(ReadAll(reader, 4)), Expected(after, 4));
    // Nothing changed since: the cache serves every cluster but those.
    const uint64_t missed = MissedClusters(log);
    EXPECT_EQ(Named(ReadAll(reader, 4)), Expected(after, 4));
    EXPECT_EQ(MissedClusters(log) - missed, other_case.refetched);
  }
}

TEST_P(ClientCoherenceTest, AReaderReadsOnlyTheDeadKeysOfDeletesAndAClusterWholeWhenOneIsMissing) {
  auto config = Config(4, kPayloadSize);
  const auto items = MakeItems("item", 8, 4, kPayloadSize);
  ASSERT_NE(items[0].cluster, items[1].cluster);
  WriterAndReader clients(config, items);
  Client& other = clients.writer;
  Client& reader = *clients.reader;
  const CapturedLog& log = clients.log;

  other.RemoveItems({items[1].id});
  uint64_t missed = MissedClusters(log);
  std::vector<TestItem> left(items.begin() + 2, items.end());
  left.insert(left.begin(), items[0]);
  EXPECT_EQ(Named(ReadAll(reader, 4)), Expected(left, 4));
  EXPECT_EQ(MissedClusters(log) - missed, 0u);

  // A writer that stores no dead key (an earlier version of the library) leaves the reader nothing
  // that names what it removed.
  other.RemoveItems({items[0].id});
  OpenStoreOf(config, BackingStoreType::INDEX)->BatchDeleteItems(DeadKeyLabels(config, items[0].cluster, 1));
  missed = MissedClusters(log);
  left.erase(left.begin());
  EXPECT_EQ(Named(ReadAll(reader, 4)), Expected(left, 4));
  EXPECT_EQ(MissedClusters(log) - missed, 1u);
}

// A stray (an item's earlier entry, its record naming another cluster) whose item is deleted and
// then stored again elsewhere: the earlier entry reaches the new record again, cached or not.
TEST_P(ClientCoherenceTest, AStrayWhoseItemWasDeletedAndStoredAgainElsewhereIsServedAsAnUncachedClientServesIt) {
  auto config = Config(4, kPayloadSize);
  std::vector<TestItem> items = MakeItems("item", 8, 4, kPayloadSize);
  ASSERT_EQ(items[0].cluster, 0u);
  WriterAndReader clients(config, items);
  Client& other = clients.writer;
  Client& reader = *clients.reader;
  Client& plain = *clients.plain;
  const auto answers = [&](std::vector<uint32_t> probed) {
    std::vector<std::vector<Entry>> cached, uncached;
    for (Client* client : {&reader, &plain}) {
      const auto result = client->RetrieveNeighbors(probed);
      auto& answer = client == &reader ? cached : uncached;
      for (size_t t = 0; t < probed.size(); ++t) answer.push_back(EntriesOfToken(result, t));
    }
    return std::make_pair(Named(cached), Named(uncached));
  };
  Add(other, Moved({items[0]}, 4));  // its earlier entry stays in cluster 0
  auto [cached, uncached] = answers({0});
  EXPECT_EQ(cached, uncached);
  other.RemoveItems({items[0].id});
  std::tie(cached, uncached) = answers({0});
  EXPECT_EQ(cached, uncached);
  TestItem again = Moved({items[0]}, 4)[0];
  again.cluster = 2;
  Add(other, {again});
  std::tie(cached, uncached) = answers({0});
  EXPECT_EQ(cached, uncached);
  EXPECT_THAT(uncached[0], testing::Contains(testing::Field(&Entry::id, items[0].id)));
}

// An item moved from cluster 0 to 1: a cached reader that tops up cluster 1 and then cluster 0, in
// different queries, reads its record once, though other writes changed cluster 1 in between,
// unless one of them replaced the record; and it answers as an uncached client throughout.
TEST_P(ClientCoherenceTest, AMovedItemsRecordIsReadOnceByTopUpsOfItsTwoClustersUnlessAWriteReplacedItBetween) {
  // items[4] is moved from cluster 0 to 1, items[5] (in cluster 1) may be moved on to cluster 2.
  using Between = std::function<void(Client&, const std::vector<TestItem>& items, const TestItem& moved)>;
  struct Case {
    const char* name;
    Between between;
    bool read_again;
  };
  const std::vector<Case> cases = {
      {"nothing between", [](Client&, const auto&, const auto&) {}, false},
      {"another item moved out of its cluster",
       [](Client& other, const auto& items, const auto&) { Add(other, Moved({items[5]}, 4)); }, false},
      {"stored again in its cluster",
       [](Client& other, const auto&, const TestItem& moved) {
         TestItem again = moved;
         again.payload.assign(kPayloadSize, 9);
         Add(other, {again});
       },
       true},
      {"deleted", [](Client& other, const auto&, const TestItem& moved) { other.RemoveItems({moved.id}); }, false},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    auto config = Config(4, kPayloadSize);
    const auto items = MakeItems("item", 8, 4, kPayloadSize);
    ASSERT_EQ(items[4].cluster, 0u);
    ASSERT_EQ(items[5].cluster, 1u);
    WriterAndReader clients(config, items);
    Client& other = clients.writer;
    Client& reader = *clients.reader;
    Client& plain = *clients.plain;
    // The bytes of records the reader read to answer a query of `cluster`.
    const auto probe = [&](uint32_t cluster) {
      const uint64_t before = reader.fetched_record_bytes();
      std::vector<uint32_t> probed = {cluster};
      const Retrieved cached = {EntriesOfToken(reader.RetrieveNeighbors(probed), 0)};
      const Retrieved uncached = {EntriesOfToken(plain.RetrieveNeighbors(probed), 0)};
      EXPECT_EQ(Named(cached), Named(uncached)) << "probing " << cluster;
      return reader.fetched_record_bytes() - before;
    };
    const TestItem moved = Moved({items[4]}, 4)[0];
    Add(other, {moved});
    EXPECT_GT(probe(1), 0u);
    test_case.between(other, items, moved);
    const uint64_t read = probe(0);
    if (test_case.read_again) {
      EXPECT_GT(read, 0u);
    } else {
      EXPECT_EQ(read, 0u);  // a deleted item's record is gone: nothing to read
    }
    probe(1);
    probe(2);
  }
}

// --- Marks of writes under way ---

// A write under way in a cluster (here one begun by a writer that stalls or died) leaves a cached
// reader reading again only what the writes in it change until it ends, not the whole cluster, and
// answering as an uncached client all along.
TEST_P(ClientCoherenceTest, AReaderBesideAWriteUnderWayReadsOnlyWhatWritesChangedAndAnswersAsAnUncachedClient) {
  auto config = Config(4, kPayloadSize);
  const auto items = MakeItems("item", 64, 4, kPayloadSize);
  WriterAndReader clients(config, items);
  Client& other = clients.writer;
  Client& reader = *clients.reader;
  auto existing = ExistingConfig(config);
  Client plain(existing), held(existing);
  uint64_t whole_bytes = 0;  // of a whole read of cluster 0
  {
    Client fresh(clients.cached);
    std::vector<uint32_t> probed = {0};
    fresh.RetrieveNeighbors(probed);
    whole_bytes = fresh.fetched_record_bytes();
  }
  held.LoadMap();
  held.BeginWrites({0}, {}, {});
  const auto read_again = [&] {
    const uint64_t before = reader.fetched_record_bytes();
    EXPECT_EQ(Named(ReadAll(reader, 4)), Named(ReadAll(plain, 4)));
    return reader.fetched_record_bytes() - before;
  };
  EXPECT_LT(read_again(), whole_bytes / 4);
  // Items of cluster 3 moved into cluster 0, one of cluster 0 deleted, one upserted in place.
  ASSERT_EQ(items[3].cluster, 3u);
  std::vector<std::function<void()>> writes = {
      [&] { Add(other, Moved({items[3]}, 4)); }, [&] { other.RemoveItems({items[4].id}); },
      [&] { Add(other, Moved({items[7]}, 4)); },
      [&] { Add(other, {TestItem{items[8].id, 0, std::vector<uint8_t>(kPayloadSize, 7), "{}", {}}}); }};
  for (const auto& write : writes) {
    write();
    EXPECT_LT(read_again(), whole_bytes / 4);
    EXPECT_LT(read_again(), whole_bytes / 4);
  }
  held.EndWrites();
  EXPECT_LT(read_again(), whole_bytes / 4);
  EXPECT_EQ(read_again(), 0u);  // settled: nothing more to read
}

TEST_P(ClientCoherenceTest, AWriteBegunBeforeAReLayoutEndsNoWriteBegunAfterIt) {
  auto config = Config(2, kPayloadSize);
  const auto items = MakeItems("item", 8, 2, kPayloadSize);
  Client trainer(config);
  Add(trainer, items);
  auto existing = ExistingConfig(config);
  Client early(existing), late(existing), observer(existing);
  early.LoadMap();
  early.BeginWrites({0, 1}, {}, {});
  trainer.num_vectors();
  auto relaid = MakeBatch(items, kPayloadSize, true, false);
  trainer.ReplaceLayout(relaid, 2, kPayloadSize);
  late.LoadMap();
  late.BeginWrites({0}, {}, {});
  early.EndWrites();
  observer.LoadMap();
  EXPECT_EQ(observer.cluster_marks().pending, (std::vector<uint32_t>{1, 0}));
  late.EndWrites();
  observer.LoadMap();
  EXPECT_EQ(observer.cluster_marks().pending, (std::vector<uint32_t>{0, 0}));
}

TEST_P(ClientCoherenceTest, AWriteWhoseLeaseRanOutCountsNoMoreAndRenewsTheCachesWhenItComesBack) {
  auto config = Config(2, kPayloadSize);
  Client writer(config);
  Add(writer, MakeItems("item", 8, 2, kPayloadSize));
  auto existing = ExistingConfig(config);
  Client stalled(existing), next(existing), observer(existing);
  const auto index_store = OpenStoreOf(config, BackingStoreType::INDEX);
  stalled.LoadMap();
  stalled.BeginWrites({0}, {}, {});
  observer.LoadMap();
  EXPECT_TRUE(observer.cluster_marks().WritesUnderWay(0, ombrix_encrypted_index::SystemClockMs()));
  std::this_thread::sleep_for(std::chrono::milliseconds(ombrix_encrypted_index::kWriteLeaseMs + 500));
  EXPECT_FALSE(observer.cluster_marks().WritesUnderWay(0, ombrix_encrypted_index::SystemClockMs()));
  // A write begun now counts alone; the stalled one's end ends nothing of it, and tells every
  // cache to fill again, as what it wrote late may be held as settled.
  next.LoadMap();
  next.BeginWrites({0}, {}, {});
  const auto epoch = index_store->GetItem(ombrix_encrypted_index::REMOVAL_EPOCH_KEY);
  stalled.EndWrites();
  observer.LoadMap();
  EXPECT_EQ(observer.cluster_marks().pending, (std::vector<uint32_t>{1, 0}));
  EXPECT_NE(index_store->GetItem(ombrix_encrypted_index::REMOVAL_EPOCH_KEY), epoch);
  next.EndWrites();
  observer.LoadMap();
  EXPECT_EQ(observer.cluster_marks().pending, (std::vector<uint32_t>{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientCoherenceTest,
                         testing::Values(BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

}  // namespace
}  // namespace ombrix_test
