// How the core behaves when its backends fail or are given bad shapes: clients outliving a server
// restart, reads of a stopped server, tree depths the token scheme cannot address, connection
// strings whose passwords must never be shown, and a caller's logger that is gone.
#include <flatbuffers/flatbuffers.h>
#include <gmock/gmock.h>

#include <memory>
#include <set>

#include "backing_store/keystore.h"
#include "backing_store/postgres_test_support.h"
#include "backing_store/redis_connection.h"
#include "crypto/aes_gcm.h"
#include "encrypted_index/client_fixture.h"
#include "encrypted_index/private_server_fixture.h"
#include "index_params_generated.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::Client;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every entry of the given clusters, by id.
std::set<std::string> RetrievedIds(Client& client, std::vector<uint32_t> clusters) {
  const auto result = client.RetrieveNeighbors(clusters);
  return {result.item_ids.begin(), result.item_ids.end()};
}

std::set<std::string> Ids(const std::vector<TestItem>& items) {
  std::set<std::string> ids;
  for (const TestItem& item : items) ids.insert(item.id);
  return ids;
}

// --- A server restarted or stopped under long-lived clients ---

class ClientRestartTest : public testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_BACKEND(GetParam());
    server_ = std::make_unique<PrivateServer>(GetParam());
    ASSERT_TRUE(server_->Running()) << "the private server did not start";
  }

  std::unique_ptr<PrivateServer> server_;
};

// A restart closes every connection: the clients reconnect once, transparently, and go on; the
// reader finds what the writer stored before and after the restart.
TEST_P(ClientRestartTest, LongLivedClientsReconnectAfterARestart) {
  auto config = NewConfigOn(*server_, GetParam(), 2, 4);
  const auto before = MakeItems("before", 20, 2, 4);
  const auto after = MakeItems("after", 20, 2, 4);
  CapturedLog log;
  Client writer(config, log.logger());
  auto first = MakeBatch(before, 4, true, false);
  writer.AddItems(first);
  auto existing = ExistingConfig(config);
  Client reader(existing, log.logger());
  ASSERT_EQ(reader.num_vectors(), 20u);

  server_->Restart();
  auto second = MakeBatch(after, 4, true, false);
  writer.AddItems(second);
  EXPECT_THAT(log.Text(), Not(HasSubstr("Map update failed")));  // no retry was needed
  EXPECT_EQ(reader.num_vectors(), 40u);
  std::set<std::string> expected = Ids(before);
  expected.merge(Ids(after));
  EXPECT_EQ(RetrievedIds(reader, {0, 1}), expected);
  EXPECT_THAT(log.Text(), HasSubstr("connection re-established"));
}

// With the server gone for good, reads fail with the backend's reason instead of answering "no
// map" (zero items) or "no entries".
TEST_P(ClientRestartTest, ReadsOfAStoppedServerFailWithTheReason) {
  auto config = NewConfigOn(*server_, GetParam(), 2, 4);
  Client client(config);
  auto batch = MakeBatch(MakeItems("kept", 10, 2, 4), 4, true, false);
  client.AddItems(batch);
  server_->Stop();
  // A socket the server closed reads as refused, closed or reset, depending on when it is used.
  const auto names_the_lost_server = testing::AnyOf(HasSubstr("refused"), HasSubstr("closed"),
                                                    HasSubstr("reset"), HasSubstr("connection"));

  std::vector<uint32_t> cluster = {0};
  for (const std::string& failure :
       {FailureText([&] { client.num_vectors(); }),
        FailureText([&] { client.RetrieveNeighbors(cluster); }),
        FailureText([&] { client.RetrieveItems({"kept-1"}, {}); })}) {
    EXPECT_THAT(failure, Not(testing::IsEmpty()));
    EXPECT_THAT(failure, names_the_lost_server);
  }
  // An upsert, which reads the records it may replace before it counts anything, reports why.
  auto late = MakeBatch(MakeItems("late", 2, 2, 4), 4, true, false);
  const std::string upsert_failure = FailureText([&] { client.AddItems(late); });
  EXPECT_THAT(upsert_failure, names_the_lost_server);
  // A map update retries, then reports why the last attempt failed.
  std::vector<uint32_t> tokens = {0};
  const std::string update_failure = FailureText([&] { client.UpdateMap(tokens); });
  EXPECT_THAT(update_failure, StartsWith("Failed to update map in 100 retries. Last failure: "));
  EXPECT_THAT(update_failure, names_the_lost_server);
  server_->Start();
  EXPECT_EQ(client.num_vectors(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientRestartTest,
                         testing::Values(BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

// --- Map-update locks ---

// Indexes sharing one PostgreSQL database never wait on one another's map updates, nor on an
// outside session holding an advisory lock of its own (42 once serialised every index).
TEST(ClientMapLockTest, IndexesOfOneDatabaseNeverWaitOnOneAnother) {
  OMBRIX_REQUIRE_BACKEND(BackendKind::kPostgres);
  auto busy = NewConfig(BackendKind::kPostgres, FreshIndexName("busy"), RandomKey(), 2, 0);
  auto idle = NewConfig(BackendKind::kPostgres, FreshIndexName("idle"), RandomKey(), 2, 0);
  Client busy_client(busy);
  CapturedLog log;
  Client idle_client(idle, log.logger());
  const uint64_t busy_store = ombrix_encrypted_index::internal::backing_store::PostgresStoreId(
      HashedIndexName(busy.index_key, busy.index_name), BackingStoreType::INDEX);

  PgSession holder(*busy.index_location.connection_string);
  holder.Run("BEGIN; SELECT pg_advisory_xact_lock(42); SELECT pg_advisory_xact_lock(" +
             std::to_string(busy_store) + ");");
  auto batch = MakeBatch(MakeItems("idle", 8, 2, 0), 0, true, false);
  idle_client.AddItems(batch);
  EXPECT_THAT(log.Text(), Not(HasSubstr("Map update failed")));
  EXPECT_EQ(idle_client.num_vectors(), 8u);
  holder.Run("ROLLBACK;");

  auto busy_batch = MakeBatch(MakeItems("busy", 4, 2, 0), 0, true, false);
  busy_client.AddItems(busy_batch);
  EXPECT_EQ(busy_client.num_vectors(), 4u);
  busy_client.DeleteIndex(true);
  idle_client.DeleteIndex(true);
}

// --- Tree depth ---

class ClientTreeDepthTest : public ClientBackendTest {};

TEST_P(ClientTreeDepthTest, DepthOutsideOneToThirtyTwoIsRefusedBeforeAnythingIsStored) {
  for (int32_t depth : {-1, 0, 33, 64}) {
    auto config = Config(2, 0);
    config.tree_depth = depth;
    EXPECT_EQ(FailureText([&] { Client client(config); }),
              "Tree depth must be between 1 and 32, got " + std::to_string(depth));
    if (OnServer()) {
      EXPECT_FALSE(OpenStoreOf(config, BackingStoreType::CONFIG)
                       ->ConfigItemExists(config.index_name + ".oei"));
    }
  }
  for (int32_t depth : {1, 32}) {
    auto config = Config(2, 0);
    config.tree_depth = depth;
    EXPECT_NO_THROW(Client client(config));
  }
}

// A cluster of a depth-d tree has 2^d token positions: a batch that would need more is refused
// before the map, a token or a record is stored, while the batch that fits goes in whole.
TEST_P(ClientTreeDepthTest, IngestPastTheClusterCapacityIsRefusedWhole) {
  auto config = Config(2, 4);
  config.tree_depth = 2;
  Client client(config);
  const auto too_many = MakeItems("over", 5, 1, 4);  // all in cluster 0
  auto refused = MakeBatch(too_many, 4, true, true);
  EXPECT_EQ(FailureText([&] { client.AddItems(refused); }),
            "Cluster 0 would hold 5 items, more than the 4 that tree depth 2 allows");
  EXPECT_EQ(client.num_vectors(), 0u);
  EXPECT_TRUE(client.RetrieveItems({"over-0"}, {}).empty());

  const auto fitting = MakeItems("fits", 4, 1, 4);
  auto accepted = MakeBatch(fitting, 4, true, true);
  client.AddItems(accepted);
  auto one_more = MakeBatch(MakeItems("late", 1, 1, 4), 4, true, true);
  EXPECT_THROW(client.AddItems(one_more), std::length_error);
  EXPECT_EQ(client.num_vectors(), 4u);
  EXPECT_EQ(RetrievedIds(client, {0}), Ids(fitting));
}

// Parameters stored with an unusable depth (by an older writer, or tampered) are refused when the
// index is opened, instead of hanging or losing items later.
TEST_P(ClientTreeDepthTest, StoredDepthOutsideTheRangeIsRefusedOnOpen) {
  if (!OnServer()) GTEST_SKIP() << "a memory config store keeps no parameters";
  auto config = Config(2, 0);
  {
    Client client(config);
    flatbuffers::FlatBufferBuilder builder;
    const auto version = builder.CreateString("");
    ombrix_encrypted_index::schema::IndexParamsBuilder params(builder);
    params.add_tree_depth(static_cast<uint64_t>(-1));
    params.add_vocab_size(2);
    params.add_index_value_size(8);
    params.add_version(version);
    builder.Finish(params.Finish());
    client.StoreConfig(config.index_name + ".oei",
                       {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()});
  }
  auto existing = ExistingConfig(config);
  EXPECT_EQ(FailureText([&] { Client reopened(existing); }),
            "Could not deserialize index config: tree depth 18446744073709551615 is outside 1..32");
}

INSTANTIATE_TEST_SUITE_P(Backends, ClientTreeDepthTest,
                         testing::Values(BackendKind::kMemory, BackendKind::kPostgres,
                                         BackendKind::kRedis),
                         BackendParamName);

// --- Passwords in connection strings ---

// Whatever shape the connection string has, its password reaches neither the log nor an
// exception text.
TEST(ClientPasswordTest, NoPasswordReachesTheLogOrAnException) {
  OMBRIX_REQUIRE_BACKEND(BackendKind::kPostgres);
  OMBRIX_REQUIRE_BACKEND(BackendKind::kRedis);
  const std::string postgres = *BackendConnection(BackendKind::kPostgres);
  const auto port_of = [&](const std::string& key_value) {
    const size_t at = key_value.find("port=") + 5;
    return key_value.substr(at, key_value.find(' ', at) - at);
  };
  const std::string address = "127.0.0.1:" + port_of(postgres);
  const std::string redis = *BackendConnection(BackendKind::kRedis);  // ends in ",db:0"
  const std::string redis_port =
      ombrix_encrypted_index::internal::backing_store::ParseConnectionString(redis).at("port");
  struct Case {
    BackendKind kind;
    std::string connection_string;
    bool opens;
  };
  // The test server trusts loopback connections, so the password is never checked.
  const std::vector<Case> cases = {
      {BackendKind::kPostgres, postgres + " password=hunter2-pw", true},
      {BackendKind::kPostgres, postgres + " password='hunter2 pw/@%'", true},
      {BackendKind::kPostgres, "postgresql://postgres:hunter2%2Fpw@" + address + "/postgres", true},
      {BackendKind::kPostgres, "postgresql://postgres:hunter2/pw@" + address + "/postgres", false},
      {BackendKind::kPostgres, "postgresql://postgres:hunter2@pw@" + address + "/postgres", false},
      {BackendKind::kPostgres, "postgresql://postgres:5432/hunter2@" + address + "/postgres", false},
      {BackendKind::kPostgres, "postgresql://postgres:hunter2%pw@" + address + "/postgres", false},
      {BackendKind::kPostgres, postgres + " password=hunter2 pw", false},
      // A password typed into the user, port or connect_timeout field, or into options.
      {BackendKind::kPostgres, postgres + " user=postgres;password=hunter2", false},
      {BackendKind::kPostgres, "host=127.0.0.1 port=" + port_of(postgres) + "password=hunter2", false},
      {BackendKind::kPostgres, postgres + " connect_timeout=5;password=hunter2", false},
      {BackendKind::kPostgres, postgres + " options='-c password=hunter2'", false},
      // The test server has no password: it refuses one.
      {BackendKind::kRedis, redis + ",password:hunter2-pw", false},
      {BackendKind::kRedis, "password:hunter2:pw," + redis, false},
      {BackendKind::kRedis, redis + ",password:hunter2,pw", false},
      // A password typed without its separator, or into another field.
      {BackendKind::kRedis, redis + "password:hunter2", false},
      {BackendKind::kRedis, redis + ";password=hunter2", false},
      {BackendKind::kRedis, redis + " password:hunter2", false},
      {BackendKind::kRedis, "db:0,host:127.0.0.1,port:" + redis_port + "password:hunter2", false},
      {BackendKind::kRedis, "db:0,port:" + redis_port + ",host:127.0.0.1;password=hunter2", false},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    auto config = NewConfig(c.kind, FreshIndexName("secret"), RandomKey(), 1, 0);
    for (auto* location : {&config.index_location, &config.data_location, &config.config_location,
                           &config.items_location}) {
      location->connection_string = c.connection_string;
    }
    const std::string failure = FailureText([&] {
      Client client(config, log.logger());
      client.DeleteIndex(true);
    });
    EXPECT_EQ(failure.empty(), c.opens) << c.connection_string << ": " << failure;
    EXPECT_THAT(failure, Not(HasSubstr("hunter2"))) << c.connection_string;
    EXPECT_THAT(log.Text(), Not(HasSubstr("hunter2"))) << c.connection_string;
    EXPECT_THAT(log.Text(), HasSubstr("with db: ")) << c.connection_string;
  }
}

// --- The caller's logger ---

// The core's failure messages go to the logger of the client that is alive, never to one whose
// client (and then the logger itself) is gone. Run under AddressSanitizer, a write to the freed
// logger stops the test.
TEST(ClientLoggerTest, NoFailureMessageReachesALoggerWhoseClientIsGone) {
  using ombrix_encrypted_index::internal::encrypted_index::GlobalContext;
  const auto fail_in_crypto = [] {
    const ombrix::Array2D<uint8_t> garbage(std::vector<uint8_t>(40, 1), 40);
    EXPECT_THROW(ombrix_encrypted_index::internal::cryptography::DecryptBatch(garbage, {}),
                 std::runtime_error);
  };
  auto outer_logger = std::make_unique<ombrix::Logger>();
  auto inner_logger = std::make_unique<ombrix::Logger>();
  auto outer_config = NewConfig(BackendKind::kMemory, "outer", RandomKey(), 1, 0);
  auto inner_config = NewConfig(BackendKind::kMemory, "inner", RandomKey(), 1, 0);
  auto outer = std::make_unique<Client>(outer_config, *outer_logger);
  {
    Client inner(inner_config, *inner_logger);
    EXPECT_EQ(GlobalContext::s_logger.load(), inner_logger.get());
  }
  EXPECT_EQ(GlobalContext::s_logger.load(), outer_logger.get());
  inner_logger.reset();
  fail_in_crypto();

  outer.reset();
  EXPECT_EQ(GlobalContext::s_logger.load(), nullptr);
  outer_logger.reset();
  fail_in_crypto();

  // A construction that fails leaves nothing behind either.
  auto failing_logger = std::make_unique<ombrix::Logger>();
  auto failing_config = NewConfig(BackendKind::kMemory, "failing", RandomKey(), 1, 0);
  failing_config.tree_depth = 0;
  EXPECT_THROW(Client failing(failing_config, *failing_logger), std::invalid_argument);
  EXPECT_EQ(GlobalContext::s_logger.load(), nullptr);
}

}  // namespace
}  // namespace ombrix_test
