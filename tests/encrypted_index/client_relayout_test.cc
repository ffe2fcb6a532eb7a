// Laying an index out anew: items move to new clusters with new payloads while their contents
// stay; a counter map that another client moved since this one read it refuses the change before
// anything is written; and a client still holding the old layout is refused when it ingests.
#include <gmock/gmock.h>

#include <algorithm>

#include "encrypted_index/client_fixture.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::Client;

// Ingest writes 8-byte payloads, and a re-layout narrows them to 4; the relaying tests expect the
// stored payload to become the first kNewPayload bytes of the old one.
constexpr uint64_t kOldPayload = 8;
constexpr uint64_t kNewPayload = 4;
constexpr uint32_t kNewClusters = 3;

// The items of one cluster laid out over kNewClusters with the first kNewPayload bytes.
std::vector<TestItem> Relaid(std::vector<TestItem> items) {
  // Item i goes to cluster i % 3. For 40 items that gives clusters 0, 1 and 2 counts of 14, 13 and
  // 13: indices 0, 3, …, 39 are 14 items, and 1…37 and 2…38 are 13 each.
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].cluster = static_cast<uint32_t>(i % kNewClusters);
    // resize truncates the 8-byte payload to its first 4 bytes; the contents are left alone,
    // because the re-layout batch never carries them.
    items[i].payload.resize(kNewPayload);
  }
  return items;
}

// Every test here opens a one-cluster vocabulary with Config(1, …), so every ingested item has to
// sit in cluster 0.
std::vector<TestItem> InOneCluster(std::vector<TestItem> items) {
  for (TestItem& item : items) item.cluster = 0;
  return items;
}

// Probes all clusters 0..clusters-1 in a single RetrieveNeighbors call, then compares each
// cluster's entries with the entries expected from `items` at `payload_size`, per cluster so a
// failure names the cluster.
void ExpectLayout(Client& client, const std::vector<TestItem>& items, uint32_t clusters,
                  uint64_t payload_size) {
  std::vector<uint32_t> probed(clusters);
  for (uint32_t c = 0; c < clusters; ++c) probed[c] = c;
  const auto result = client.RetrieveNeighbors(probed);
  for (uint32_t c = 0; c < clusters; ++c) {
    auto entries = EntriesOfToken(result, c);
    auto expected = ExpectedEntries(items, c, payload_size);
    // Both sides are sorted by id, so the comparison does not depend on the order in which a
    // cluster returns its entries.
    auto by_id = [](const Entry& a, const Entry& b) { return a.id < b.id; };
    std::sort(entries.begin(), entries.end(), by_id);
    std::sort(expected.begin(), expected.end(), by_id);
    EXPECT_EQ(entries, expected) << "cluster " << c;
  }
}

// Entries of the index store: token entries and what the backend keeps beside them.
uint64_t IndexStoreSize(const ombrix_encrypted_index::BaseIndexConfig& config) {
  return OpenStoreOf(config, ombrix_encrypted_index::BackingStoreType::INDEX)->GetTotalSize();
}

// Ingests `items` with metadata and contents, then reads the map as a trainer does first.
void Ingest(Client& client, const std::vector<TestItem>& items) {
  // MakeBatch with both flags set carries metadata and contents. Only this first ingest stores
  // contents; later re-layout batches must leave them out.
  auto batch = MakeBatch(items, kOldPayload, true, true);
  client.AddItems(batch);
  // The read gives the client the current stored map. AMapMovedByAnotherClientRefusesTheNewLayout
  // shows that a write made by someone else after this read makes ReplaceLayout refuse.
  client.num_vectors();
}

// Runs on every backend listed in the Backends instantiation, the memory store included.
class ClientRelayoutTest : public ClientBackendTest {};

TEST_P(ClientRelayoutTest, ItemsMoveToTheirNewClustersAndKeepTheirContents) {
  auto config = Config(1, kOldPayload);
  Client client(config);
  const auto old_items = InOneCluster(MakeItems("item", 40, 1, kOldPayload));
  Ingest(client, old_items);
  // Only a server store outlives the client and can be measured; on memory the value stays 0 and
  // is never compared.
  const uint64_t entries_before = OnServer() ? IndexStoreSize(config) : 0;

  const auto new_items = Relaid(old_items);
  // Metadata without contents: ReplaceLayout refuses a batch that carries contents (see
  // BadBatchesAreRefused…), so each item keeps the contents stored at ingest.
  auto relaid = MakeBatch(new_items, kNewPayload, true, false);
  client.ReplaceLayout(relaid, kNewClusters, kNewPayload);

  EXPECT_EQ(client.vocab_size(), static_cast<int>(kNewClusters));
  EXPECT_EQ(client.payload_size(), kNewPayload);
  // The 14, 13, 13 split from Relaid's i % 3 over 40 items.
  EXPECT_EQ(client.get_counter_map(), (std::vector<uint32_t>{14, 13, 13}));
  ExpectLayout(client, new_items, kNewClusters, kNewPayload);
  const auto read = client.RetrieveItems({"item-7"}, {});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].contents, old_items[7].contents);
  // Contents come from the old ingest, but the payload is the truncated 4-byte one: only the
  // layout changed.
  EXPECT_EQ(read[0].payload, new_items[7].payload);

  if (OnServer()) {  // a client opened afterwards reads the new layout from the store
    // One token entry per item, as before: the old entries past the new counts are gone. The
    // re-layout's write epoch joins them.
    EXPECT_EQ(IndexStoreSize(config), entries_before + 1);
    auto existing = ExistingConfig(config);
    Client reopened(existing);
    EXPECT_EQ(reopened.payload_size(), kNewPayload);
    // ResizeVocabulary keeps a stored map whose size already matches, so the reopened client picks
    // up the 14, 13, 13 map instead of zeroing it, and clusters 1 and 2 can be probed.
    reopened.ResizeVocabulary(kNewClusters);
    ExpectLayout(reopened, new_items, kNewClusters, kNewPayload);
  }
}

TEST_P(ClientRelayoutTest, BadBatchesAreRefusedBeforeAnythingIsWritten) {
  auto config = Config(1, kOldPayload);
  Client client(config);
  const auto items = InOneCluster(MakeItems("item", 6, 1, kOldPayload));
  Ingest(client, items);

  // An 8-byte-wide batch against a declared payload of 4 must be refused as invalid_argument.
  auto wrong_width = MakeBatch(Relaid(items), kOldPayload, true, false);
  EXPECT_THROW(client.ReplaceLayout(wrong_width, kNewClusters, kNewPayload), std::invalid_argument);
  auto with_contents = MakeBatch(Relaid(items), kNewPayload, true, true);
  EXPECT_THROW(client.ReplaceLayout(with_contents, kNewClusters, kNewPayload),
               std::invalid_argument);
  auto outside = MakeBatch(Relaid(items), kNewPayload, true, false);
  // Token 3 lies outside clusters 0..2. Only some std::exception is required for this case.
  outside.input_tokens[0] = kNewClusters;
  EXPECT_THROW(client.ReplaceLayout(outside, kNewClusters, kNewPayload), std::exception);

  // After the three refusals the index is as Ingest left it: one cluster, six items, 8-byte
  // payloads.
  EXPECT_EQ(client.vocab_size(), 1);
  EXPECT_EQ(client.num_vectors(), items.size());
  ExpectLayout(client, items, 1, kOldPayload);
}

TEST_P(ClientRelayoutTest, ItemsStoredDuringARelayoutAreFoundAndAddedWithoutLosingContents) {
  auto config = Config(1, kOldPayload);
  Client client(config);
  const auto items = InOneCluster(MakeItems("item", 12, 1, kOldPayload));
  Ingest(client, items);
  const auto late = InOneCluster(MakeItems("late", 3, 1, kOldPayload));
  // The same client ingests both batches, and Ingest rereads the map each time, so the map version
  // it holds covers the late items too.
  Ingest(client, late);

  std::vector<std::string> laid_out;
  for (const TestItem& item : items) laid_out.push_back(item.id);
  // Returns the stored records whose ids are not in the list, which here means the three late
  // items, with their payloads still 8 bytes wide.
  auto found = client.RetrieveRecordsOtherThan(laid_out);
  std::sort(found.item_ids.begin(), found.item_ids.end());
  EXPECT_EQ(found.item_ids, (std::vector<std::string>{"late-0", "late-1", "late-2"}));
  EXPECT_EQ(found.payloads.cols, kOldPayload);

  auto relaid = MakeBatch(Relaid(items), kNewPayload, true, false);
  // The re-layout moves only the 12 original items. It still succeeds because the map version it
  // compares against was read after the late ingest.
  client.ReplaceLayout(relaid, kNewClusters, kNewPayload);
  auto moved = Relaid(late);
  auto late_batch = MakeBatch(moved, kNewPayload, true, false);
  // AddStoredItems places the already stored late items into the new layout. Like ReplaceLayout,
  // it takes no contents (see the refusal below), so each item keeps its ingested contents.
  client.AddStoredItems(late_batch);
  // Relaid(late) numbers the late items from 0 again, so late-0, late-1 and late-2 go to clusters
  // 0, 1 and 2 on top of the 12 relaid items.
  auto all = Relaid(items);
  all.insert(all.end(), moved.begin(), moved.end());
  ExpectLayout(client, all, kNewClusters, kNewPayload);
  const auto read = client.RetrieveItems({"late-2"}, {});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].contents, late[2].contents);
  auto with_contents = MakeBatch(moved, kNewPayload, true, true);
  EXPECT_THROW(client.AddStoredItems(with_contents), std::invalid_argument);
}

// Server backends only: two clients have to share one stored index.
class ClientRelayoutServerTest : public ClientBackendTest {};

TEST_P(ClientRelayoutServerTest, AMapMovedByAnotherClientRefusesTheNewLayout) {
  auto config = Config(1, kOldPayload);
  Client trainer(config);
  const auto items = InOneCluster(MakeItems("item", 20, 1, kOldPayload));
  Ingest(trainer, items);

  auto existing = ExistingConfig(config);
  Client other(existing);
  const auto late = InOneCluster(MakeItems("late", 3, 1, kOldPayload));
  // The other client moves the stored map after the trainer's last read, so the trainer's held
  // version is now behind.
  Ingest(other, late);

  auto relaid = MakeBatch(Relaid(items), kNewPayload, true, false);
  EXPECT_EQ(FailureText([&] { trainer.ReplaceLayout(relaid, kNewClusters, kNewPayload); }),
            "The index changed while it was being re-clustered (another process stored items); "
            "its layout was left as it was");
  auto all = items;
  all.insert(all.end(), late.begin(), late.end());
  // The trainer's count includes the other client's 3 items, which shows num_vectors reads the
  // stored map; the refused re-layout left all 23 items in cluster 0 at 8 bytes.
  EXPECT_EQ(trainer.num_vectors(), all.size());
  ExpectLayout(trainer, all, 1, kOldPayload);
}

TEST_P(ClientRelayoutServerTest, AClientHoldingTheOldLayoutIsRefusedWhenItIngests) {
  auto config = Config(1, kOldPayload);
  Client trainer(config);
  const auto items = InOneCluster(MakeItems("item", 9, 1, kOldPayload));
  Ingest(trainer, items);
  auto existing = ExistingConfig(config);
  // Opened before the re-layout, so this client still expects a one-cluster map.
  Client stale(existing);
  auto relaid = MakeBatch(Relaid(items), kNewPayload, true, false);
  trainer.ReplaceLayout(relaid, kNewClusters, kNewPayload);

  auto late = MakeBatch(InOneCluster(MakeItems("late", 2, 1, kOldPayload)), kOldPayload, true, true);
  EXPECT_EQ(FailureText([&] { stale.AddItems(late); }),
            "The index was re-clustered by another process (stored map of 3 clusters, 1 "
            "expected); nothing was stored. Retry the upsert.");
  // The refused ingest counted nothing: the trainer still sees 9 items and no late-0.
  EXPECT_EQ(trainer.num_vectors(), items.size());
  EXPECT_TRUE(trainer.RetrieveItems({"late-0"}, {}).empty());
}

// The training record keeps writers out of another holder's re-layout and away from a layout
// generation they did not pick up, before anything is counted; a removal moves the map's version
// so that a re-layout that read the removed items first is refused.
TEST_P(ClientRelayoutServerTest, WritersKeepOutOfAnotherHoldersRelayoutAndRemovalsMoveTheMap) {
  auto config = Config(1, kOldPayload);
  Client trainer(config);
  auto existing = ExistingConfig(config);
  Client writer(existing);
  // Pins the writer to layout generation 0; ingests under any other generation are then refused
  // (see the generation 1 step below).
  writer.ExpectLayoutGeneration(0);
  const auto items = InOneCluster(MakeItems("item", 6, 1, kOldPayload));
  Ingest(trainer, items);

  ombrix_encrypted_index::TrainingRecord record = trainer.LoadTrainingRecord();
  EXPECT_TRUE(record.stored.empty());
  // The trainer claims the relaying phase as holder, with a lease value; the writer reads these
  // exact fields back below.
  record.phase = ombrix_encrypted_index::TrainingRecord::Phase::kRelaying;
  record.holder = trainer.holder_id();
  record.lease_until_ms = 123;
  ASSERT_TRUE(trainer.StoreTrainingRecord(record));
  ombrix_encrypted_index::TrainingRecord stale;  // read before the trainer stored its record
  // A default record does not match the one the trainer just stored, so the store is refused and
  // the trainer's claim stays in place.
  EXPECT_FALSE(writer.StoreTrainingRecord(stale));
  const ombrix_encrypted_index::TrainingRecord read = writer.LoadTrainingRecord();
  EXPECT_EQ(read.stored, record.stored);
  EXPECT_EQ(read.holder, trainer.holder_id());
  EXPECT_EQ(read.lease_until_ms, 123);

  auto late = MakeBatch(InOneCluster(MakeItems("late", 2, 1, kOldPayload)), kOldPayload, true, true);
  // Both ingest and removal are refused while another holder is relaying, and nothing is counted:
  // the trainer still sees 6 items.
  EXPECT_EQ(FailureText([&] { writer.AddItems(late); }), "The index is being re-clustered by another process");
  EXPECT_EQ(FailureText([&] { writer.RemoveItems({"item-0"}); }), "The index is being re-clustered by another process");
  EXPECT_EQ(trainer.num_vectors(), items.size());

  record.phase = ombrix_encrypted_index::TrainingRecord::Phase::kIdle;
  // Ending the phase at generation 1 lets writers in again, but only writers that have picked up
  // generation 1.
  record.generation = 1;
  ASSERT_TRUE(trainer.StoreTrainingRecord(record));
  // The writer still expects generation 0, so the refusal names the stored layout 1 against the
  // expected 0.
  EXPECT_THAT(FailureText([&] { writer.AddItems(late); }), testing::HasSubstr("layout 1, 0 expected"));
  writer.ExpectLayoutGeneration(1);
  writer.AddItems(late);

  // The trainer reads the map first; the writer's removal afterwards moves the map version, so the
  // re-layout, whose batch still lists item-0, must throw LayoutChangedError.
  trainer.num_vectors();
  writer.RemoveItems({"item-0"});
  auto relaid = MakeBatch(Relaid(items), kNewPayload, true, false);
  EXPECT_THROW(trainer.ReplaceLayout(relaid, kNewClusters, kNewPayload), ombrix_encrypted_index::LayoutChangedError);
}

// These tests run on memory, PostgreSQL and Redis; the ClientRelayoutServerTest suite below runs
// on the two servers only.
INSTANTIATE_TEST_SUITE_P(Backends, ClientRelayoutTest,
                         testing::Values(BackendKind::kMemory, BackendKind::kPostgres,
                                         BackendKind::kRedis),
                         BackendParamName);
INSTANTIATE_TEST_SUITE_P(Servers, ClientRelayoutServerTest,
                         testing::Values(BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

}  // namespace
}  // namespace ombrix_test
