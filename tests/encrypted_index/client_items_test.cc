// Ingest, retrieval of probed clusters, reads by id, removal, rebuild and cluster metadata
// summaries of the encrypted index core, on every backend.
#include <omp.h>

#include <memory>

#include "cpu_only/cuda_required.h"
#include "crypto/item_encryption.h"
#include "crypto/sha3.h"
#include "encrypted_index/client_fixture.h"

namespace ombrix_test {
namespace {

using ombrix::ItemFields;
using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::Client;
using ombrix_encrypted_index::QueryResult;

// Payload width in bytes of each item for most tests here; the spoiled batches below build payload
// arrays of kPayload + 1 columns to get a width the index refuses.
constexpr uint64_t kPayload = 8;

// Every probed cluster's range holds exactly the items ingested into it, in ingest order.
void ExpectClusters(const QueryResult& result, const std::vector<uint32_t>& probed,
                    const std::vector<TestItem>& items, uint64_t payload_size = kPayload) {
  // token_indices holds one offset per probed cluster plus a closing one, so range t runs from
  // token_indices[t] to token_indices[t + 1]; probing {3, 1} gives three offsets. On a size
  // mismatch the ASSERT returns before EntriesOfToken could read past the end.
  ASSERT_EQ(result.token_indices.size(), probed.size() + 1);
  for (size_t t = 0; t < probed.size(); ++t) {
    // ExpectedEntries lists the items given for cluster probed[t] in the order they were given, so
    // this checks both which entries a range holds and their order within it.
    EXPECT_EQ(EntriesOfToken(result, t), ExpectedEntries(items, probed[t], payload_size))
        << "cluster " << probed[t];
  }
}

// The entries of each probed cluster as a caller reads them: a placeholder (no id) is no result.
std::vector<std::vector<Entry>> ReadEntries(const QueryResult& result) {
  std::vector<std::vector<Entry>> clusters;
  // Written as t + 1 < size rather than t < size - 1, so an empty token_indices runs no iterations
  // instead of wrapping the unsigned subtraction.
  for (size_t t = 0; t + 1 < result.token_indices.size(); ++t) {
    std::vector<Entry> entries = EntriesOfToken(result, t);
    // Removed or never-stored tokens come back as entries with an empty id; dropping them compares
    // cores by what a caller reads, not by where placeholders fall.
    std::erase_if(entries, [](const Entry& entry) { return entry.id.empty(); });
    clusters.push_back(std::move(entries));
  }
  return clusters;
}

// Retrieves the same clusters from several cores and checks that all results read alike.
QueryResult RetrieveAlike(std::vector<Client*> clients, std::vector<uint32_t> probed) {
  // clients must hold at least one core. The first core's full result, placeholders included, is
  // returned for further checks; the other cores are only compared with it once placeholders are
  // dropped.
  QueryResult first = clients[0]->RetrieveNeighbors(probed);
  for (size_t c = 1; c < clients.size(); ++c) {
    const QueryResult other = clients[c]->RetrieveNeighbors(probed);
    EXPECT_EQ(ReadEntries(other), ReadEntries(first)) << "core " << c;
  }
  return first;
}

// a is taken by value so the caller's vector is left as it was; b goes after it, the ingest order
// that ExpectedEntries relies on.
std::vector<TestItem> Concat(std::vector<TestItem> a, const std::vector<TestItem>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ClientItemsTest : public ClientBackendTest {};

TEST_P(ClientItemsTest, RetrievalReturnsEveryItemOfTheProbedClustersWithCacheOffAndOn) {
  // Both cores use five clusters; only the second is built with a cache size (the third argument),
  // so each comparison sets store reads against cached ones.
  auto off_config = Config(5, kPayload);
  auto on_config = Config(5, kPayload, 4);
  Client off(off_config);
  Client on(on_config);
  auto items = MakeItems("a", 23, 4, kPayload);  // cluster 4 stays empty
  for (Client* client : {&off, &on}) {
    auto batch = MakeBatch(items, kPayload, true, true);
    client->AddItems(batch);
  }
  for (int round = 0; round < 2; ++round) {  // cold, then warm for the cached core
    for (const std::vector<uint32_t>& probed : {std::vector<uint32_t>{0, 1, 2, 3, 4},
                                                std::vector<uint32_t>{3, 1}, std::vector<uint32_t>{2}}) {
      // Each probe order is read from both cores and checked against ingest order, so a range the
      // cache filled in round 0 must read the same in round 1.
      ExpectClusters(RetrieveAlike({&off, &on}, probed), probed, items);
    }
  }

  // One more item for cluster 1 (appended to its cached entries), three for cluster 2 (dropped).
  auto more = MakeItems("b", 4, 1, kPayload);
  // Item b-0 goes to cluster 1 and b-1 to b-3 to cluster 2.
  for (size_t i = 0; i < more.size(); ++i) more[i].cluster = i == 0 ? 1 : 2;
  for (Client* client : {&off, &on}) {
    auto batch = MakeBatch(more, kPayload, true, false);
    client->AddItems(batch);
  }
  // Expected ranges list the first batch before the second, since later items of a cluster follow
  // the earlier ones.
  const auto all = Concat(items, more);
  for (int round = 0; round < 2; ++round) {
    // A probe order unlike the cluster order checks that ranges follow the order asked for,
    // starting with the empty cluster 4.
    const std::vector<uint32_t> probed = {4, 2, 1, 0, 3};
    ExpectClusters(RetrieveAlike({&off, &on}, probed), probed, all);
  }
}

TEST_P(ClientItemsTest, MissedClusterWithoutItemsNeedsNoStoreAccess) {
  CapturedLog log;
  auto config = Config(3, kPayload);
  Client client(config, log.logger());
  // Cluster 2 of three never received a token.
  std::vector<uint32_t> probed = {2};
  const QueryResult result = client.RetrieveNeighbors(probed);
  // One probed cluster gives two offsets; both zero is an empty range, answered without a store
  // read, as the missing "Retrieving encrypted hash IDs" line shows.
  EXPECT_EQ(result.token_indices, (std::vector<uint64_t>{0, 0}));
  EXPECT_TRUE(log.Has("INFO", "No valid encrypted tokens for cache misses - tokens were never ingested"));
  EXPECT_FALSE(log.Has("INFO", "Retrieving encrypted hash IDs"));
}

TEST_P(ClientItemsTest, RetrieveItemsReturnsStoredItemsWithTheRequestedFields) {
  auto config = Config(2, kPayload);
  Client client(config);
  auto items = MakeItems("get", 4, 2, kPayload);
  auto batch = MakeBatch(items, kPayload, true, true);
  client.AddItems(batch);

  struct Case {
    std::vector<ItemFields> fields;
    bool metadata, payload, contents;
  };
  // Each case names the requested fields and which parts should come back filled: no fields means
  // all, VECTOR brings the payload, and CONTENTS asked twice still yields the contents once.
  const std::vector<Case> cases = {
      {{}, true, true, true},
      {{ItemFields::METADATA}, true, false, false},
      {{ItemFields::VECTOR}, false, true, false},
      {{ItemFields::CONTENTS, ItemFields::CONTENTS}, false, false, true},
  };
  for (const Case& c : cases) {
    // Asks for item 2, an id never stored and item 0: the unknown id is left out and the others
    // come back in the order asked, so got[0] is item 2 and got[1] is item 0.
    const auto got = client.RetrieveItems({items[2].id, "never-stored", items[0].id}, c.fields);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const TestItem& expected = items[i == 0 ? 2 : 0];
      EXPECT_EQ(got[i].item_id, expected.id);
      EXPECT_EQ(got[i].metadata, c.metadata ? expected.metadata : "");
      EXPECT_EQ(got[i].payload, c.payload ? expected.payload : std::vector<uint8_t>{});
      EXPECT_EQ(got[i].contents, c.contents ? expected.contents : std::vector<uint8_t>{});
    }
  }
  // An empty id list returns an empty result rather than failing.
  EXPECT_TRUE(client.RetrieveItems({}, {}).empty());
}

TEST_P(ClientItemsTest, RemovedItemsAreNeitherReadNorServedFromTheCache) {
  // Two clusters with a cache; six items alternate between them, so cluster 0 holds items 0, 2 and
  // 4.
  auto config = Config(2, kPayload, 4);
  Client client(config);
  auto items = MakeItems("rm", 6, 2, kPayload);
  auto batch = MakeBatch(items, kPayload, true, true);
  client.AddItems(batch);
  std::vector<uint32_t> probed = {0};
  ExpectClusters(client.RetrieveNeighbors(probed), probed, items);  // now cached

  // Removing an unknown id alongside a known one, and then an empty list, must not throw.
  client.RemoveItems({items[2].id, "never-stored"});
  client.RemoveItems({});
  const QueryResult result = client.RetrieveNeighbors(probed);
  // The removed item's token still counts: its place holds an entry without id or data.
  const std::vector<Entry> expected = {
      {items[0].id, items[0].payload, items[0].metadata},
      {"", std::vector<uint8_t>(kPayload, 0), ""},
      {items[4].id, items[4].payload, items[4].metadata}};
  EXPECT_EQ(EntriesOfToken(result, 0), expected);
  EXPECT_TRUE(client.RetrieveItems({items[2].id}, {}).empty());
  // num_vectors stays 6: it counts tokens, and the removed item's token remains.
  EXPECT_EQ(client.num_vectors(), items.size());
  // The items store holds one contents entry per item with contents; after one removal 6 - 1 = 5
  // remain.
  if (OnServer()) EXPECT_EQ(OpenStoreOf(config, BackingStoreType::ITEMS)->GetTotalSize(), items.size() - 1);
}

TEST_P(ClientItemsTest, UpsertingAnIdAgainReplacesItsRecordAndReturnsItOnce) {
  auto off_config = Config(2, kPayload);
  auto on_config = Config(2, kPayload, 4);
  Client off(off_config);
  Client on(on_config);
  auto items = MakeItems("up", 4, 2, kPayload);  // clusters 0, 1, 0, 1
  // MakeItems("up", 1, ...) yields the id up-0 again, which is then moved to cluster 1 with a new
  // payload, metadata and contents.
  auto again = MakeItems("up", 1, 1, kPayload);
  again[0].cluster = 1;
  again[0].payload.assign(kPayload, 0xAB);
  again[0].metadata = "{\"v\":2}";
  again[0].contents = {'n', 'e', 'w'};
  for (Client* client : {&off, &on}) {
    auto batch = MakeBatch(items, kPayload, true, true);
    client->AddItems(batch);
    // Cache each cluster on its own before the upsert moves up-0 from cluster 0 to cluster 1.
    for (uint32_t cluster : {0u, 1u}) {
      std::vector<uint32_t> probed = {cluster};
      client->RetrieveNeighbors(probed);
    }
    auto replacement = MakeBatch(again, kPayload, true, true);
    client->AddItems(replacement);
    // 4 + 1 = 5: the upsert adds a token in cluster 1 while up-0's earlier token in cluster 0
    // stays counted.
    EXPECT_EQ(client->num_vectors(), 5u);  // the earlier token entry still counts
    const auto got = client->RetrieveItems({"up-0"}, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, again[0].payload);
    EXPECT_EQ(got[0].contents, again[0].contents);
  }
  const Entry replaced{"up-0", again[0].payload, again[0].metadata};
  const Entry up1{"up-1", items[1].payload, items[1].metadata};
  const Entry up2{"up-2", items[2].payload, items[2].metadata};
  const Entry up3{"up-3", items[3].payload, items[3].metadata};
  for (int round = 0; round < 2; ++round) {
    // The id stands under its current cluster, in whichever order the clusters are probed; its
    // earlier entry still finds it when the current cluster is not probed, after that cluster's own.
    const QueryResult both = RetrieveAlike({&off, &on}, {0, 1});
    EXPECT_EQ(EntriesOfToken(both, 0), (std::vector<Entry>{up2}));
    // Cluster 1 lists up-1 and up-3 from the first batch and then up-0, whose new token came last.
    EXPECT_EQ(EntriesOfToken(both, 1), (std::vector<Entry>{up1, up3, replaced}));
    const QueryResult reversed = RetrieveAlike({&off, &on}, {1, 0});
    EXPECT_EQ(EntriesOfToken(reversed, 0), (std::vector<Entry>{up1, up3, replaced}));
    EXPECT_EQ(EntriesOfToken(reversed, 1), (std::vector<Entry>{up2}));
    // Probing cluster 0 alone reaches up-0 through its earlier token, now placed after up-2 rather
    // than in the first place it had at ingest.
    const QueryResult old_cluster = RetrieveAlike({&off, &on}, {0});
    EXPECT_EQ(EntriesOfToken(old_cluster, 0), (std::vector<Entry>{up2, replaced}));
  }
}

// Each version's contents go under a key of their own; the replaced version's go once the new
// record is stored: one contents entry per item with contents, none after a version without
// contents or a removal.
// On a server each version is written by a client of its own: the contents it replaced stay
// readable while the writer lives (for readers of the records it replaced) and go when it ends.
TEST_P(ClientItemsTest, StoringIdsAgainKeepsOnlyTheCurrentVersionsContents) {
  auto config = Config(2, kPayload, 4);
  Client client(config);
  auto existing = ExistingConfig(config);
  auto items = MakeItems("v", 4, 2, kPayload);
  // On a server this counts the entries in the items store; in memory it returns a constant and is
  // only read under OnServer.
  const auto stored_contents = [&] {
    return OnServer() ? OpenStoreOf(config, BackingStoreType::ITEMS)->GetTotalSize() : items.size();
  };
  for (int version = 0; version < 4; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    // Each version gets new contents, 'a' to 'd' followed by 'x', so a stale read shows up as a
    // wrong first byte.
    for (TestItem& item : items) item.contents = {static_cast<uint8_t>('a' + version), 'x'};
    items[1].contents.clear();  // item 1 never has contents
    if (version == 3) items[2].contents.clear();  // item 2 loses its contents
    auto batch = MakeBatch(items, kPayload, true, true);
    if (OnServer()) {
      // writer ends at the close of this block, so the count just below runs while the replaced
      // contents are still held, and the one after the reads runs once they are gone.
      Client writer(existing);
      writer.AddItems(batch);
      // From version 1 on, three entries of the previous version remain next to the new ones: 3 +
      // 3 = 6, or 3 + 2 = 5 at version 3, where item 2 has no contents.
      if (version > 0) EXPECT_EQ(stored_contents(), 3u + (version == 3 ? 2u : 3u));
    } else {
      client.AddItems(batch);
    }
    const auto got = client.RetrieveItems({items[0].id, items[1].id, items[2].id, items[3].id}, {});
    ASSERT_EQ(got.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(got[i].contents, items[i].contents);
    // Once the writer has ended only the current version remains: items 0, 2 and 3 give 3, or 2
    // after item 2 lost its contents.
    if (OnServer()) EXPECT_EQ(stored_contents(), version == 3 ? 2u : 3u);
  }
  // Item 1 never had contents, so removing the other three leaves the items store empty.
  client.RemoveItems({items[0].id, items[2].id, items[3].id});
  if (OnServer()) EXPECT_EQ(stored_contents(), 0u);
}

TEST_P(ClientItemsTest, IdRepeatedWithinABatchKeepsItsLastVersion) {
  auto off_config = Config(2, kPayload);
  auto on_config = Config(2, kPayload, 4);
  Client off(off_config);
  Client on(on_config);
  auto twice = MakeItems("twice", 2, 2, kPayload);  // clusters 0 and 1
  // Both entries now carry one id, first in cluster 0 and then in cluster 1, within a single
  // batch.
  twice[1].id = twice[0].id;
  for (Client* client : {&off, &on}) {
    auto batch = MakeBatch(twice, kPayload, true, false);
    client->AddItems(batch);
  }
  const Entry last{twice[1].id, twice[1].payload, twice[1].metadata};
  for (uint32_t cluster : {0u, 1u}) {
    // Each cluster probed alone shows just the last version: cluster 1 through its own token,
    // cluster 0 through the earlier token of the same id.
    EXPECT_EQ(EntriesOfToken(RetrieveAlike({&off, &on}, {cluster}), 0), (std::vector<Entry>{last}));
  }
}

TEST_P(ClientItemsTest, RebuildReplacesEveryTokenAndKeepsTheRecords) {
  auto config = Config(1, kPayload, 4);
  Client client(config);
  // All six items start in the single cluster 0.
  auto items = MakeItems("rb", 6, 1, kPayload);
  auto batch = MakeBatch(items, kPayload, true, false);
  client.AddItems(batch);
  client.AddCentroidMetadata({"color"}, {{1, 2, 3}});

  // Grows the vocabulary to two clusters so the rebuild can spread the tokens over both.
  client.ResizeVocabulary(2);
  // Declared as a value, so this is a copy: the token edits below leave the object that
  // RetrieveAllEmbeddings hands back untouched.
  ombrix_encrypted_index::OmbrixQuantizedVector stored = client.RetrieveAllEmbeddings();
  ASSERT_EQ(stored.item_ids.size(), items.size());
  for (size_t i = 0; i < stored.item_ids.size(); ++i) {
    // Ids are "rb-N"; the characters from offset 3 give N, which picks the new cluster N % 2, so
    // items 0, 2 and 4 go to cluster 0 and items 1, 3 and 5 to cluster 1.
    const size_t index = std::stoul(stored.item_ids[i].substr(3));
    items[index].cluster = static_cast<uint32_t>(index % 2);
    stored.input_tokens[i] = items[index].cluster;
  }
  client.RebuildIndex(stored);

  EXPECT_EQ(client.num_vectors(), items.size());
  // Three tokens per cluster after the rebuild, matching the split above.
  EXPECT_EQ(client.get_counter_map(), (std::vector<uint32_t>{3, 3}));
  // After the rebuild the summary of "color" reads back empty.
  EXPECT_EQ(client.RetrieveCentroidMetadata({"color"}), (std::vector<std::vector<uint8_t>>{{}}));
  std::vector<uint32_t> probed = {0, 1};
  const QueryResult result = client.RetrieveNeighbors(probed);
  for (size_t t = 0; t < probed.size(); ++t) {
    auto entries = EntriesOfToken(result, t);
    auto expected = ExpectedEntries(items, probed[t], kPayload);
    // Both sides are sorted by id so that only which entries each cluster holds is compared, not
    // the order the rebuild wrote them in.
    const auto by_id = [](const Entry& a, const Entry& b) { return a.id < b.id; };
    std::sort(entries.begin(), entries.end(), by_id);
    std::sort(expected.begin(), expected.end(), by_id);
    EXPECT_EQ(entries, expected);
  }
  // Records keep the cluster they were written with.
  const auto& reread = client.RetrieveAllEmbeddings();
  // Every record still names cluster 0, though the tokens moved.
  EXPECT_EQ(reread.input_tokens, std::vector<uint32_t>(items.size(), 0));
}

TEST_P(ClientItemsTest, CentroidMetadataSummariesAreKeptPerFieldName) {
  // No payload is needed for metadata summaries.
  auto config = Config(1, 0);
  Client client(config);
  client.AddCentroidMetadata({"color", "size"}, {{1, 2}, {3}});
  // Storing "color" again replaces its summary rather than adding to it.
  client.AddCentroidMetadata({"color"}, {{9, 9, 9}});
  // Results follow the requested order, and a field never stored yields an empty summary.
  EXPECT_EQ(client.RetrieveCentroidMetadata({"size", "missing", "color"}),
            (std::vector<std::vector<uint8_t>>{{3}, {}, {9, 9, 9}}));
  // An empty key list is refused, while an empty retrieval below just returns nothing.
  EXPECT_EQ(FailureText([&] { client.AddCentroidMetadata({}, {}); }),
            "No keys provided for batch insertion");
  EXPECT_TRUE(client.RetrieveCentroidMetadata({}).empty());
}

TEST_P(ClientItemsTest, RetrieveAllEmbeddingsFillsTheCallingThreadsResult) {
  CapturedLog log;
  auto config = Config(3, kPayload);
  Client client(config, log.logger());
  auto items = MakeItems("all", 5, 3, kPayload);
  auto batch = MakeBatch(items, kPayload, true, false);
  client.AddItems(batch);

  // Bound by reference: the result object belongs to the client for the calling thread and is
  // filled again on each call.
  auto& first = client.RetrieveAllEmbeddings();
  ASSERT_EQ(first.item_ids.size(), items.size());
  EXPECT_EQ(first.payloads.rows, items.size());
  EXPECT_EQ(first.payloads.cols, kPayload);
  for (size_t i = 0; i < first.item_ids.size(); ++i) {
    // Ids are "all-N"; the characters from offset 4 give N, the index of the ingested item to
    // compare with.
    const TestItem& item = items[std::stoul(first.item_ids[i].substr(4))];
    EXPECT_EQ(first.input_tokens[i], item.cluster);
    EXPECT_EQ(first.metadata[i], item.metadata);
    EXPECT_TRUE(std::equal(item.payload.begin(), item.payload.end(), first.payloads.row(i)));
  }
  std::vector<std::string> ids;
  for (const TestItem& item : items) ids.push_back(item.id);
  // Removing every item leaves no records to read.
  client.RemoveItems(ids);
  auto& second = client.RetrieveAllEmbeddings();
  // The second call hands back the same object, emptied rather than replaced, so the earlier
  // reference now sees the empty result as well.
  EXPECT_EQ(&second, &first);
  EXPECT_TRUE(second.item_ids.empty() && second.input_tokens.empty() && second.metadata.empty());
  EXPECT_EQ(second.payloads.rows, 0u);
  EXPECT_TRUE(log.Has("WARNING", "No embeddings found in data backing store"));
}

TEST_P(ClientItemsTest, RetrieveAllEmbeddingsReadsRecordsOfManyOpeningSlicesIntact) {
  auto config = Config(4, kPayload);
  Client client(config);
  // Enough items that the records are opened in several slices rather than one.
  auto items = MakeItems("many", 25000, 4, kPayload);
  auto batch = MakeBatch(items, kPayload, true, false);
  client.AddItems(batch);

  const auto& read = client.RetrieveAllEmbeddings();
  ASSERT_EQ(read.item_ids.size(), items.size());
  ASSERT_EQ(read.payloads.rows, items.size());
  ASSERT_EQ(read.input_tokens.size(), items.size());
  ASSERT_EQ(read.metadata.size(), items.size());
  std::vector<bool> seen(items.size(), false);
  for (size_t i = 0; i < read.item_ids.size(); ++i) {
    // Ids are "many-N"; the characters from offset 5 give N.
    const size_t index = std::stoul(read.item_ids[i].substr(5));
    seen[index] = true;
    const TestItem& item = items[index];
    ASSERT_EQ(read.input_tokens[i], item.cluster) << item.id;
    ASSERT_EQ(read.metadata[i], item.metadata) << item.id;
    ASSERT_TRUE(std::equal(item.payload.begin(), item.payload.end(), read.payloads.row(i))) << item.id;
  }
  // Together with the size checks above, every index seen means no record was dropped and none
  // read twice.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(items.size()));
}

// A batch spoiled in one way and the error it must be refused with.
struct SpoiledBatch {
  const char* what;
  // Each case is a captureless lambda that converts to this function pointer and spoils one list
  // of a batch.
  void (*spoil)(ombrix_encrypted_index::OmbrixQuantizedVector&);
  std::string error;
};

TEST_P(ClientItemsTest, BatchesWithInconsistentListsAreRefusedWithoutReadingPastThem) {
  auto config = Config(2, kPayload, 4);
  Client client(config);
  const auto items = MakeItems("bad", 4, 2, kPayload);
  const std::vector<SpoiledBatch> cases = {
      {"fewer ids", [](auto& b) { b.item_ids.pop_back(); },
       "The number of centroid Ids does not match the number item Ids."},
      {"fewer payload rows",
       [](auto& b) { b.payloads = ombrix::Array2D<uint8_t>(3, kPayload); },
       "Mismatch between size of payload tokens and item IDs"},
      {"fewer metadata texts", [](auto& b) { b.metadata.pop_back(); },
       "Mismatch between size of metadata and item IDs"},
      {"fewer contents", [](auto& b) { b.contents.pop_back(); },
       "Mismatch between size of contents and item IDs"},
      {"wrong payload width",
       [](auto& b) { b.payloads = ombrix::Array2D<uint8_t>(4, kPayload + 1); },
       "Payload column size does not match expected payload size"},
  };
  for (const SpoiledBatch& c : cases) {
    // A fresh batch per case, so only one list is off at a time; the four items give four entries
    // in every other list.
    auto batch = MakeBatch(items, kPayload, true, true);
    c.spoil(batch);
    EXPECT_EQ(FailureText([&] { client.AddItems(batch); }), c.error) << c.what;
  }
  std::vector<uint32_t> probed = {0, 1};
  // After every refusal the index must still answer a retrieval of both clusters.
  EXPECT_NO_THROW(client.RetrieveNeighbors(probed));
}

TEST_P(ClientItemsTest, FailedIngestLeavesNoUnstoredItemInTheCache) {
  auto config = Config(1, kPayload, 4);
  Client client(config);
  auto items = MakeItems("kept", 3, 1, kPayload);
  auto batch = MakeBatch(items, kPayload, true, false);
  client.AddItems(batch);
  std::vector<uint32_t> probed = {0};
  // Three stored items of cluster 0 are now held in the cache.
  ExpectClusters(client.RetrieveNeighbors(probed), probed, items);  // now cached

  // One item more for the cached cluster, refused by the record writer after it was counted.
  auto refused = MakeBatch(MakeItems("refused", 1, 1, kPayload), kPayload, true, false);
  // One row of kPayload + 1 columns, a width the index refuses.
  refused.payloads = ombrix::Array2D<uint8_t>(1, kPayload + 1);
  EXPECT_EQ(FailureText([&] { client.AddItems(refused); }),
            "Payload column size does not match expected payload size");
  // Its counted position has no token entry: an entry without id or data, as for a cold core.
  auto expected = ExpectedEntries(items, 0, kPayload);
  // The refused item's counted place comes back as a placeholder of kPayload zero bytes, after the
  // three stored items.
  expected.push_back({"", std::vector<uint8_t>(kPayload, 0), ""});
  EXPECT_EQ(EntriesOfToken(client.RetrieveNeighbors(probed), 0), expected);
}

TEST_P(ClientItemsTest, RebuildRefusesAnInconsistentBatchBeforeTheTokensGo) {
  auto config = Config(2, kPayload);
  Client client(config);
  const auto items = MakeItems("keep", 6, 2, kPayload);
  auto batch = MakeBatch(items, kPayload, true, false);
  client.AddItems(batch);
  // The rebuild checks its lists before any token goes; a short id list is reported against the
  // input tokens, unlike the wording AddItems uses.
  const std::vector<SpoiledBatch> cases = {
      {"fewer ids", [](auto& b) { b.item_ids.pop_back(); },
       "Mismatch between size of input tokens and item IDs"},
      {"fewer payload rows",
       [](auto& b) { b.payloads = ombrix::Array2D<uint8_t>(2, kPayload); },
       "Mismatch between size of payload tokens and item IDs"},
  };
  for (const SpoiledBatch& c : cases) {
    auto rebuild = MakeBatch(items, kPayload, true, false);
    c.spoil(rebuild);
    EXPECT_EQ(FailureText([&] { client.RebuildIndex(rebuild); }), c.error) << c.what;
    std::vector<uint32_t> probed = {0, 1};
    // After each refusal both clusters still hold all six items in ingest order, and the count
    // stays 6.
    ExpectClusters(client.RetrieveNeighbors(probed), probed, items);
    EXPECT_EQ(client.num_vectors(), items.size()) << c.what;
  }
}

TEST_P(ClientItemsTest, EmptyBatchAndPayloadlessIndexStoreWhatTheyHave) {
  CapturedLog log;
  // Payload width 0, with a cache.
  auto config = Config(2, 0, 4);
  Client client(config, log.logger());
  ombrix_encrypted_index::OmbrixQuantizedVector empty;
  // A default-constructed batch has no items; AddItems logs "Adding 0 Items" and warns about the
  // missing payload rather than failing.
  client.AddItems(empty);
  EXPECT_TRUE(log.Has("INFO", "Adding 0 Items"));
  EXPECT_TRUE(log.Has("WARNING", "No token payload provided, using empty payload"));

  auto items = MakeItems("np", 5, 2, 0);
  auto batch = MakeBatch(items, 0, true, false);
  client.AddItems(batch);
  for (int round = 0; round < 2; ++round) {
    std::vector<uint32_t> probed = {1, 0};
    const QueryResult result = client.RetrieveNeighbors(probed);
    // With payload width 0 the result carries no payload bytes, cold and warm alike.
    EXPECT_EQ(result.payloads.data.size(), 0u);
    ExpectClusters(result, probed, items, 0);
  }
}

// Each test above runs on memory, Postgres and Redis; BackendParamName names the instances.
INSTANTIATE_TEST_SUITE_P(Backends, ClientItemsTest,
                         testing::Values(BackendKind::kMemory, BackendKind::kPostgres,
                                         BackendKind::kRedis),
                         BackendParamName);

// --- Servers only: the test reaches into the data store ---

class ClientServerItemsTest : public ClientBackendTest {};

// A record that does not open, or holds another item than the one whose key it is stored under,
// is passed over by the reads of many with a WARNING naming its data key, and named by a read by id.
TEST_P(ClientServerItemsTest, DamagedRecordsArePassedOverByRetrievalAndNamedByReadsById) {
  // One cluster holding all three items, so one probe reaches every record.
  auto config = Config(1, kPayload);
  CapturedLog log;
  Client client(config, log.logger());
  const auto items = MakeItems("tamper", 3, 1, kPayload);
  auto batch = MakeBatch(items, kPayload, false, false);
  client.AddItems(batch);
  auto data_store = OpenStoreOf(config, BackingStoreType::DATA);
  const uint64_t flipped_key = ItemDataKey(config, items[0].id);
  auto record = data_store->GetItem(flipped_key);
  // Flips one bit in byte 20 of item 0's stored record, so it no longer opens under the index key.
  record[20] ^= 1;
  data_store->PushItem(flipped_key, record);
  // Item 2's key now holds item 1's record.
  data_store->PushItem(ItemDataKey(config, items[2].id), data_store->GetItem(ItemDataKey(config, items[1].id)));

  std::vector<uint32_t> probed = {0};
  const QueryResult result = client.RetrieveNeighbors(probed);
  std::vector<std::string> ids;
  // Placeholders have empty ids and are left out.
  for (const std::string& id : result.item_ids) {
    if (!id.empty()) ids.push_back(id);
  }
  // Of three items only item 1 survives: item 0 does not open, and item 2's key holds another
  // item's record.
  EXPECT_EQ(ids, std::vector<std::string>{items[1].id});
  // Reading all records passes over the same two.
  EXPECT_EQ(client.RetrieveAllEmbeddings().item_ids, std::vector<std::string>{items[1].id});
  EXPECT_NE(log.Text().find("under data key " + std::to_string(flipped_key) + " of this index does not open"),
            std::string::npos);
  EXPECT_NE(log.Text().find("holds the record of another item"), std::string::npos);
  for (const auto& [item, why] : {std::pair{items[0].id, "does not open under the index key"},
                                  std::pair{items[2].id, "holds the record of another item"}}) {
    const std::string failure = FailureText([&] { client.RetrieveItems({items[1].id, item}, {}); });
    // A read by id fails as a whole, even though item 1 is intact; rfind(text, 0) == 0 checks that
    // the message starts with the expected text.
    EXPECT_EQ(failure.rfind("The stored record of item '" + item + "' of this index " + why, 0), 0u) << failure;
  }
}

TEST_P(ClientServerItemsTest, DamagedMetadataSummaryIsNamedByItsField) {
  namespace crypto = ombrix_encrypted_index::internal::cryptography;
  auto config = Config(1, 0);
  Client client(config);
  client.AddCentroidMetadata({"color"}, {{1, 2, 3}});
  // The summaries' key is an HMAC under the index key over the index name followed by
  // ".centroid_metadata".
  const std::string name = config.index_name + ".centroid_metadata";
  const auto summary_key = crypto::ComputeHMAC256(config.index_key, std::vector<uint8_t>(name.begin(), name.end()));
  auto index_store = OpenStoreOf(config, BackingStoreType::INDEX);
  // Writes 40 bytes of 7 where the "color" summary is stored, which the key cannot open.
  index_store->PushItem(crypto::ComputeSHA3256String({"color"}, summary_key)[0], std::vector<uint8_t>(40, 7));
  const std::string expected =
      "The stored metadata summary of field 'color' of this index does not open under the index key: it was "
      "damaged outside this library.";
  // Only the start of the message is checked; whatever follows the expected text may vary.
  EXPECT_EQ(FailureText([&] { client.RetrieveCentroidMetadata({"color"}); }).rfind(expected, 0), 0u);
  const auto merge = [](size_t, const std::vector<uint8_t>&) { return std::vector<uint8_t>{4}; };
  // A merge must report the damaged summary just as a read does.
  EXPECT_EQ(FailureText([&] { client.MergeCentroidMetadata({"color"}, merge); }).rfind(expected, 0), 0u);
}

// Records and contents stored before records carried contents marks (the mark's flag clear, no
// mark, contents unmarked in slot 0) still open, and storing the item again replaces them.
TEST_P(ClientServerItemsTest, RecordsWithoutContentsMarksOpenAndAreReplaced) {
  namespace codec = ombrix_encrypted_index::internal::encrypted_index;
  auto config = Config(1, kPayload);
  Client client(config);
  auto items = MakeItems("old", 2, 1, kPayload);
  auto batch = MakeBatch(items, kPayload, true, true);
  client.AddItems(batch);
  // Derives a per-index key as an HMAC under the index key over the index name followed by a
  // suffix.
  const auto key_of = [&](const char* suffix) {
    const std::string name = config.index_name + suffix;
    return ombrix_encrypted_index::internal::cryptography::ComputeHMAC256(
        config.index_key, std::vector<uint8_t>(name.begin(), name.end()));
  };
  const auto data_key = key_of(".data");
  const auto content_key = key_of(".content");
  auto data_store = OpenStoreOf(config, BackingStoreType::DATA);
  auto items_store = OpenStoreOf(config, BackingStoreType::ITEMS);
  // Empties the items store, so the only contents left are those pushed below in the older form.
  items_store->DeleteIndex();  // only the contents as stored then remain
  for (const TestItem& item : items) {
    // The record's key and its contents' key both come from the item id hashed under the derived
    // key of each store.
    const uint64_t record_key = ombrix_encrypted_index::internal::cryptography::ComputeSHA3256String({item.id}, data_key)[0];
    const uint64_t contents_key = ombrix_encrypted_index::internal::cryptography::ComputeSHA3256String({item.id}, content_key)[0];
    // Opens the current record so it can be rewritten in the older layout and sealed again below.
    std::vector<uint8_t> record = codec::DecryptItems({data_store->GetItem(record_key)}, data_key)[0];
    // Drops the record's last 8 bytes.
    record.resize(record.size() - 8);
    record[7] &= 0x7F;  // no mark
    record[3] &= 0x7F;  // nor contents under a version key
    data_store->PushItem(record_key, codec::EncryptItems({record}, data_key)[0]);
    // Contents are pushed under the unversioned key, sealed with the contents key.
    items_store->PushItem(contents_key, codec::EncryptItems({item.contents}, content_key)[0]);
  }
  // Both rewritten records must still open and give back their contents and metadata.
  auto got = client.RetrieveItems({items[0].id, items[1].id}, {});
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].contents, items[i].contents);
    EXPECT_EQ(got[i].metadata, items[i].metadata);
  }
  items[0].contents = {'n', 'e', 'w'};
  // Item 1's new version has no contents.
  items[1].contents.clear();
  auto again = MakeBatch(items, kPayload, true, true);
  auto existing = ExistingConfig(config);
  // The temporary client ends at the end of this statement, so the contents it replaced are gone
  // before the reads below.
  std::make_unique<Client>(existing)->AddItems(again);  // ended: what it replaced is gone
  got = client.RetrieveItems({items[0].id, items[1].id}, {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].contents, items[0].contents);
  EXPECT_TRUE(got[1].contents.empty());
  EXPECT_EQ(items_store->GetTotalSize(), 1u);  // item 0's new contents; those they replaced are gone
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientServerItemsTest,
                         testing::Values(BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

// --- Memory only ---

// Replaced versions whose records named version keys lose only those contents: their items keep
// nothing in the legacy slots. So do they after a re-layout rewrote their records.
TEST(ClientIngestTest, ReplacedVersionsLoseOnlyTheContentsTheyNamed) {
  CapturedLog log;
  // A memory index with one cluster.
  auto config = NewConfig(BackendKind::kMemory, "own", RandomKey(), 1, kPayload);
  auto client = std::make_unique<Client>(config, log.logger());
  auto items = MakeItems("own", 3, 1, kPayload);
  auto batch = MakeBatch(items, kPayload, true, true);
  client->AddItems(batch);
  auto relaid = MakeBatch(items, kPayload, true, false);
  // Rewrites the stored records from a batch without contents; the returned list must be empty.
  EXPECT_TRUE(client->AddStoredItems(relaid).empty());
  // A '2' appended to every item's contents makes the next write replace each version.
  for (TestItem& item : items) item.contents.push_back('2');
  auto again = MakeBatch(items, kPayload, true, true);
  client->AddItems(again);
  // Read while the client still lives, before its end removes the replaced contents.
  const auto got = client->RetrieveItems({items[0].id, items[1].id, items[2].id}, {});
  client.reset();  // the contents the write replaced go as it ends
  EXPECT_EQ(log.Count("INFO", "Deleting 3 items from Memory"), 1u);  // not 9: no legacy slots
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].contents, items[i].contents);
}

TEST(ClientIngestTest, LargeBatchesArePushedInRunsOfTenThousand) {
  CapturedLog log;
  auto config = NewConfig(BackendKind::kMemory, "runs", RandomKey(), 1, 0);
  Client client(config, log.logger());
  // 25000 items in one cluster, with no payload.
  auto batch = MakeBatch(MakeItems("r", 25000, 1, 0), 0, false, false);
  client.AddItems(batch);
  // 25000 is split into runs of 10000, 10000 and 5000, both for the token push and for the record
  // swap below.
  EXPECT_EQ(log.Count("INFO", "Pushing 10000 items to Memory"), 2u);  // tokens
  EXPECT_EQ(log.Count("INFO", "Pushing 5000 items to Memory"), 1u);
  EXPECT_EQ(log.Count("INFO", "Swapping 10000 items in Memory"), 2u);  // records
  EXPECT_EQ(log.Count("INFO", "Swapping 5000 items in Memory"), 1u);
  EXPECT_EQ(client.num_vectors(), 25000u);
}

TEST(ClientRetrievalTest, RecordsAreFetchedInRunsOfAThousandKeys) {
  CapturedLog log;
  auto config = NewConfig(BackendKind::kMemory, "fetch", RandomKey(), 1, 0);
  Client client(config, log.logger());
  // 2500 items in one cluster.
  auto batch = MakeBatch(MakeItems("f", 2500, 1, 0), 0, false, false);
  client.AddItems(batch);
  std::vector<uint32_t> probed = {0};
  // All 2500 come back in one range, fetched as 1000 + 1000 + 500 keys.
  EXPECT_EQ(client.RetrieveNeighbors(probed).item_ids.size(), 2500u);
  EXPECT_EQ(log.Count("INFO", "Getting 1000 items from Memory"), 2u);
  EXPECT_EQ(log.Count("INFO", "Getting 500 items from Memory"), 1u);
}

// Retrieves `probed` with one thread and with four; the two results must be equal.
QueryResult RetrieveWithOneAndFourThreads(Client& client, std::vector<uint32_t> probed) {
  // Runs under whatever thread count is in force when called.
  const QueryResult single = client.RetrieveNeighbors(probed);
  omp_set_num_threads(4);
  const QueryResult team = client.RetrieveNeighbors(probed);
  // Sets one thread again, so calls made after this one run single-threaded.
  omp_set_num_threads(1);
  // Every part of the result is compared, not only the entries, so an order that depends on the
  // thread count fails anywhere it shows.
  EXPECT_EQ(team.item_ids, single.item_ids);
  EXPECT_EQ(team.token_indices, single.token_indices);
  EXPECT_EQ(team.metadata, single.metadata);
  EXPECT_EQ(team.payloads.data, single.payloads.data);
  return team;
}

TEST(ClientRetrievalTest, ResultsDoNotDependOnTheThreadCount) {
  auto config = NewConfig(BackendKind::kMemory, "threads", RandomKey(), 3, kPayload);
  Client client(config);
  auto items = MakeItems("t", 10500, 3, kPayload);  // records are opened 10000 at a time
  auto batch = MakeBatch(items, kPayload, true, false);
  client.AddItems(batch);
  // An id moved to another cluster (reached by both) and a removed id (an entry without data).
  auto moved = MakeItems("t", 1, 1, kPayload);
  // t-0 moves from cluster 0 to cluster 2 with a new payload.
  moved[0].cluster = 2;
  moved[0].payload.assign(kPayload, 0x5A);
  auto again = MakeBatch(moved, kPayload, true, false);
  client.AddItems(again);
  // t-7 lies in cluster 1, since 7 % 3 = 1.
  client.RemoveItems({items[7].id});

  const std::vector<uint32_t> probed = {2, 0, 1};
  const QueryResult team = RetrieveWithOneAndFourThreads(client, probed);

  // The moved id stands under its new cluster, after the entries there before it.
  items[7] = {"", 1, std::vector<uint8_t>(kPayload, 0), "", {}};
  // items[7] is replaced before this erase so index 7 still names t-7; erasing t-0 drops its old
  // place in cluster 0, where it does not show because its current cluster 2 is probed.
  items.erase(items.begin());
  // Appended last, t-0 is expected after every earlier entry of cluster 2.
  items.push_back(moved[0]);
  for (size_t t = 0; t < probed.size(); ++t) {
    EXPECT_EQ(EntriesOfToken(team, t), ExpectedEntries(items, probed[t], kPayload)) << probed[t];
  }
}

TEST(ClientRetrievalTest, ResultsServedFromTheCacheDoNotDependOnTheThreadCount) {
  CapturedLog log;
  // Four clusters with a cache of 64.
  auto config = NewConfig(BackendKind::kMemory, "warm-threads", RandomKey(), 4, kPayload, 64);
  Client client(config, log.logger());
  const auto items = MakeItems("w", 9001, 4, kPayload);
  auto batch = MakeBatch(items, kPayload, true, false);
  client.AddItems(batch);
  std::vector<uint32_t> probed = {2, 0, 3, 1};
  // 9001 items spread over four clusters, all probed once to fill the cache.
  client.RetrieveNeighbors(probed);  // fetches and caches them all
  // The cold call logs one token generation covering all four misses.
  const size_t fetches = log.Count("INFO", "Generating query tokens for 4 cache misses");
  ASSERT_EQ(fetches, 1u);

  const QueryResult warm = RetrieveWithOneAndFourThreads(client, probed);
  // The count does not grow: both the one-thread and the four-thread calls are served from the
  // cache.
  EXPECT_EQ(log.Count("INFO", "Generating query tokens for 4 cache misses"), fetches);
  for (size_t t = 0; t < probed.size(); ++t) {
    EXPECT_EQ(EntriesOfToken(warm, t), ExpectedEntries(items, probed[t], kPayload)) << probed[t];
  }
}

TEST(ClientGpuFlagsTest, UpsertAndQueryBitsNeedCuda) {
  const std::string cuda = ombrix::internal::cpu_only::kCudaRequiredMessage;
  auto upsert = NewConfig(BackendKind::kMemory, "gpu", RandomKey(), 1, kPayload);
  // With gpu_operations set to 1, AddItems fails with the CUDA message.
  upsert.gpu_operations = 1;
  Client upserting(upsert);
  auto batch = MakeBatch(MakeItems("g", 3, 1, kPayload), kPayload, false, false);
  EXPECT_EQ(FailureText([&] { upserting.AddItems(batch); }), cuda);
  // The refusal comes before any token is counted.
  EXPECT_EQ(upserting.num_vectors(), 0u);  // refused before anything is counted

  auto query = upsert;
  // With gpu_operations set to 4, ingest works and only retrieval fails.
  query.gpu_operations = 4;
  Client querying(query);
  // Must succeed, since with this value only the query needs CUDA.
  querying.AddItems(batch);
  std::vector<uint32_t> probed = {0};
  EXPECT_EQ(FailureText([&] { querying.RetrieveNeighbors(probed); }), cuda);
}

}  // namespace
}  // namespace ombrix_test
