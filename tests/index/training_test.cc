// Training through the index API: every item is found afterwards with its vector, contents and
// metadata; a training that fails midway leaves the index as it was and searchable; refused
// settings change nothing; a trained IVF index filters by cluster pruning alone; and items that a
// second process upserts during training are not lost.
#include <gmock/gmock.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "cpu_only/cuda_required.h"
#include "index/operations_fixture.h"
#include "index/training_fault.h"
#include "tools/hex.h"

// Declared so that posix_spawn can pass this process's environment to the child, which then sees
// the job that StartUpserter puts in kWorkerVariable.
extern char** environ;

namespace ombrix_test {
namespace {

using ombrix::Array2D;
using ombrix::QueryParams;
using testing::HasSubstr;

// Exactly the minimum that training accepts: the refusal for 50 vectors names "at least 10000",
// and with n_lists left at zero this count is logged as choosing 8 lists.
constexpr size_t kTrainingItems = 10000;
constexpr uint64_t kDimension = 4;
constexpr const char* kWorkerVariable = "OMBRIX_INDEX_TEST_WORKER";
// 25 batches of 20 give the child 500 late items in all, which LateItems builds in both processes.
constexpr size_t kWorkerBatches = 25;
constexpr size_t kWorkerBatchItems = 20;

// n_lists of zero leaves the choice to training (8 for 10000 vectors); a given value is checked
// against the data, so Training(8000) on 10000 items is refused because it needs 2 × 8000 = 16000.
ombrix::TrainingConfig Training(uint64_t n_lists = 0) {
  ombrix::TrainingConfig training;
  training.batch_size = 2048;
  training.max_iters = 20;
  training.tolerance = 1e-6;
  training.n_lists = n_lists;
  return training;
}

// An empty filter string means no filter; n_probes of zero lets the query choose the probe count
// itself.
QueryParams Probing(uint64_t top_k, uint64_t n_probes, std::string filters = "") {
  QueryParams params;
  params.top_k = top_k;
  params.n_probes = n_probes;
  params.filters = std::move(filters);
  return params;
}

// Throws at the named training step while alive, after showing each step reached to `watch`.
class FaultAt {
 public:
  // The hook is a single global, so only one FaultAt should be alive at a time. watch runs before
  // the step is compared, so it also sees the step that throws. Both step and watch are captured
  // by value and outlive the constructor's arguments.
  explicit FaultAt(std::string step, std::function<void(const std::string&)> watch = {}) {
    ombrix::internal::training_fault_for_testing = [step, watch](const std::string& reached) {
      if (watch) watch(reached);
      if (reached == step) throw std::runtime_error("forced failure at " + reached);
    };
  }
  // Clearing the hook lets a later TrainIndex in the same test run without faults.
  ~FaultAt() { ombrix::internal::training_fault_for_testing = nullptr; }
};

class TrainingTest : public IndexApiTest {};

TEST_P(TrainingTest, AFailedTrainingChangesNothingAndASuccessfulOneFindsEveryItem) {
  auto index = Create(ombrix::IndexIVFFlat(kDimension));
  const ItemSet items = MakeItemSet("item", kTrainingItems, kDimension, 21);
  UpsertAll(*index, items);

  // "trained" fails before any record is rewritten and "relaid" fails after. pending keeps the
  // pending configuration as it was when "relaying" was reached, or as it was at the start if that
  // step is never reached.
  for (const char* step : {"trained", "relaid"}) {
    const ombrix_encrypted_index::LayoutSnapshot before = index->index_client->LoadLayoutSnapshot();
    std::vector<uint8_t> pending = before.pending_config;
    FaultAt fault(step, [&](const std::string& reached) {
      if (reached == "relaying") pending = index->index_client->LoadLayoutSnapshot().pending_config;
    });
    // FailureText yields the message of the exception thrown inside the lambda.
    EXPECT_EQ(FailureText([&] { index->TrainIndex(Training()); }), std::string("forced failure at ") + step);
    // Each failure must leave the in-memory handle untrained, with quantizer version 0, a single
    // list and a vocabulary of 1.
    EXPECT_FALSE(index->is_trained);
    EXPECT_EQ(index->quantizer_version, 0u);
    EXPECT_EQ(index->Config().n_lists(), 1u);
    EXPECT_EQ(index->index_client->vocab_size(), 1);
    // Only server backends can be reopened from storage, so only they check that the stored state
    // is untrained too.
    if (OnServer()) EXPECT_FALSE(Load(0)->is_trained) << step;
    // Given up once records were rewritten, the re-layout seals its pending configuration anew, so
    // that a read that overlapped it runs again; given up before, it leaves it as it was.
    const ombrix_encrypted_index::LayoutSnapshot after = index->index_client->LoadLayoutSnapshot();
    EXPECT_EQ(after.record.phase, ombrix_encrypted_index::TrainingRecord::Phase::kIdle) << step;
    EXPECT_EQ(after.record.generation, before.record.generation) << step;
    EXPECT_EQ(after.pending_config == pending, std::string(step) == "trained") << step;
  }
  // Both failed trainings must leave every item reachable with its vector, contents and metadata.
  ExpectEveryItemFound(*index, items);

  index->TrainIndex(Training());
  EXPECT_TRUE(log.Has("INFO", "Calculated n_lists: 8 for 10000 vectors"));
  EXPECT_TRUE(index->is_trained);
  EXPECT_EQ(index->quantizer_version, 1u);
  EXPECT_EQ(index->Config().n_lists(), 8u);
  EXPECT_EQ(index->NumVectors(), kTrainingItems);
  ExpectEveryItemFound(*index, items);
  if (OnServer()) {
    auto loaded = Load(0);
    EXPECT_TRUE(loaded->is_trained);
    EXPECT_EQ(loaded->quantizer_version, 1u);
  }

  // Approximate search: filters, probes chosen, capped and widened.
  const ItemSet probes = MakeItemSet("query", 4, kDimension, 21);
  Array2D<float> queries = probes.vectors;
  // The check reads the group of "item-N" as N mod 3: for "item-14", substr(5) gives "14" and 14 %
  // 3 = 2.
  const auto filtered = index->Query(queries, Probing(10, 8, R"({"group": {"$eq": 2}})"));
  for (uint64_t q = 0; q < 4; ++q) {
    EXPECT_EQ(filtered.counts[q], 10u);
    for (const std::string& id : RowIds(filtered, q)) EXPECT_EQ(std::stoi(id.substr(5)) % 3, 2) << id;
  }
  // No item has group 7, so pruning keeps no centroid and every query returns zero rows.
  const auto none = index->Query(queries, Probing(10, 8, R"({"group": {"$eq": 7}})"));
  EXPECT_TRUE(log.Has("INFO", "Pre-filtered to 0 centroids."));
  EXPECT_EQ(none.counts, std::vector<uint32_t>(4, 0));
  // 50 probes against 8 lists is capped to 8 and logged as a warning.
  index->Query(queries, Probing(10, 50));
  EXPECT_TRUE(log.Has("WARNING", "n_probes exceeds n_lists. Capping to n_lists (8)."));
  const auto automatic = index->Query(queries, Probing(10, 0));  // ceil(80 x 10 x 8 / 10000) = 1
  const auto greedy_params = [] {
    QueryParams params = Probing(10, 1);
    params.greedy = true;
    return params;
  }();
  const auto greedy = index->Query(queries, greedy_params);
  // hits counts how many ids of a result row are among the 10 exact nearest neighbours found by
  // brute force.
  const auto exact = BruteForce(items, probes.vectors, 10);
  const auto hits = [&](const ombrix::QueryResults& results, uint64_t q) {
    size_t found = 0;
    for (const std::string& id : RowIds(results, q)) found += std::count(exact[q].begin(), exact[q].end(), id);
    return found;
  };
  for (uint64_t q = 0; q < 4; ++q) {
    EXPECT_EQ(RowIds(automatic, q).size(), 10u);
    // Greedy probes the automatic probe and more clusters: never a worse result.
    EXPECT_GE(hits(greedy, q), hits(automatic, q)) << "query " << q;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TrainingTest,
                         testing::Values(BackendKind::kMemory, BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

class TrainingRulesTest : public IndexApiTest {};

TEST_P(TrainingRulesTest, RefusedSettingsChangeNothing) {
  auto index = Create(ombrix::IndexIVFFlat(kDimension));
  const ItemSet items = MakeItemSet("item", kTrainingItems, kDimension, 5);
  UpsertAll(*index, items);
  // 10000 stored embeddings are fewer than 2 × 8000, so the explicit list count is refused.
  EXPECT_EQ(FailureText([&] { index->TrainIndex(Training(8000)); }),
            "Number of embeddings is less than the 2 * n_lists. Please ingest more data before training.");
  // Deleting 9500 of 10000 items leaves 500, too few to choose n_lists automatically; the index
  // must stay untrained with one list.
  std::vector<std::string> removed(items.ids.begin(), items.ids.begin() + 9500);
  index->Delete(removed);
  EXPECT_THAT(FailureText([&] { index->TrainIndex(Training()); }), HasSubstr("Cannot choose n_lists"));
  EXPECT_FALSE(index->is_trained);
  EXPECT_EQ(index->Config().n_lists(), 1u);

  auto small = Create(ombrix::IndexIVFFlat(kDimension));
  UpsertAll(*small, MakeItemSet("few", 50, kDimension, 6));
  // Training is called a second time to read the message; the first refusal must not have changed
  // anything that would let it pass.
  EXPECT_THROW(small->TrainIndex(Training()), std::invalid_argument);
  EXPECT_EQ(FailureText([&] { small->TrainIndex(Training()); }),
            "Not enough vectors to train. At least 10000 vectors are required. The index holds 50.");
  EXPECT_TRUE(log.Has("WARNING", "Not enough vectors to train. At least 10000 vectors are required."));
  EXPECT_FALSE(small->is_trained);
}

TEST_P(TrainingRulesTest, TrainedIvfFiltersByPruningAloneAndIvfPqSearchesCodes) {
  const ItemSet items = MakeItemSet("item", kTrainingItems, kDimension, 8);
  auto ivf = Create(ombrix::IndexIVF(kDimension));
  UpsertAll(*ivf, items);
  ivf->TrainIndex(Training());
  // Plain IVF stores no payload per item, so a filter can only drop whole clusters. With top_k 50
  // over 2 probes, items of other groups from clusters that pass are expected.
  EXPECT_EQ(ivf->index_client->payload_size(), 0u);
  Array2D<float> queries = MakeItemSet("query", 3, kDimension, 8).vectors;
  const auto pruned = ivf->Query(queries, Probing(50, 2, R"({"group": {"$eq": 1}})"));
  size_t other_groups = 0;
  for (uint64_t q = 0; q < 3; ++q) {
    for (const std::string& id : RowIds(pruned, q)) other_groups += std::stoi(id.substr(5)) % 3 != 1;
  }
  EXPECT_GT(other_groups, 0u) << "a trained IVF index keeps every item of a passing cluster";
  // The first training succeeded, so any further training of an IVF index is refused outright.
  EXPECT_EQ(FailureText([&] { ivf->TrainIndex(Training()); }),
            "IVF and IVFPQ indexes can only be trained once. Retraining is not supported.");

  // With 2 sub-quantizers of 16 clusters each, the test expects a payload of 8 per item, where
  // plain IVF stores none.
  auto pq = Create(ombrix::IndexIVFPQ(kDimension, 2, 4));
  UpsertAll(*pq, items);
  pq->TrainIndex(Training());
  EXPECT_EQ(pq->quantizer_models.pq.size(), 2u);
  EXPECT_EQ(pq->quantizer_models.pq[0].n_clusters, 16);
  EXPECT_EQ(pq->index_client->payload_size(), 8u);
  const auto coded = pq->Query(queries, Probing(5, 8));
  // 16 codes per 2-dimensional sub-vector tell the clusters of the data apart, not their members.
  const auto exact = BruteForce(items, queries, kTrainingItems / 10);
  for (uint64_t q = 0; q < 3; ++q) {
    // ASSERT rather than EXPECT, so that row(q)[0] is never read from an empty row.
    ASSERT_EQ(coded.counts[q], 5u);
    EXPECT_THAT(exact[q], testing::Contains(coded.ids.row(q)[0]));
  }
  // Contents and metadata read by id must survive the re-ingest that PQ training performs.
  const auto read = pq->Get({"item-9"}, {});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].contents, items.contents[9]);
  EXPECT_EQ(read[0].metadata, items.metadata[9]);
}

TEST_P(TrainingRulesTest, GpuBitsFailWithTheCudaTextBeforeAnythingIsStored) {
  // The client is built with the GPU training bit. The index is created by hand on that client
  // instead of through Create, and its name and key are recorded in created like the others.
  auto gpu_client = MakeClient(GetParam(), ombrix::GPUConfig::TRAIN);
  created.push_back({FreshIndexName("api"), RandomKey()});
  auto index = gpu_client->CreateIndex(created.back().name, created.back().key, ombrix::IndexIVFFlat(kDimension),
                                       std::nullopt, std::nullopt, &log.logger());
  const ItemSet items = MakeItemSet("item", kTrainingItems, kDimension, 4);
  UpsertAll(*index, items);
  for (const auto bits : {ombrix::GPUConfig::TRAIN, ombrix::GPUConfig::UPSERT}) {
    // The upsert bit alone trains on the CPU and needs the GPU for the re-ingest's quantization.
    index->gpu_config = static_cast<uint8_t>(bits);
    const Outcome outcome = Observe([&] { index->TrainIndex(Training()); }, &log);
    EXPECT_EQ(outcome.error, ombrix::internal::cpu_only::kCudaRequiredMessage);
    EXPECT_FALSE(index->is_trained);
    // A vocabulary still at 1 shows that nothing trained was stored before the error.
    EXPECT_EQ(index->index_client->vocab_size(), 1);
  }
  ExpectEveryItemFound(*index, items);
}

INSTANTIATE_TEST_SUITE_P(Memory, TrainingRulesTest, testing::Values(BackendKind::kMemory), BackendParamName);

// --- Putting the earlier layout back ---

class TrainingPutBackTest : public IndexApiTest {
 protected:
  // A 5 second lease keeps the put-back test short. It is set after the base SetUp and removed
  // before the base TearDown, so no other test sees it.
  void SetUp() override {
    IndexApiTest::SetUp();
    setenv("OMBRIX_TRAINING_LEASE_SECONDS", "5", 1);
  }
  void TearDown() override {
    unsetenv("OMBRIX_TRAINING_LEASE_SECONDS");
    IndexApiTest::TearDown();
  }
};

TEST_P(TrainingPutBackTest, APutBackThatKeepsFailingGivesUpOnceTheLeaseItHadRunsOut) {
  auto index = Create(ombrix::IndexIVF(kDimension));
  const ItemSet items = MakeItemSet("item", kTrainingItems, kDimension, 5);
  UpsertAll(*index, items);
  // A late arrival already laid out anew (payloads of the new width) when the re-layout fails:
  // putting the earlier layout back refuses it on every attempt, each of which renews the lease.
  FaultAt fault("relaid", [&](const std::string& reached) {
    // Only the failing step adds the late item, just before the hook throws, so it arrives already
    // in the new layout.
    if (reached != "relaid") return;
    ombrix_encrypted_index::OmbrixQuantizedVector late;
    late.item_ids = {"late"};
    late.input_tokens = {0};
    index->index_client->AddItems(late);
  });
  // Training runs on its own thread so the test can bound its wait at 30 seconds rather than block
  // for as long as the put-back keeps retrying.
  auto training = std::async(std::launch::async, [&] { return FailureText([&] { index->TrainIndex(Training(8)); }); });
  const bool ended = training.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Deleting the index ends a put-back that would otherwise go on for as long as the failure lasts.
  if (!ended) client->DeleteIndex(created[0].name, created[0].key, &log.logger());
  const std::string error = training.get();
  EXPECT_TRUE(ended) << "still putting the layout back 30 s after a 5 s lease";
  // Nothing further is checked on an index that has just been deleted.
  if (!ended) return;
  EXPECT_EQ(error, "forced failure at relaid");
  // Given up, the re-layout is finished by the next process once the lease has run out: a query
  // of every list finds every item once.
  auto loaded = Load(0);
  // A single query at the origin asks for more rows than there are items and probes all 8 lists.
  // After sorting, the comparison demands each id exactly once, the late one included.
  Array2D<float> origin(std::vector<float>(kDimension, 0.0f), kDimension);
  std::vector<std::string> found = RowIds(loaded->Query(origin, Probing(kTrainingItems + 10, 8)), 0);
  std::vector<std::string> expected = items.ids;
  expected.push_back("late");
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(Servers, TrainingPutBackTest, testing::Values(BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

// --- A second process upserting during training ---

pid_t StartUpserter(BackendKind kind, const std::string& name, const std::array<uint8_t, 32>& key) {
  // The child splits this text on spaces into backend name, index name and hex key, so none of the
  // three may contain a space.
  const std::string job = BackendName(kind) + " " + name + " " + ombrix_test_tools::ToHex(key);
  // The variable is set only around the spawn, so the child inherits it and this process's own
  // later runs of the upserter test skip.
  setenv(kWorkerVariable, job.c_str(), 1);
  // The same test binary runs again, filtered down to the upserter test alone.
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=TrainingUpserter.*";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  unsetenv(kWorkerVariable);
  // Returns -1 if the spawn failed; the caller asserts a positive pid.
  return failed == 0 ? pid : -1;
}

// Parent and child both call this and rely on the same seed giving the same 500 items, so the
// parent can check what the child stored.
ItemSet LateItems() { return MakeItemSet("late", kWorkerBatches * kWorkerBatchItems, kDimension, 99); }

// Runs only inside a child started by StartUpserter: upserts small batches, retrying a batch that
// a concurrent re-clustering refused.
TEST(TrainingUpserter, UpsertsSmallBatchesWhileTheParentTrains) {
  // In an ordinary run the variable is absent and the test skips, so it never upserts into an
  // index of its own.
  const char* job = std::getenv(kWorkerVariable);
  if (job == nullptr) GTEST_SKIP() << "runs only as a child of the training tests";
  std::istringstream fields(job);
  std::string backend, name, key_hex;
  fields >> backend >> name >> key_hex;
  // Only server backends are ever spawned, so any name other than "Postgres" is read as Redis.
  const BackendKind kind = backend == "Postgres" ? BackendKind::kPostgres : BackendKind::kRedis;
  CapturedLog log;
  auto index = MakeClient(kind)->LoadIndex(name, ombrix_test_tools::Bytes32FromHex(key_hex), std::nullopt,
                                           &log.logger());
  const ItemSet items = LateItems();
  for (size_t b = 0; b < kWorkerBatches; ++b) {
    ItemSet part;
    // Batch b takes items b × 20 through b × 20 + 19: batch 3 covers items 60 to 79.
    for (size_t i = b * kWorkerBatchItems; i < (b + 1) * kWorkerBatchItems; ++i) {
      part.ids.push_back(items.ids[i]);
      part.contents.push_back(items.contents[i]);
      part.metadata.push_back(items.metadata[i]);
    }
    part.vectors = Array2D<float>(
        std::vector<float>(items.vectors.row(b * kWorkerBatchItems), items.vectors.row((b + 1) * kWorkerBatchItems)),
        kDimension);
    // Only a refusal mentioning re-clustering is retried, at most 200 times 50 ms apart (about 10
    // s); any other error fails the child and so its exit status.
    for (int attempt = 0;; ++attempt) {
      const std::string error = FailureText([&] { UpsertAll(*index, part); });
      if (error.empty()) break;
      ASSERT_THAT(error, HasSubstr("re-clustered")) << "batch " << b;
      ASSERT_LT(attempt, 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The pause spreads the 25 batches over at least a second, so that they overlap the parent's
    // training.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

class ConcurrentTrainingTest : public IndexApiTest {};

TEST_P(ConcurrentTrainingTest, ItemsUpsertedByAnotherProcessDuringTrainingAreKept) {
  auto index = Create(ombrix::IndexIVFFlat(kDimension));
  const ItemSet items = MakeItemSet("item", kTrainingItems, kDimension, 12);
  UpsertAll(*index, items);

  // The child starts before training so that its upserts can land while the index is re-clustered.
  const pid_t upserter = StartUpserter(GetParam(), created[0].name, created[0].key);
  ASSERT_GT(upserter, 0);
  const std::string error = FailureText([&] { index->TrainIndex(Training()); });
  int status = 0;
  // The parent waits for the child before checking anything, so every late item has been stored; a
  // zero exit status means the child's own assertions passed.
  ASSERT_EQ(waitpid(upserter, &status, 0), upserter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (!error.empty()) {  // refused while the other process kept storing: the old layout is intact
    EXPECT_THAT(error, HasSubstr("The index changed while it was being re-clustered"));
    EXPECT_FALSE(index->is_trained);
    // By now the child has finished, so this second training runs with no concurrent writer.
    index->TrainIndex(Training());
  }
  ASSERT_TRUE(index->is_trained);

  // The expected set is the original items followed by the 500 late ones; rows is advanced to
  // match the vector data appended after them.
  ItemSet all = items;
  const ItemSet late = LateItems();
  all.ids.insert(all.ids.end(), late.ids.begin(), late.ids.end());
  all.contents.insert(all.contents.end(), late.contents.begin(), late.contents.end());
  all.metadata.insert(all.metadata.end(), late.metadata.begin(), late.metadata.end());
  all.vectors.data.insert(all.vectors.data.end(), late.vectors.data.begin(), late.vectors.data.end());
  all.vectors.rows += late.vectors.rows;
  // A freshly loaded handle reads what the backend holds rather than the training handle's
  // in-memory state.
  auto reader = Load(0);
  ExpectEveryItemFound(*reader, all);
}

INSTANTIATE_TEST_SUITE_P(Servers, ConcurrentTrainingTest,
                         testing::Values(BackendKind::kPostgres, BackendKind::kRedis), BackendParamName);

}  // namespace
}  // namespace ombrix_test
