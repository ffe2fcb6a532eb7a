// Construction, stored parameters, configuration items, the counter map,
// vocabulary resize and index deletion of the encrypted index core.
#include <omp.h>

#include <algorithm>
#include <chrono>

#include "encrypted_index/client_fixture.h"
#include "index_params_generated.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::Client;
using ombrix_encrypted_index::COUNTER_MAP_KEY;
using ombrix_encrypted_index::COUNTER_MAP_VERSION_KEY;
using ombrix_encrypted_index::INDEX_IDENTITY_KEY;
using ombrix_encrypted_index::REMOVAL_EPOCH_KEY;
using ombrix_encrypted_index::TrainingRecord;

// Lets an expected map be written as a braced list inside EXPECT_EQ, which would not accept a bare
// initializer list.
std::vector<uint32_t> Counts(std::initializer_list<uint32_t> counts) { return counts; }

// --- Parameters table (backend-independent) ---

TEST(ClientParamsTest, SerializedParametersRoundTripIntoAnotherCore) {
  // The source has vocabulary 5, payload 12 and tree depth 20; the target starts at 1 and 0, so
  // every value the target reports after deserializing came from the buffer.
  auto source_config = NewConfig(BackendKind::kMemory, "params", RandomKey(), 5, 12);
  source_config.tree_depth = 20;
  Client source(source_config);
  auto target_config = NewConfig(BackendKind::kMemory, "other", RandomKey(), 1, 0);
  Client target(target_config);

  target.DeserializeIndexConfig(source.SerializeIndexConfig());
  EXPECT_EQ(target.tree_depth(), 20);
  EXPECT_EQ(target.vocab_size(), 5);
  EXPECT_EQ(target.payload_size(), 12u);
  // Neither config sets the index value size, yet it reads back as 8, and the version reads back
  // as an empty string.
  EXPECT_EQ(target.index_value_size(), 8u);
  EXPECT_EQ(target.version(), "");
}

TEST(ClientParamsTest, ZeroParametersAreLeftOutButTheVersionIsAlwaysWritten) {
  auto config = NewConfig(BackendKind::kMemory, "zeros", RandomKey(), 0, 0);
  Client client(config);
  const std::vector<uint8_t> buffer = client.SerializeIndexConfig();

  const auto* params = ombrix_encrypted_index::schema::GetIndexParams(buffer.data());
  using Params = ombrix_encrypted_index::schema::IndexParams;
  // Viewing the params as a flatbuffers Table exposes CheckField, which tells whether a field was
  // written at all rather than defaulted on read.
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(params);
  EXPECT_EQ(params->tree_depth(), 32u);
  // Vocabulary size and payload size of 0 are not written; tree depth and index value size are
  // still present, and the version is always present even when empty.
  EXPECT_FALSE(table->CheckField(Params::VT_VOCAB_SIZE));
  EXPECT_FALSE(table->CheckField(Params::VT_PAYLOAD_SIZE));
  EXPECT_EQ(params->index_value_size(), 8u);
  ASSERT_NE(params->version(), nullptr);
  EXPECT_EQ(params->version()->str(), "");
}

TEST(ClientParamsTest, EmptyOrInvalidParametersAreRefusedWithoutChangingTheCore) {
  CapturedLog log;
  auto config = NewConfig(BackendKind::kMemory, "invalid", RandomKey(), 3, 8);
  Client client(config, log.logger());

  // An empty buffer is refused with invalid_argument and logs an ERROR. An 11-byte buffer that
  // does not verify is refused with its own message.
  EXPECT_THROW(client.DeserializeIndexConfig({}), std::invalid_argument);
  EXPECT_TRUE(log.Has("ERROR", "Could not deserialize index config: buffer is empty"));
  const std::vector<uint8_t> eleven_bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(FailureText([&] { client.DeserializeIndexConfig(eleven_bytes); }),
            "Could not deserialize index config: buffer is invalid");
  // Neither refusal changed the core: it still has vocabulary 3 and payload 8.
  EXPECT_EQ(client.vocab_size(), 3);
  EXPECT_EQ(client.payload_size(), 8u);
}

TEST(ClientConstructionTest, SettingsOfTheRecordReachTheCore) {
  auto config = NewConfig(BackendKind::kMemory, "settings", RandomKey(), 2, 4);
  config.gpu_operations = 2;  // the train bit: accelerated, though the core uses only 1 and 4
  // With cpu_threads unset the client reports 1 thread. The process-wide OpenMP count of 3 set on
  // the next line is left untouched by the constructor.
  config.cpu_threads.reset();
  omp_set_num_threads(3);
  {
    Client client(config);
    EXPECT_TRUE(client.gpu_accelerated());
    EXPECT_EQ(client.cpu_threads(), 1);
    // The count is the index's to apply per operation: the opening thread keeps its own.
    EXPECT_EQ(omp_get_max_threads(), 3);
    EXPECT_EQ(client.get_counter_map(), Counts({0, 0}));
  }
  // An explicit 0 is kept as 0 instead of being replaced by a default.
  config.cpu_threads = 0;
  Client keeps_default(config);
  EXPECT_EQ(keeps_default.cpu_threads(), 0);
  EXPECT_EQ(omp_get_max_threads(), 3);
  // Puts OpenMP back to a single thread so later tests are not affected by the count set here.
  omp_set_num_threads(1);
}

TEST(ClientConstructionTest, LoggerlessCoreKeepsTheProcessLoggerAndLogsThroughIt) {
  // The process logger is set to CRITICAL before a client is built without a logger. The level
  // must survive construction, and the global logger must then point at this same process
  // instance.
  ombrix::Logger::instance().configure(ombrix::LogLevel::CRITICAL, false, "");
  auto config = NewConfig(BackendKind::kMemory, "quiet", RandomKey(), 1, 0);
  Client client(config);
  EXPECT_EQ(ombrix::Logger::instance().level(), ombrix::LogLevel::CRITICAL);
  ombrix::Logger::instance().configure(ombrix::LogLevel::ERROR, false, "");
  EXPECT_EQ(ombrix_encrypted_index::internal::encrypted_index::GlobalContext::s_logger.load(),
            &ombrix::Logger::instance());
}

TEST(ClientConstructionTest, PostgresPasswordIsMaskedInTheLog) {
  // Skips unless a PostgreSQL test server is available.
  OMBRIX_REQUIRE_BACKEND(BackendKind::kPostgres);
  CapturedLog log;
  auto config = NewConfig(BackendKind::kPostgres, FreshIndexName("masked"), RandomKey(), 1, 0);
  // The test server trusts loopback connections, so the password is never asked for.
  for (auto* location : {&config.index_location, &config.data_location, &config.config_location,
                         &config.items_location}) {
    // Appends the password to all four connection strings, so any of them reaching the log would
    // expose it.
    location->connection_string = *location->connection_string + " password=hunter2-secret";
  }
  {
    Client client(config, log.logger());
    // Deleting with true removes every stored trace, so the fresh name leaves nothing behind on
    // the server.
    client.DeleteIndex(true);
  }
  EXPECT_NE(log.Text().find("Creating new index with db: "), std::string::npos);
  EXPECT_EQ(log.Text().find("hunter2-secret"), std::string::npos);
}

TEST(ClientConstructionTest, NamesTheConfigStoreCannotHoldAreRefusedBeforeAnyStoreIsOpened) {
  // No server listens there: a store opened before the check would fail with its connection error.
  const ombrix::DBConfig unreachable(ombrix::Location::POSTGRES, "ombrix_unreachable",
                                     "host=127.0.0.1 port=1 connect_timeout=2");
  // Three names: one with an embedded NUL, one of 252 bytes, and one ending in a byte that is not
  // valid UTF-8.
  for (const std::string& name : {std::string("a\0b", 3), std::string(252, 'n'), std::string("caf\xE9")}) {
    auto config = NewConfig(BackendKind::kMemory, "unused", RandomKey(), 1, 0);
    config.index_name = name;
    for (auto* location : {&config.index_location, &config.data_location, &config.config_location,
                           &config.items_location}) {
      *location = unreachable;
    }
    // Both creating and opening must throw invalid_argument. Because every location points at port
    // 1, a connection attempt made before the name check would surface a different error.
    EXPECT_THROW(Client created(config), std::invalid_argument) << name.size() << " bytes";
    auto existing = ExistingConfig(config);
    EXPECT_THROW(Client opened(existing), std::invalid_argument) << name.size() << " bytes";
  }
}

TEST(ClientConstructionTest, OpeningThroughAMemoryConfigStoreFailsWhenParametersAreRead) {
  auto config = NewConfig(BackendKind::kMemory, "memory", RandomKey(), 1, 0);
  auto existing = ExistingConfig(config);
  // Opening an existing index reads its parameters from the config store, and the memory keystore
  // cannot load config items.
  EXPECT_EQ(FailureText([&] { Client client(existing); }),
            "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
}

TEST(ClientMapUpdateTest, UnopenableStoredMapIsNamedDamagedWithoutRetrying) {
  OMBRIX_REQUIRE_BACKEND(BackendKind::kRedis);
  CapturedLog log;
  auto config = NewConfig(BackendKind::kRedis, FreshIndexName("unreadable"), RandomKey(), 2, 0);
  Client client(config, log.logger());
  // A map sealed under another key: it will never open, whoever else writes.
  const std::vector<uint8_t> unopenable(36, 7);
  ASSERT_TRUE(OpenStoreOf(config, BackingStoreType::INDEX)
                  ->PushMap(COUNTER_MAP_KEY, unopenable, COUNTER_MAP_VERSION_KEY, 0));
  std::vector<uint32_t> tokens = {1};
  EXPECT_THROW(client.UpdateMap(tokens), ombrix_encrypted_index::DamagedStoredValueError);
  // A second call fails with the same text, and no retry warning or retry log appears: damage is
  // reported without retrying.
  EXPECT_EQ(FailureText([&] { client.UpdateMap(tokens); }),
            "The stored counter map of this index does not open under the index key: it was damaged outside "
            "this library.");
  EXPECT_FALSE(log.Has("WARNING", "Map update failed"));
  EXPECT_FALSE(log.Has("INFO", "Updating Map. Num retries: 1"));
  client.DeleteIndex(true);
}

// --- Suites on every backend ---

class ClientStoredStateTest : public ClientBackendTest {};

TEST_P(ClientStoredStateTest, IndexConfigurationItemIsSealedAndReadBack) {
  auto config = Config(1, 0);
  Client client(config);
  const std::vector<uint8_t> ovs = {'o', 'v', 's', 1, 2, 3};
  client.StoreIndexConfig(ovs);
  // An empty value under key "x" is refused by the column-count check.
  EXPECT_EQ(FailureText([&] { client.StoreConfig("x", {}); }),
            "Data size must be a multiple of the number of columns");
  // The memory backend cannot load config items, so it stops after checking that LoadIndexConfig
  // throws runtime_error.
  if (!OnServer()) {
    EXPECT_THROW(client.LoadIndexConfig(), std::runtime_error);
    return;
  }
  EXPECT_EQ(client.LoadIndexConfig(), ovs);
  auto config_store = OpenStoreOf(config, BackingStoreType::CONFIG);
  const auto first = config_store->LoadConfigItem(config.index_name + ".ovs");
  client.StoreIndexConfig(ovs);
  const auto second = config_store->LoadConfigItem(config.index_name + ".ovs");
  // The index's store id and the tag that name the value, nonce and GCM tag.
  EXPECT_EQ(first.size(), ovs.size() + 8 + 3 + 28);
  EXPECT_NE(first, second);  // a fresh nonce every time
}

TEST_P(ClientStoredStateTest, AnEmptiedConfigurationItemIsReportedAsDamage) {
  if (!OnServer()) GTEST_SKIP() << "the memory store keeps no configuration items";
  for (const std::string suffix : {".oei", ".ovs"}) {
    auto config = Config(1, 0);
    { Client created(config); created.StoreIndexConfig({'o', 'v', 's'}); }
    OpenStoreOf(config, BackingStoreType::CONFIG)->PushConfigItem(config.index_name + suffix, {});
    auto existing = ExistingConfig(config);
    EXPECT_EQ(FailureText([&] { Client opened(existing); opened.LoadIndexConfig(); }),
              "The index's stored data is damaged: a stored configuration item of the index is empty")
        << suffix;
  }
}

TEST_P(ClientStoredStateTest, UpdateMapCountsPositionsAndStoresTheMap) {
  CapturedLog log;
  auto config = Config(2, 0);
  Client client(config, log.logger());
  // A fresh index has no stored map, so LoadMap warns and starts an empty one.
  client.LoadMap();
  EXPECT_TRUE(log.Has("WARNING", "No map data found in the backing store. Creating a new map."));

  std::vector<uint32_t> tokens = {0, 0, 1};
  // UpdateMap returns each token's position in its cluster: tokens {0, 0, 1} get 0 and 1 in
  // cluster 0 and 0 in cluster 1, leaving counts {2, 1}.
  EXPECT_EQ(client.UpdateMap(tokens), Counts({0, 1, 0}));
  EXPECT_EQ(client.get_counter_map(), Counts({2, 1}));
  EXPECT_TRUE(log.Has("INFO", "Map update succeeded."));
  std::vector<uint32_t> more = {1};
  // Cluster 1 already holds 1 item, so the next token there gets position 1; the map becomes {2,
  // 2}, 4 items in all, at stored version 2.
  EXPECT_EQ(client.UpdateMap(more), Counts({1}));
  EXPECT_EQ(client.num_vectors(), 4u);
  EXPECT_EQ(client.get_counter_map(), Counts({2, 2}));
  EXPECT_TRUE(log.Has("INFO", "Current counter_map version: 2"));
}

TEST_P(ClientStoredStateTest, StoreMapIsACompareAndSetThatNeverAdvancesTheHeldVersion) {
  auto config = Config(3, 0);
  Client client(config);
  client.LoadMap();
  // StoreMap compares against the held version but does not advance it, so an immediate second
  // store fails until LoadMap refreshes the held version.
  EXPECT_TRUE(client.StoreMap());
  EXPECT_FALSE(client.StoreMap());
  client.LoadMap();
  EXPECT_TRUE(client.StoreMap());
}

TEST_P(ClientStoredStateTest, ClusterIdsOutsideTheVocabularyAreRefusedBeforeCounting) {
  auto config = Config(2, 0);
  Client client(config);
  std::vector<uint32_t> tokens = {0, 2};
  // Cluster 2 is outside a 2-cluster vocabulary; the whole call is refused before any count, so
  // num_vectors stays 0.
  EXPECT_EQ(FailureText([&] { client.UpdateMap(tokens); }),
            "Centroid id 2 is out of range for a vocabulary of 2 clusters");
  EXPECT_EQ(client.num_vectors(), 0u);
  std::vector<uint32_t> probed = {5};
  // Probing outside the vocabulary throws out_of_range.
  EXPECT_THROW(client.RetrieveNeighbors(probed), std::out_of_range);
}

TEST_P(ClientStoredStateTest, MapShorterThanTheVocabularyGrowsWithZeros) {
  auto config = Config(2, 0);
  Client client(config);
  std::vector<uint32_t> first = {1};
  client.UpdateMap(first);  // stored [0, 1]
  // The stored map has 2 entries, not 4, so the resize starts an empty 4-entry map (see the next
  // test); the stored [0, 1] is not overwritten.
  client.ResizeVocabulary(4);
  EXPECT_EQ(client.get_counter_map(), Counts({0, 0, 0, 0}));
  std::vector<uint32_t> second = {3, 1};
  // The update reads the stored [0, 1] and pads it with zeros to 4 entries. Token 3 then gets
  // position 0 and token 1 gets position 1, giving {0, 2, 0, 1}.
  EXPECT_EQ(client.UpdateMap(second), Counts({0, 1}));
  EXPECT_EQ(client.get_counter_map(), Counts({0, 2, 0, 1}));
  std::vector<uint32_t> probed = {3, 2};
  EXPECT_NO_THROW(client.RetrieveNeighbors(probed));
}

TEST_P(ClientStoredStateTest, ResizeKeepsAStoredMapOfTheNewSizeAndZeroesAnyOther) {
  CapturedLog log;
  auto config = Config(2, 0);
  Client client(config, log.logger());
  std::vector<uint32_t> tokens = {0, 1, 1};
  client.UpdateMap(tokens);

  // A stored map that already has the new size is loaded as it is.
  client.ResizeVocabulary(2);
  EXPECT_TRUE(log.Has("INFO", "Loaded existing counter map with correct size (2)"));
  EXPECT_EQ(client.get_counter_map(), Counts({1, 2}));
  // With a size mismatch the held map is zeroed and salts/seeds regenerate; the stored {1, 2} is
  // left untouched, as the LoadMap below shows.
  client.ResizeVocabulary(3);
  EXPECT_TRUE(log.Has("INFO", "Counter map size mismatch (has 2, needs 3), creating new empty counter map"));
  EXPECT_TRUE(log.Has("INFO", "Vocabulary resized and salts/seeds regenerated"));
  EXPECT_EQ(client.get_counter_map(), Counts({0, 0, 0}));
  client.LoadMap();
  EXPECT_EQ(client.get_counter_map(), Counts({1, 2}));
}

TEST_P(ClientStoredStateTest, DeleteIndexKeepingConfigurationEmptiesTokensAndRecordsOnly) {
  auto config = Config(2, 4);
  auto items = MakeItems("del", 6, 2, 4);
  {
    Client client(config);
    client.StoreIndexConfig({'c', 'f', 'g'});
    auto batch = MakeBatch(items, 4, true, true);
    client.AddItems(batch);
    // Deleting without the configuration resets the held map to zeros; a second call on the
    // emptied index must also succeed.
    client.DeleteIndex(false);
    EXPECT_EQ(client.get_counter_map(), Counts({0, 0}));
    client.DeleteIndex(false);  // nothing left to delete
    std::vector<uint32_t> probed = {0, 1};
    EXPECT_TRUE(client.RetrieveNeighbors(probed).item_ids.empty());
    EXPECT_EQ(client.RetrieveItems({items[0].id}, {}).size(), 0u);
  }
  if (!OnServer()) return;
  // No token and no map is left, only the identity and the removal epoch that the emptying raised.
  auto kept = OpenStoreOf(config, BackingStoreType::INDEX)->GetAllKeys();
  std::sort(kept.begin(), kept.end());
  // Only the removal epoch and the index identity remain in the index store.
  EXPECT_EQ(kept, (std::vector<uint64_t>{REMOVAL_EPOCH_KEY, INDEX_IDENTITY_KEY}));
  EXPECT_EQ(OpenStoreOf(config, BackingStoreType::DATA)->GetTotalSize(), 0u);
  // The items store still holds one entry for each of the 6 items; this deletion empties only the
  // token and data stores.
  EXPECT_EQ(OpenStoreOf(config, BackingStoreType::ITEMS)->GetTotalSize(), items.size());
  auto existing = ExistingConfig(config);
  Client reopened(existing);
  // Reopening finds the parameters and the sealed index configuration unchanged.
  EXPECT_EQ(reopened.vocab_size(), 2);
  EXPECT_EQ(reopened.payload_size(), 4u);
  EXPECT_EQ(reopened.index_value_size(), 8u);
  EXPECT_EQ(reopened.LoadIndexConfig(), (std::vector<uint8_t>{'c', 'f', 'g'}));
}

TEST_P(ClientStoredStateTest, DeleteIndexRemovesEverythingAndLeavesNoMapBehind) {
  auto config = Config(2, 4);
  {
    Client client(config);
    client.StoreIndexConfig({1});
    auto batch = MakeBatch(MakeItems("gone", 4, 2, 4), 4, true, true);
    client.AddItems(batch);
    EXPECT_NO_THROW(client.DeleteIndex(true));
  }
  if (!OnServer()) return;
  // Deleting with true empties the index, data and items stores and removes both configuration
  // items, so opening the name again throws runtime_error.
  for (auto role : {BackingStoreType::INDEX, BackingStoreType::DATA, BackingStoreType::ITEMS}) {
    EXPECT_EQ(OpenStoreOf(config, role)->GetTotalSize(), 0u) << static_cast<int>(role);
  }
  auto config_store = OpenStoreOf(config, BackingStoreType::CONFIG);
  EXPECT_FALSE(config_store->ConfigItemExists(config.index_name + ".oei"));
  EXPECT_FALSE(config_store->ConfigItemExists(config.index_name + ".ovs"));
  auto existing = ExistingConfig(config);
  EXPECT_THROW(Client reopened(existing), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Backends, ClientStoredStateTest,
                         testing::Values(BackendKind::kMemory, BackendKind::kPostgres,
                                         BackendKind::kRedis),
                         BackendParamName);

// --- Suites that need a store outliving the core ---

class ClientServerTest : public ClientBackendTest {};

// Server backends only: a store has to outlive the client that wrote to it.
TEST_P(ClientServerTest, ReopenedIndexHasTheSameParametersAndCounterMap) {
  auto config = Config(3, 8);
  config.tree_depth = 24;
  {
    Client client(config);
    auto batch = MakeBatch(MakeItems("re", 7, 3, 8), 8, false, false);
    client.AddItems(batch);
  }
  auto existing = ExistingConfig(config);
  Client reopened(existing);
  EXPECT_EQ(reopened.tree_depth(), 24);
  EXPECT_EQ(reopened.vocab_size(), 3);
  EXPECT_EQ(reopened.payload_size(), 8u);
  // The reopened client reads back the tree depth, the parameters and the counts that the first
  // client stored.
  EXPECT_EQ(reopened.get_counter_map(), Counts({3, 2, 2}));
  EXPECT_EQ(reopened.num_vectors(), 7u);
}

TEST_P(ClientServerTest, WrongKeyFailsWhenTheParametersAreOpened) {
  auto config = Config(1, 0);
  { Client client(config); }
  auto existing = ExistingConfig(config);
  // Flipping one bit of the key is enough; the failure also reports that nothing stored was
  // changed.
  existing.index_key[0] ^= 1;
  EXPECT_EQ(FailureText([&] { Client reopened(existing); }),
            "The index key does not open this index (or the index's stored parameters are "
            "damaged); nothing stored was changed");
}

TEST_P(ClientServerTest, ExistingNameIsRefusedWhateverTheIndexLocation) {
  CapturedLog log;
  auto config = Config(4, 0);
  { Client client(config); }
  auto again = config;
  // A different vocabulary and then a memory index location make no difference: the name alone
  // decides the refusal, and the stored vocabulary stays 4.
  again.vocab_size = 9;
  const std::string message = "Index name " + config.index_name + " already exists";
  EXPECT_EQ(FailureText([&] { Client duplicate(again, log.logger()); }), message);
  EXPECT_TRUE(log.Has("ERROR", message));
  again.index_location = ombrix::DBConfig(ombrix::Location::MEMORY);
  EXPECT_EQ(FailureText([&] { Client duplicate(again); }), message);

  auto existing = ExistingConfig(config);
  EXPECT_EQ(Client(existing).vocab_size(), 4);  // the stored parameters are untouched
}

// The name key of "<name><suffix>" would be a subkey of <name> under the same index key, and its
// first bytes name stores in the backend: new indexes may not take such a name, nor a name whose
// subkey is the name key of an index the config store already holds.
TEST_P(ClientServerTest, NamesWhoseKeysAreAnotherNamesSubkeysAreRefused) {
  // For each suffix: creating "<name><suffix>" is refused before anything is stored. A config item
  // planted by hand under that extended name blocks creating the base name, and deleting it clears
  // the way again.
  for (std::string_view suffix : ombrix_encrypted_index::kSubkeySuffixes) {
    auto config = Config(1, 0);
    auto extended = config;
    extended.index_name += suffix;
    EXPECT_EQ(FailureText([&] { Client refused(extended); }),
              "Index name cannot end in '" + std::string(suffix) +
                  "': the index key derives the keys of other indexes from such names")
        << suffix;
    auto stored_under_extended = OpenStoreOf(extended, BackingStoreType::CONFIG);
    EXPECT_FALSE(stored_under_extended->ConfigItemExists(extended.index_name + ".oei"));

    stored_under_extended->PushConfigItem(extended.index_name + ".oei", {1});
    EXPECT_EQ(FailureText([&] { Client refused(config); }),
              "Index name " + config.index_name + " cannot be created beside the index " + extended.index_name +
                  ": the index key would derive a key of the new index from that index's name")
        << suffix;
    stored_under_extended->DeleteIndex();
    EXPECT_NO_THROW(Client created(config)) << suffix;
  }
  auto config = Config(1, 0);
  config.index_name += ".data.x";  // ends in no suffix
  EXPECT_NO_THROW(Client created(config));
}

// Every sealed value of an index opens under its key: one put in another's place must be refused
// as damaged, at once, and not read as counts (billions of items to fetch) or parameters.
TEST_P(ClientServerTest, AnotherSealedValueInPlaceOfTheMapOrParametersIsRefusedAsDamaged) {
  auto config = Config(4, 8);  // tree depth 32: any 32-bit count fits a cluster
  {
    Client client(config);
    auto batch = MakeBatch(MakeItems("sub", 8, 4, 8), 8, false, false);
    client.AddItems(batch);
    // Stores a value into every sealed slot of the index (index configuration, pending
    // configuration, and a training record with generation 3), so each of them can be copied into
    // another slot below.
    client.StoreIndexConfig(std::vector<uint8_t>(64, 7));
    client.StorePendingConfig(std::vector<uint8_t>(48, 9));
    TrainingRecord record;
    record.generation = 3;
    ASSERT_TRUE(client.StoreTrainingRecord(record));
  }
  auto config_store = OpenStoreOf(config, BackingStoreType::CONFIG);
  auto index_store = OpenStoreOf(config, BackingStoreType::INDEX);
  const std::string oei = config.index_name + ".oei";
  const std::string ovs = config.index_name + ".ovs";
  const auto params = config_store->LoadConfigItem(oei);
  const auto index_config = config_store->LoadConfigItem(ovs);
  auto existing = ExistingConfig(config);
  Client loaded(existing);

  const std::string damaged = ": it was damaged outside this library.";
  const std::string map_damaged = "The stored counter map of this index holds ";
  struct Case {
    const char* what;
    std::vector<uint8_t> sealed;
  };
  const Case in_place_of_the_map[] = {
      {"parameters", params},
      {"index configuration", index_config},
      {"pending configuration", index_store->GetItem(ombrix_encrypted_index::PENDING_CONFIG_KEY)},
      {"training record", index_store->GetItem(ombrix_encrypted_index::TRAINING_RECORD_KEY)},
  };
  for (const Case& c : in_place_of_the_map) {
    const auto start = std::chrono::steady_clock::now();
    // Pushed at the stored map's current version, so the compare-and-set accepts the foreign
    // sealed value as the new map.
    const uint64_t version = StoredMap(config).second;
    ASSERT_TRUE(index_store->PushMap(COUNTER_MAP_KEY, c.sealed, COUNTER_MAP_VERSION_KEY, version)) << c.what;
    // Reopening and every map read of the already loaded client must report damage rather than
    // read counts. The 5-second bound is what catches a value that was read as counts and made the
    // client fetch items.
    const std::string opened = FailureText([&] { Client reopened(existing); });
    EXPECT_TRUE(opened.starts_with(map_damaged) && opened.ends_with(damaged)) << c.what << ": " << opened;
    EXPECT_THROW(loaded.num_vectors(), ombrix_encrypted_index::DamagedStoredValueError) << c.what;
    std::vector<uint32_t> probed = {0, 1, 2, 3};
    EXPECT_THROW(loaded.RetrieveNeighbors(probed), ombrix_encrypted_index::DamagedStoredValueError) << c.what;
    std::vector<uint32_t> tokens = {1};
    EXPECT_THROW(loaded.UpdateMap(tokens), ombrix_encrypted_index::DamagedStoredValueError) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
  }

  // The parameters and the index configuration in each other's place.
  config_store->PushConfigItem(oei, index_config);
  EXPECT_EQ(FailureText([&] { Client reopened(existing); }),
            "The stored parameters of this index hold another of its stored values" + damaged);
  config_store->PushConfigItem(oei, params);
  config_store->PushConfigItem(ovs, params);
  EXPECT_EQ(FailureText([&] { loaded.LoadIndexConfig(); }),
            "The stored index configuration of this index holds another of its stored values" + damaged);
}

// Counts a cluster of the index's tree depth cannot hold are damage, however the map was sealed.
TEST_P(ClientServerTest, CountsPastTheTreeDepthAreRefusedAsDamaged) {
  auto config = Config(2, 0);
  // Tree depth 4 gives the 16-item cluster capacity that the failure message below names.
  config.tree_depth = 4;
  { Client client(config); }
  auto index_store = OpenStoreOf(config, BackingStoreType::INDEX);
  auto existing = ExistingConfig(config);
  struct Case {
    std::vector<uint8_t> plain;
    std::string failure;  // "" = opens
  };
  // 4-byte counts: the first byte being 16 or 17 yields a count of 16 or 17 in cluster 0, with 3
  // in cluster 1. A count of 17 goes past capacity, and 9 bytes are not a whole number of counts.
  const Case cases[] = {
      {{16, 0, 0, 0, 3, 0, 0, 0}, ""},
      {{17, 0, 0, 0, 3, 0, 0, 0},
       "The stored counter map of this index counts 17 items in cluster 0, more than the 16 of tree depth 4"},
      {{1, 0, 0, 0, 0, 0, 0, 0, 0}, "The stored counter map of this index holds 9 bytes, not whole 4-byte counts"},
  };
  for (const Case& c : cases) {
    const ombrix::Array2D<uint8_t> row(std::vector<uint8_t>(c.plain), c.plain.size());
    // Sealed properly under the index key, so only the counts themselves can make opening fail.
    const auto sealed = ombrix_encrypted_index::internal::cryptography::EncryptBatch(row, config.index_key).data;
    ASSERT_TRUE(index_store->PushMap(COUNTER_MAP_KEY, sealed, COUNTER_MAP_VERSION_KEY, StoredMap(config).second));
    const std::string failure = FailureText([&] { Client reopened(existing); });
    // An empty failure text means the reopen succeeded, as the case at exactly 16 must.
    EXPECT_EQ(failure, c.failure.empty() ? "" : c.failure + ": it was damaged outside this library.");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientServerTest,
                         testing::Values(BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

}  // namespace
}  // namespace ombrix_test
