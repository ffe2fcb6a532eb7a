// The client and the index lifecycle on every backend: creating, loading, listing, counting,
// listing ids, deleting items and whole indexes (also from a second process), the argument and
// state errors with their "[ERROR] Exception in ..." lines, and the stored configuration.
#include <gmock/gmock.h>

#include <algorithm>
#include <set>

#include "index/config_serialization.h"
#include "index/error_reporter.h"
#include "index/index_fixture.h"
#include "tools/hex.h"

namespace ombrix_test {
namespace {

using ombrix::DistanceMetric;
using ombrix::EncryptedIndex;
using ombrix::IndexIVFFlat;
using ombrix::IndexIVFPQ;
using ombrix::IndexType;

// Exact text every operation on a spent index must raise, and the same text is also counted among
// the CRITICAL log lines.
constexpr const char* kNotConnected =
    "Not connected to any index: the index was deleted or never opened. Use Client.create_index() or "
    "Client.load_index() to open one.";

// The pq_bits message is built as this prefix, the rejected value and kPqBitsWhy.
constexpr const char* kPqBits = "pq_bits must be between 1 and 8 (got ";
constexpr const char* kPqBitsWhy = "): each codebook holds 2^pq_bits centroids, and larger ones take too long to train.";

// Id and index listings are compared as sets because their order is not asserted. Duplicates
// collapse.
std::set<std::string> AsSet(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

class ClientTest : public IndexApiTest {};

TEST_P(ClientTest, CreatesAnIndexFromTheClientSettings) {
  auto gpu_client = MakeClient(GetParam(), ombrix::GPUConfig::UPSERT | ombrix::GPUConfig::TRAIN);
  EXPECT_TRUE(gpu_client->gpu_accelerate());
  // The arguments are dimension 8, pq_dim 2 and pq_bits 4, as the Config() checks below and in the
  // next test read them back.
  IndexIVFPQ config(8, 2, 4);
  config.n_lists(3);
  config.embedding_model = "model";
  created.push_back({FreshIndexName("api"), RandomKey()});
  auto index = gpu_client->CreateIndex(created.back().name, created.back().key, config, std::nullopt,
                                       std::nullopt, &log.logger());
  EXPECT_EQ(index->index_name, created.back().name);
  EXPECT_EQ(index->index_key, created.back().key);
  EXPECT_EQ(index->cpu_threads, 1);
  // UPSERT | TRAIN is stored on the index as the integer 3.
  EXPECT_EQ(index->gpu_config, 3);
  EXPECT_EQ(index->Config().index_type, IndexType::IVFPQ);
  EXPECT_EQ(index->Config().n_lists(), 3u);
  EXPECT_EQ(index->Config().pq_dim(), 2u);
  // Config() is the index's own object, not the caller's config.
  EXPECT_NE(&index->Config(), &config);
  // An index with an embedding model gets a 32-byte payload, while the default index below, with
  // an empty model, gets 0.
  EXPECT_EQ(index->index_client->payload_size(), 32u);
  EXPECT_FALSE(index->is_trained);
  EXPECT_EQ(index->NumVectors(), 0u);
  EXPECT_TRUE(index->ListIDs().empty());
  EXPECT_TRUE(log.Has("INFO", "EncryptedIndex created with new index configuration"));
  EXPECT_TRUE(log.Has("INFO", "No items in index, returning empty list"));
}

TEST_P(ClientTest, MetricOverrideAndDefaultConfiguration) {
  IndexIVFPQ config(8, 2, 4);
  config.n_lists(5);
  // 7 is not a valid metric, but the override replaces it, so creation succeeds.
  config.metric = static_cast<DistanceMetric>(7);
  config.embedding_model = "model";
  created.push_back({FreshIndexName("api"), RandomKey()});
  auto overridden = client->CreateIndex(created.back().name, created.back().key, config, 4,
                                        DistanceMetric::Cosine, &log.logger());
  EXPECT_EQ(overridden->Config().metric, DistanceMetric::Cosine);
  // n_lists comes back as 1 rather than the 5 set above, while dimension, pq_bits and embedding
  // model are kept.
  EXPECT_EQ(overridden->Config().n_lists(), 1u);
  EXPECT_EQ(overridden->Config().dimension(), 8u);
  EXPECT_EQ(overridden->Config().pq_bits(), 4u);
  EXPECT_EQ(overridden->Config().embedding_model, "model");

  created.push_back({FreshIndexName("api"), RandomKey()});
  // Without a config the index gets the defaults: IVFFLAT, dimension 0, Euclidean, one list and no
  // model.
  auto plain = client->CreateIndex(created.back().name, created.back().key, std::nullopt, std::nullopt,
                                   &log.logger());
  EXPECT_EQ(plain->Config().index_type, IndexType::IVFFLAT);
  EXPECT_EQ(plain->Config().dimension(), 0u);
  EXPECT_EQ(plain->Config().metric, DistanceMetric::Euclidean);
  EXPECT_EQ(plain->Config().n_lists(), 1u);
  EXPECT_EQ(plain->Config().embedding_model, "");
  EXPECT_EQ(plain->index_client->payload_size(), 0u);
}

// One row per refused call: the exception text and the "[ERROR]" lines, innermost frame first.
struct ErrorCase {
  const char* label;
  std::function<void(ombrix::Client&, CapturedLog&)> action;
  std::string error;
  std::vector<std::string> lines;
};

TEST_P(ClientTest, RefusedArgumentsNameTheirFrame) {
  const auto key = RandomKey();
  const std::array<uint8_t, 32> zero{};
  std::array<uint8_t, 32> one_bit{};
  one_bit[31] = 1;
  const auto create = [](std::string name, std::array<uint8_t, 32> k, const ombrix::IndexConfig& config,
                         std::optional<DistanceMetric> metric = std::nullopt) {
    // Cloning into a shared_ptr gives each case its own config that outlives no_lists and
    // bad_type, and keeps the lambda copyable, as std::function needs.
    return [=, config = std::shared_ptr<ombrix::IndexConfig>(config.clone())](ombrix::Client& c, CapturedLog& l) {
      c.CreateIndex(name, k, *config, std::nullopt, metric, &l.logger());
    };
  };
  IndexIVFFlat no_lists(4);
  no_lists.n_lists(0);
  IndexIVFFlat bad_type(4);
  // 3 is outside the index types the message lists, so validation refuses it.
  bad_type.index_type = static_cast<IndexType>(3);
  // The guard's line names the kind of the failure, not its text.
  const auto in_create = [](const std::string&) {
    // The argument is ignored because the logged line carries only the exception type. Passing the
    // message just documents which failure each row expects.
    return std::vector<std::string>{"[ERROR] Exception in CreateIndex: std::invalid_argument"};
  };
  const std::vector<ErrorCase> cases = {
      {"256-byte name", create(std::string(256, 'n'), key, IndexIVFFlat(4)),
       "Index name cannot be longer than 255 bytes (as UTF-8).",
       in_create("Index name cannot be longer than 255 bytes (as UTF-8).")},
      {"empty name and zero key", create("", zero, IndexIVFFlat(4)), "Index name cannot be an empty string.",
       in_create("Index name cannot be an empty string.")},
      {"zero key", create("k", zero, IndexIVFFlat(4)), "Index key cannot be all zero bytes: use 32 random bytes, such as os.urandom(32).",
       in_create("Index key cannot be all zero bytes: use 32 random bytes, such as os.urandom(32).")},
      {"no lists", create("k", key, no_lists), "n_lists cannot be 0.", in_create("n_lists cannot be 0.")},
      {"index type 3", create("k", key, bad_type), "Index type must be IVF, IVFFLAT, or IVFPQ.",
       in_create("Index type must be IVF, IVFFLAT, or IVFPQ.")},
      {"metric override 3", create("k", one_bit, IndexIVFFlat(4), static_cast<DistanceMetric>(3)),
       "Metric must be Cosine, Euclidean or SquaredEuclidean.",
       in_create("Metric must be Cosine, Euclidean or SquaredEuclidean.")},
      // Product-quantization shapes that training would refuse; a dimension learnt later is judged then.
      {"pq_dim 0", create("k", key, IndexIVFPQ(4, 0, 8)), "pq_dim must be at least 1.",
       in_create("pq_dim must be at least 1.")},
      {"pq_dim not dividing", create("k", key, IndexIVFPQ(10, 3, 8)),
       "pq_dim (3) must divide the vector dimension (10).",
       in_create("pq_dim (3) must divide the vector dimension (10).")},
      {"pq_dim 0 before the dimension", create("k", key, IndexIVFPQ(0, 0, 8)), "pq_dim must be at least 1.",
       in_create("pq_dim must be at least 1.")},
      {"pq_bits 0", create("k", key, IndexIVFPQ(4, 2, 0)), kPqBits + std::string("0") + kPqBitsWhy,
       in_create(kPqBits + std::string("0") + kPqBitsWhy)},
      {"pq_bits 9", create("k", key, IndexIVFPQ(4, 2, 9)), kPqBits + std::string("9") + kPqBitsWhy,
       in_create(kPqBits + std::string("9") + kPqBitsWhy)},
      {"empty name on load",
       [](ombrix::Client& c, CapturedLog& l) { c.LoadIndex("", RandomKey(), std::nullopt, &l.logger()); },
       OnServer() ? "Index name cannot be an empty string."
                  : "Memory location is not supported for loading an existing index.",
       {"[ERROR] Exception in LoadIndex: std::invalid_argument"}},
  };
  // Observe runs the action and captures both the thrown text and the stderr lines, so one loop
  // checks every case the same way.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = Observe([&] { c.action(*client, log); }, &log);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.stderr_lines, c.lines);
  }
  // Guarded calls after the failures start a fresh frame: the flags are back to their rest values.
  EXPECT_EQ(ombrix::internal::execution_depth, 0);
  EXPECT_FALSE(ombrix::internal::error_handled);
}

TEST_P(ClientTest, LongestNameAndSingleKeyBitAreAcceptedWhereTheConfigStoreHoldsThem) {
  std::array<uint8_t, 32> key{};
  // One set bit anywhere is enough to pass the all-zero key check.
  key[17] = 0x80;
  std::string name = FreshIndexName("n") + std::string(255, 'x');
  // Truncating to 255 bytes makes the name the longest accepted, one byte short of the 256 refused
  // above.
  name.resize(255);
  const auto create = [&] {
    return client->CreateIndex(name, key, IndexIVFFlat(4), std::nullopt, std::nullopt, &log.logger());
  };
  if (GetParam() == BackendKind::kPostgres) {
    // The PostgreSQL config table keys its items by VARCHAR(255), which "<name>.oei" outgrows.
    EXPECT_THROW(create(), std::invalid_argument);
    // Returning before the push leaves created without an entry for the refused PostgreSQL index.
    return;
  }
  created.push_back({name, key});
  EXPECT_EQ(create()->index_name.size(), 255u);
}

TEST_P(ClientTest, ListingAndLoadingNeedAServerLocation) {
  if (OnServer()) GTEST_SKIP() << "memory locations only";
  // Listing is refused outright on a memory location, and no "[ERROR]" line is written for it.
  const Outcome listed = Observe([&] { client->ListIndexes(); }, &log);
  EXPECT_EQ(listed.error, "Listing indexes is only supported for Postgres and Redis locations.");
  EXPECT_TRUE(listed.stderr_lines.empty());
  // A memory kind in any one location refuses the load, the data location (a copy of the index
  // location) included.
  const ombrix::DBConfig memory(ombrix::Location::MEMORY);
  const ombrix::DBConfig none(ombrix::Location::NONE);
  // Each pass puts MEMORY in exactly one of the three positions and NONE in the other two.
  for (int position = 0; position < 3; ++position) {
    ombrix::Client mixed("k", position == 0 ? memory : none, position == 1 ? memory : none,
                         position == 2 ? memory : none, 0, ombrix::GPUConfig::NONE);
    EXPECT_EQ(FailureText([&] { mixed.LoadIndex("x", RandomKey(), std::nullopt, &log.logger()); }),
              "Memory location is not supported for loading an existing index.");
  }
}

TEST_P(ClientTest, WithoutALoggerTheProcessLoggerIsUsedAsConfigured) {
  ombrix::Logger& process = ombrix::Logger::instance();
  process.configure(ombrix::LogLevel::CRITICAL, false, "");
  // Creating with the fixture's logger points the global logger at it, while the process logger
  // keeps its CRITICAL level.
  auto own = Create();
  EXPECT_EQ(process.level(), ombrix::LogLevel::CRITICAL);
  EXPECT_EQ(ombrix::internal::GlobalContext::s_logger.load(), &log.logger());
  created.push_back({FreshIndexName("api"), RandomKey()});
  auto index = client->CreateIndex(created.back().name, created.back().key, IndexIVFFlat(4), std::nullopt,
                                   std::nullopt, nullptr);
  EXPECT_EQ(process.level(), ombrix::LogLevel::CRITICAL);
  EXPECT_EQ(ombrix::internal::GlobalContext::s_logger.load(), &process);
  EXPECT_EQ(index->logger, &process);
  // Leaves the process logger at ERROR for later tests.
  process.configure(ombrix::LogLevel::ERROR, false, "");
}

TEST_P(ClientTest, SpentIndexRefusesEveryOperation) {
  auto index = Create();
  const auto key_before = index->index_key;
  // Set before deletion to show that DeleteIndex keeps quantizer_version while clearing name, key,
  // config, client and coarse models.
  index->quantizer_version = 5;
  index->DeleteIndex();
  EXPECT_EQ(index->index_name, "");
  EXPECT_EQ(index->index_key, (std::array<uint8_t, 32>{}));
  // This confirms the key was non-zero before, so the zeroing is observable.
  EXPECT_NE(key_before, index->index_key);
  EXPECT_FALSE(index->is_trained);
  EXPECT_EQ(index->index_config, nullptr);
  EXPECT_EQ(index->index_client, nullptr);
  EXPECT_TRUE(index->quantizer_models.coarse.empty());
  EXPECT_EQ(index->quantizer_version, 5u);

  struct SpentCase {
    const char* operation;
    std::function<void()> call;
    // Guarded operations also print "[ERROR] Exception in <operation>", while unguarded ones only
    // throw.
    bool guarded;
  };
  const std::vector<SpentCase> cases = {
      {"NumVectors", [&] { index->NumVectors(); }, false},
      {"DeleteIndex", [&] { index->DeleteIndex(); }, false},
      {"ListIDs", [&] { index->ListIDs(); }, true},
      {"Delete", [&] { index->Delete({"a"}); }, true},
      {"GetStoredQuantizerVersion", [&] { index->GetStoredQuantizerVersion(); }, true},
      {"Config", [&] { index->Config(); }, false},
      {"SerializeIndexClass", [&] { index->SerializeIndexClass(); }, false},
  };
  for (const SpentCase& c : cases) {
    SCOPED_TRACE(c.operation);
    const Outcome outcome = Observe(c.call, &log);
    EXPECT_EQ(outcome.error, kNotConnected);
    const std::vector<std::string> expected_lines =
        c.guarded ? std::vector<std::string>{std::string("[ERROR] Exception in ") + c.operation + ": ombrix::NotConnectedError"}
                  : std::vector<std::string>{};
    EXPECT_EQ(outcome.stderr_lines, expected_lines);
  }
  EXPECT_THROW(index->NumVectors(), ombrix::NotConnectedError);
  // CheckAndReloadQuantizers reports failure with false instead of throwing.
  EXPECT_FALSE(index->CheckAndReloadQuantizers());
  // One CRITICAL line per case plus the extra NumVectors call above: 7 + 1 = 8.
  EXPECT_EQ(log.Count("CRITICAL", kNotConnected), cases.size() + 1);
}

TEST_P(ClientTest, DeleteCountsNothingItDoesNotRemoveFromTheCounters) {
  auto index = Create();
  const auto ids = AddItems(*index, 5, "item");
  // One unknown id and an empty list are both accepted without error.
  index->Delete({ids[0], ids[3], "never-stored"});
  index->Delete({});
  EXPECT_EQ(AsSet(index->ListIDs()), AsSet({ids[1], ids[2], ids[4]}));
  // Two of five items were removed, yet the count stays 5.
  EXPECT_EQ(index->NumVectors(), 5u);  // counters keep what was ever counted
}

INSTANTIATE_TEST_SUITE_P(Backends, ClientTest,
                         testing::Values(BackendKind::kMemory, BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

// --- PostgreSQL and Redis: what is stored, and what other objects and processes see ----------

class StoredIndexTest : public IndexApiTest {};

// The stored configuration bytes equal SerializeIndexClass. A fresh index with no client and an
// empty key reads them back and reserializes to the same bytes.
TEST_P(StoredIndexTest, StoredConfigurationOpensUnderTheIndexKey) {
  IndexIVFPQ config(6, 3, 5);
  config.n_lists(2);
  auto index = Create(config);
  const std::vector<unsigned char> stored = index->index_client->LoadIndexConfig();
  EXPECT_EQ(stored, index->SerializeIndexClass());
  EncryptedIndex read(nullptr, {}, log.logger());
  read.DeserializeIndexClass(stored);
  EXPECT_EQ(read.index_name, index->index_name);
  EXPECT_EQ(read.Config().pq_bits(), 5u);
  EXPECT_EQ(read.SerializeIndexClass(), stored);
}

TEST_P(StoredIndexTest, LoadListCountDeleteAndDeleteIndex) {
  auto index = Create();
  const auto ids = AddItems(*index, 6, "item");
  // Loads the index recorded in created[0], the one just created.
  auto loaded = Load(0);
  EXPECT_EQ(loaded->index_name, index->index_name);
  EXPECT_EQ(loaded->cpu_threads, 1);  // the loading client's
  // gpu_config, like cpu_threads, comes from the loading client rather than from the stored index.
  EXPECT_EQ(loaded->gpu_config, 0);
  EXPECT_EQ(loaded->Config().dimension(), 4u);
  EXPECT_EQ(loaded->NumVectors(), 6u);
  EXPECT_EQ(AsSet(loaded->ListIDs()), AsSet(ids));
  EXPECT_TRUE(AsSet(client->ListIndexes()).count(index->index_name));

  loaded->Delete({ids[0], ids[1]});
  // A delete through the loaded object is visible through the original one.
  EXPECT_EQ(AsSet(index->ListIDs()), AsSet({ids[2], ids[3], ids[4], ids[5]}));

  const Outcome duplicate = Observe([&] {
    client->CreateIndex(created[0].name, RandomKey(), IndexIVFFlat(4), std::nullopt, std::nullopt, &log.logger());
  }, &log);
  // Reusing an existing name fails in the index constructor, and both frames log their line,
  // innermost first.
  const std::string exists = "Index name " + created[0].name + " already exists";
  EXPECT_EQ(duplicate.error, "Failed to create index: " + exists);
  EXPECT_EQ(duplicate.stderr_lines,
            (std::vector<std::string>{"[ERROR] Exception in EncryptedIndex: std::runtime_error",
                                      "[ERROR] Exception in CreateIndex: std::runtime_error"}));

  const std::string name = index->index_name;
  loaded->DeleteIndex();
  EXPECT_FALSE(AsSet(client->ListIndexes()).count(name));
  // Loading a deleted index fails under the constructor and then under LoadIndex.
  const Outcome reload = Observe([&] { Load(0); }, &log);
  EXPECT_FALSE(reload.error.empty());
  ASSERT_EQ(reload.stderr_lines.size(), 2u);
  EXPECT_THAT(reload.stderr_lines[0], testing::StartsWith("[ERROR] Exception in EncryptedIndex: "));
  EXPECT_THAT(reload.stderr_lines[1], testing::StartsWith("[ERROR] Exception in LoadIndex: "));
  // The LoadIndex line names only the exception type, never the error text.
  EXPECT_THAT(reload.stderr_lines[1], testing::Not(testing::HasSubstr(reload.error)));
}

TEST_P(StoredIndexTest, SecondProcessSeesAndChangesTheIndex) {
  auto index = Create();
  const auto ids = AddItems(*index, 4, "item");
  const nlohmann::json request = {{"index_name", created[0].name},
                                  {"key", ombrix_test_tools::ToHex(created[0].key)}};
  auto first = request;
  // Results line up with ops by position. results[4], the delete's own result, is not checked.
  first["ops"] = {"count", "list_ids", "list_indexes", "state", {{"delete", {ids[0]}}}, "list_ids"};
  const auto results = RunIndexTool(GetParam(), first).at("results");
  EXPECT_EQ(results[0], 4);
  EXPECT_EQ(AsSet(results[1].get<std::vector<std::string>>()), AsSet(ids));
  EXPECT_TRUE(AsSet(results[2].get<std::vector<std::string>>()).count(created[0].name));
  // The second process reports the index as untrained, version 0, dimension 4 and one list.
  EXPECT_EQ(results[3], (nlohmann::json{{"name", created[0].name}, {"trained", false}, {"version", 0},
                                        {"dimension", 4}, {"n_lists", 1}}));
  EXPECT_EQ(AsSet(results[5].get<std::vector<std::string>>()), AsSet({ids[1], ids[2], ids[3]}));
  EXPECT_EQ(AsSet(index->ListIDs()), AsSet({ids[1], ids[2], ids[3]}));

  auto second = request;
  // The whole index is deleted from the other process, then listings are checked from both sides.
  second["ops"] = {"delete_index", "list_indexes"};
  const auto after = RunIndexTool(GetParam(), second).at("results");
  EXPECT_FALSE(AsSet(after[1].get<std::vector<std::string>>()).count(created[0].name));
  EXPECT_FALSE(AsSet(client->ListIndexes()).count(created[0].name));
  // This object notices that its index is gone instead of listing an empty index.
  EXPECT_EQ(Observe([&] { index->ListIDs(); }, &log).error.rfind("The index was deleted", 0), 0u);
  EXPECT_EQ(Observe([&] { index->NumVectors(); }, &log).error.rfind("The index was deleted", 0), 0u);
}

TEST_P(StoredIndexTest, FailedListingNamesItsBackend) {
  // Config-store location and connection, but with no table name, so the listing must fail.
  const ombrix::DBConfig without_table(StoreLocation(GetParam(), ombrix_encrypted_index::BackingStoreType::CONFIG)
                                           .location,
                                       std::nullopt, BackendConnection(GetParam()));
  ombrix::Client unlisted("k", without_table, without_table, without_table, 1, ombrix::GPUConfig::NONE);
  const Outcome outcome = Observe([&] { unlisted.ListIndexes(); }, &log);
  EXPECT_EQ(outcome.error, "table_name is not set in DBConfig.");
  // The listing also logs the failure through the process logger.
  EXPECT_THAT(outcome.stderr_lines, testing::Contains("[ERROR] Error in ListIndexes for " + BackendName(GetParam()) +
                                                      ": table_name is not set in DBConfig."));
}

// Only the PostgreSQL and Redis backends, since memory locations cannot list or load indexes.
INSTANTIATE_TEST_SUITE_P(Servers, StoredIndexTest, testing::Values(BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

}  // namespace
}  // namespace ombrix_test
