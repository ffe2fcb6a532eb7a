// What the Redis keystore stores, checked from outside with a raw client, and its Redis-only
// behaviour: the map script's edges and races, error replies, odd stored widths, config items.
// Behaviour shared with the other backends is in the keystore contract suite.
#include "backing_store/redis_keystore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backing_store/redis_index_listing.h"
#include "backing_store/redis_layout.h"
#include "redis_test_support.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// All 64 bits are set (18446744073709551615 in decimal). It serves as the map's field and, in
// MapScriptEdges, also as the largest version value.
constexpr uint64_t kMapKey = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kVersionKey = 42;

// Each int becomes one char, so NUL bytes and bytes above 127 can be written exactly.
std::string Raw(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class RedisKeystoreTest : public ::testing::Test {
 protected:
  // Without the environment variable the test is skipped, and raw_ stays null.
  void SetUp() override {
    auto server = ombrix_test::ServerVariable("OMBRIX_TEST_REDIS");
    if (!server) GTEST_SKIP() << "OMBRIX_TEST_REDIS is not set";
    server_ = *server;
    raw_ = std::make_unique<ombrix_test::RawRedis>(server_);
  }

  // raw_ is null when SetUp skipped the test. Otherwise the store and map hashes for hashed_ plus
  // 0 to 3 are removed, along with the config table, so no keys are left behind.
  void TearDown() override {
    if (!raw_) return;
    for (int role = 0; role < 4; ++role) {
      raw_->Run({"DEL", StoreHashKey(hashed_ + role), MapHashKey(hashed_ + role)});
    }
    raw_->Run({"DEL", table_});
  }

  // Every keystore opened here shares the fixture's table, server and hashed_. Only the role and
  // the index name differ.
  std::unique_ptr<RedisKeystore> Open(BackingStoreType role,
                                      const std::string& index_name = "idx") {
    return std::make_unique<RedisKeystore>(
        ombrix::DBConfig(ombrix::Location::REDIS, table_, server_), index_name, hashed_, role);
  }

  // These rebuild the key names the keystore uses, so the raw client can inspect them directly.
  std::string StoreHash(BackingStoreType role = BackingStoreType::INDEX) const {
    return StoreHashKey(StoreId(hashed_, role));
  }
  std::string MapHash(BackingStoreType role = BackingStoreType::INDEX) const {
    return MapHashKey(StoreId(hashed_, role));
  }

  std::string server_;
  std::unique_ptr<ombrix_test::RawRedis> raw_;
  uint64_t hashed_ = ombrix_test::FreshHashedIndexName();
  std::string table_ = ombrix_test::FreshName("ombrix_config");
};

TEST_F(RedisKeystoreTest, LayoutSeenFromOutside) {
  // This must be set before Open, because the keystore takes hashed_ when it is built.
  hashed_ = 0x0102030405060708ull;  // the INDEX store id, whose names are known by heart
  auto store = Open(BackingStoreType::INDEX);
  // The store hash's key is the id's eight bytes, lowest byte first.
  const std::string store_hash = Raw({8, 7, 6, 5, 4, 3, 2, 1});
  const std::string map_hash = "72623859790382856";

  // Item keys are stored as 8-byte fields, lowest byte first: 0x1122334455667788 becomes the field
  // 88 77 66 55 44 33 22 11.
  store->PushItem(0x1122334455667788ull, {1, 2, 3});
  // 16 bytes at 8 columns make two rows, one for key 1 and one for key 2.
  store->BatchPushItems({1, 2}, ombrix::Array2D<uint8_t>(std::vector<uint8_t>(16, 0xAB), 8));
  store->BatchPushVariable({3}, {{9, 9}});
  // Pushing with expected version 0 onto an absent map succeeds, and the stored version becomes 1.
  ASSERT_TRUE(store->PushMap(kMapKey, {'m', 0, 'p'}, kVersionKey, 0));

  EXPECT_EQ(
      raw_->String({"HGET", store_hash, Raw({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11})}),
      Raw({1, 2, 3}));
  EXPECT_THAT(raw_->Strings({"HKEYS", store_hash}),
              UnorderedElementsAre(Raw({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}),
                                   Raw({1, 0, 0, 0, 0, 0, 0, 0}), Raw({2, 0, 0, 0, 0, 0, 0, 0}),
                                   Raw({3, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(raw_->String({"HGET", store_hash, Raw({3, 0, 0, 0, 0, 0, 0, 0})}), Raw({9, 9}));
  // The counter map and its version live apart, under decimal texts.
  std::vector<std::string> map_fields = raw_->Strings({"HGETALL", map_hash});
  // HGETALL returns field and value alternately: the map's decimal key with its bytes (NUL kept),
  // then "42" with version "1".
  EXPECT_THAT(map_fields,
              UnorderedElementsAre("18446744073709551615", Raw({'m', 0, 'p'}), "42", "1"));
  // Four item fields are counted. The map lives in its own hash and adds nothing to this count.
  EXPECT_EQ(store->GetTotalSize(), 4u);

  // A field that is not 8 bytes long was not written by a keystore and is not a key.
  raw_->Run({"HSET", store_hash, "abc", "x"});
  EXPECT_THAT(store->GetAllKeys(), UnorderedElementsAre(0x1122334455667788ull, 1u, 2u, 3u));

  // Config items go into the table's hash under their full names, and values keep their NUL bytes.
  auto config = Open(BackingStoreType::CONFIG);
  config->PushConfigItem("idx.oei", {'p', 0});
  config->PushConfigItem("idx.ovs", {'c'});
  EXPECT_EQ(raw_->String({"HGET", table_, "idx.oei"}), Raw({'p', 0}));
  EXPECT_EQ(raw_->String({"HGET", table_, "idx.ovs"}), "c");
}

TEST_F(RedisKeystoreTest, MapScriptEdges) {
  auto store = Open(BackingStoreType::INDEX);
  {
    ombrix_test::CapturedStorageLog log;
    // Expected version 5 does not match an absent map, which counts as version 0. The script
    // stores nothing and returns 0, so the map hash is never created.
    EXPECT_FALSE(store->PushMap(kMapKey, {1}, kVersionKey, 5));
    EXPECT_TRUE(log.Has("WARNING", "Version check failed, update aborted"));
    EXPECT_TRUE(log.Has("INFO", "Map stored successfully: 0"));
    EXPECT_EQ(raw_->Integer({"EXISTS", MapHash()}), 0);
  }
  {
    ombrix_test::CapturedStorageLog log;
    // An absent map reads back as empty bytes with version 0.
    auto [map, version] = store->GetMap(kMapKey, kVersionKey);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(version, 0u);
  }

  // Only a version: an empty map with that version. The version wraps at 2^64.
  raw_->Run({"HSET", MapHash(), "42", "18446744073709551615"});
  // The map field is missing, so the map is empty, and the version is 18446744073709551615, which
  // is the value of kMapKey.
  EXPECT_THAT(store->GetMap(kMapKey, kVersionKey), Pair(Bytes{}, kMapKey));
  {
    ombrix_test::CapturedStorageLog log;
    // Expecting 2^64-1 matches the stored version, and the new version wraps to 0 instead of
    // failing.
    EXPECT_TRUE(store->PushMap(kMapKey, {7}, kVersionKey, kMapKey));
    EXPECT_TRUE(log.Has("INFO", "Map and version successfully pushed to Redis. New version: 0"));
    EXPECT_TRUE(log.Has("INFO", "Map stored successfully: 1"));
  }
  EXPECT_EQ(raw_->String({"HGET", MapHash(), "42"}), "0");

  // A version PushMap never writes reads as kUnreadableMapVersion; the map still comes back.
  for (const char* unreadable : {"abc", "7 ", "-1", "+7", "", "99999999999999999999999", "07", "00"}) {
    raw_->Run({"HSET", MapHash(), "42", unreadable});
    EXPECT_THAT(store->GetMap(kMapKey, kVersionKey), Pair(Bytes{7}, kUnreadableMapVersion)) << unreadable;
  }
}

TEST_F(RedisKeystoreTest, RacingClientsOnOneVersionExactlyOneWins) {
  constexpr int kClients = 8;
  constexpr int kRounds = 20;
  std::vector<std::unique_ptr<RedisKeystore>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Open(BackingStoreType::INDEX));

  // In each round every client expects version "round", which is the version the previous round
  // left. So only one conditional update can match, and the winner raises the version to round+1.
  for (uint64_t round = 0; round < kRounds; ++round) {
    std::atomic<int> winners{0};
    // The barrier releases all eight threads together, so their updates overlap as much as
    // possible.
    std::barrier start(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // The second byte records the round, so map.at(1) shows which round's write is stored.
        Bytes map{static_cast<uint8_t>(i), static_cast<uint8_t>(round)};
        if (clients[i]->PushMap(kMapKey, map, kVersionKey, round)) ++winners;
      });
    }
    for (std::thread& t : threads) t.join();
    // ASSERT ends the test here, because after a wrong count every later round would expect the
    // wrong version.
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    auto [map, version] = clients[0]->GetMap(kMapKey, kVersionKey);
    EXPECT_EQ(version, round + 1);
    EXPECT_EQ(map.at(1), round);
  }
}

// A Redis key of the wrong type makes the server answer with an error reply: every operation
// fails (or, for the map update, reports false) instead of passing it off as success or absence.
TEST_F(RedisKeystoreTest, ErrorRepliesAreFailures) {
  auto store = Open(BackingStoreType::INDEX);
  // Both hashes are replaced by plain strings, so every hash command gets a WRONGTYPE error reply.
  raw_->Run({"SET", StoreHash(), "not a hash"});
  raw_->Run({"SET", MapHash(), "not a hash"});

  // 24 bytes at 8 columns make three rows, one for each of keys 1, 2 and 3.
  const ombrix::Array2D<uint8_t> rows(std::vector<uint8_t>(24, 1), 8);
  const std::pair<std::string, std::function<void()>> failures[] = {
      {"HSET command failed", [&] { store->PushItem(1, {1}); }},
      {"HSET command failed in batch execution", [&] { store->BatchPushItems({1, 2, 3}, rows); }},
      {"HSET command failed in batch execution",
       [&] { store->BatchPushVariable({1, 2}, {{1}, {2}}); }},
      {"HGET command failed", [&] { store->GetItem(1); }},
      {"HMGET command failed", [&] { store->BatchGetItems({1, 2}); }},
      {"HMGET command failed", [&] { store->BatchGetVariable({1, 2}); }},
      {"HMGET command failed", [&] { store->GetMap(kMapKey, kVersionKey); }},
      {"HDEL command failed", [&] { store->DeleteItem(1); }},
      {"HDEL command failed", [&] { store->BatchDeleteItems({1, 2}); }},
      {"HLEN command failed", [&] { store->GetTotalSize(); }},
      {"HKEYS command failed", [&] { store->GetAllKeys(); }},
  };
  for (const auto& [text, action] : failures) {
    ombrix_test::CapturedStorageLog log;
    try {
      action();
      // This line is reached only when the action returned without throwing.
      ADD_FAILURE() << "no failure for " << text;
    } catch (const std::runtime_error& e) {
      // Single commands carry the server's reason.
      const std::string expected =
          text.ends_with("batch execution") ? text : text + ": WRONGTYPE Operation against a key "
                                                            "holding the wrong kind of value";
      EXPECT_EQ(e.what(), expected);
      // The same text must also be logged at ERROR level.
      EXPECT_TRUE(log.Has("ERROR", expected)) << log.Text();
    }
    // Every reply of a failed pipeline was read: the next command gets its own answer.
    EXPECT_FALSE(store->ConfigItemExists("absent.oei"));
  }

  ombrix_test::CapturedStorageLog log;
  // The map update does not throw: it returns false and logs the server's error.
  EXPECT_FALSE(store->PushMap(kMapKey, {1}, kVersionKey, 0));
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("[ERROR] Redis error: WRONGTYPE"));

  // Now the config table itself has the wrong type, so the config calls throw.
  raw_->Run({"SET", table_, "not a hash"});
  const std::string wrong_type =
      "WRONGTYPE Operation against a key holding the wrong kind of value";
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception
  // type.
  EXPECT_THROW(
      {
        try {
          store->PushConfigItem("idx.oei", {1});
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(e.what(), "Redis HSET error: " + wrong_type);
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(store->LoadConfigItem("idx.oei"), std::runtime_error);
  EXPECT_THROW(store->ConfigItemExists("idx.oei"), std::runtime_error);
}

TEST_F(RedisKeystoreTest, BatchGetRowsStayAlignedWhateverTheStoredWidth) {
  auto store = Open(BackingStoreType::DATA);
  // Values of 3 and 12 bytes are written raw, bypassing the keystore's fixed width.
  raw_->Run({"HSET", StoreHash(BackingStoreType::DATA), Raw({1, 0, 0, 0, 0, 0, 0, 0}), "abc"});
  raw_->Run(
      {"HSET", StoreHash(BackingStoreType::DATA), Raw({2, 0, 0, 0, 0, 0, 0, 0}), "0123456789AB"});

  // Key 99 is absent. The row width stays at 8 whatever was stored: "abc" is padded with zeros,
  // the absent row is all zeros, and the 12-byte value keeps only its first 8 bytes.
  ombrix::Array2D<uint8_t> rows = store->BatchGetItems({1, 99, 2});
  ASSERT_EQ(rows.rows, 3u);
  ASSERT_EQ(rows.cols, 8u);
  EXPECT_EQ(Text(rows.data), std::string("abc\0\0\0\0\0", 8) + std::string(8, '\0') + "01234567");
  // The variable-width read returns each value whole, in the order of the keys asked for, with
  // empty bytes for an absent key.
  EXPECT_THAT(store->BatchGetVariable({2, 99, 1}),
              ElementsAre(ToBytes("0123456789AB"), Bytes{}, ToBytes("abc")));
}

TEST_F(RedisKeystoreTest, BatchArgumentTextsAndEmptyLists) {
  auto store = Open(BackingStoreType::INDEX);
  ombrix_test::CapturedStorageLog log;
  // Three keys against two rows is refused before anything is sent.
  EXPECT_THROW(store->BatchPushItems({1, 2, 3}, ombrix::Array2D<uint8_t>(2, 8)),
               std::invalid_argument);
  EXPECT_TRUE(log.Has("ERROR", "Mismatch between number of keys (3) and batch size (2)"));
  // Rows 16 bytes wide are refused as well. The log reports 32 bytes of data against a value size
  // of 16.
  EXPECT_THROW(store->BatchPushItems({1, 2}, ombrix::Array2D<uint8_t>(2, 16)),
               std::invalid_argument);
  EXPECT_TRUE(log.Has("ERROR", "Amount of data 32 must be divisible by the size of each value 16"));
  EXPECT_THROW(store->BatchPushVariable({1, 2, 3}, {{1}, {2}}), std::invalid_argument);
  EXPECT_TRUE(log.Has("ERROR", "Mismatch between number of keys (3) and batch size ()2)"));
  // The failed batches left nothing in the store.
  EXPECT_EQ(store->GetTotalSize(), 0u);

  // All values empty: nothing is sent, and the push still succeeds.
  store->BatchPushVariable({1, 2}, {{}, {}});
  EXPECT_TRUE(log.Has("INFO", "Items successfully pushed to Redis"));
  EXPECT_EQ(raw_->Integer({"EXISTS", StoreHash()}), 0);

  // An empty key list gives an empty result and, unlike BatchGetItems below, no warning.
  EXPECT_TRUE(store->BatchGetVariable({}).empty());
  EXPECT_FALSE(log.Has("WARNING", "No keys provided for batch retrieval"));
  ombrix::Array2D<uint8_t> none = store->BatchGetItems({});
  // All three terms are unsigned, so a zero sum means zero rows, zero columns and no data.
  EXPECT_EQ(none.rows + none.cols + none.data.size(), 0u);
  EXPECT_TRUE(log.Has("WARNING", "No keys provided for batch retrieval"));
}

TEST_F(RedisKeystoreTest, ConfigItems) {
  auto config = Open(BackingStoreType::CONFIG, "abc");
  EXPECT_FALSE(config->ConfigItemExists("abc.ovs"));  // no config hash at all
  {
    ombrix_test::CapturedStorageLog log;
    try {
      // The log names the full item "abc.ovs", while the exception names only the index "abc".
      config->LoadConfigItem("abc.ovs");
      ADD_FAILURE() << "an absent item was loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Index name 'abc' does not exist in Redis.");
    }
    EXPECT_TRUE(log.Has("ERROR", "Index name 'abc.ovs' does not exist in Redis."));
    try {
      // A name with no dot is reported whole, as "ab".
      config->LoadConfigItem("ab");
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Index name 'ab' does not exist in Redis.");
    }
  }

  config->PushConfigItem("abc.oei", {1});
  config->PushConfigItem("abc.ovs", {2});
  // An item of another index in the same table must survive abc's deletion.
  Open(BackingStoreType::CONFIG, "other")->PushConfigItem("other.ovs", {3});
  EXPECT_TRUE(config->ConfigItemExists("abc.ovs"));
  // The name must match exactly: a different suffix does not exist.
  EXPECT_FALSE(config->ConfigItemExists("abc.xyz"));
  EXPECT_EQ(config->LoadConfigItem("abc.oei"), Bytes{1});

  {
    ombrix_test::CapturedStorageLog log;
    // Only the items of "abc" (abc.oei and abc.ovs) are deleted, so two are counted.
    config->DeleteIndex();
    EXPECT_TRUE(log.Has("INFO", "Deleted 2 config items for index abc"));
  }
  EXPECT_THAT(raw_->Strings({"HKEYS", table_}), ElementsAre("other.ovs"));
  ombrix_test::CapturedStorageLog log;
  // A second delete finds nothing. It warns, but still reports success.
  config->DeleteIndex();
  EXPECT_TRUE(log.Has("WARNING", "No config items found for index abc to delete."));
  EXPECT_TRUE(log.Has("INFO", "Index successfully deleted from Redis"));
}

TEST_F(RedisKeystoreTest, DeleteIndexRemovesBothHashes) {
  auto index = Open(BackingStoreType::INDEX);
  index->PushItem(1, {1});
  ASSERT_TRUE(index->PushMap(kMapKey, {1}, kVersionKey, 0));
  // EXISTS with two keys counts how many exist, so 0 means both the store hash and the map hash
  // are gone.
  index->DeleteIndex();
  EXPECT_EQ(raw_->Integer({"EXISTS", StoreHash(), MapHash()}), 0);

  // The data store has no map hash: its deletion says so, naming the store id in decimal.
  auto data = Open(BackingStoreType::DATA);
  data->PushItem(1, {1});
  ombrix_test::CapturedStorageLog log;
  data->DeleteIndex();
  EXPECT_TRUE(log.Has("WARNING", "No index found with name " +
                                     std::to_string(StoreId(hashed_, BackingStoreType::DATA)) +
                                     " to delete."));
  EXPECT_EQ(raw_->Integer({"EXISTS", StoreHash(BackingStoreType::DATA)}), 0);
}

// Keeps the server busy for ARGV[1] seconds: it answers no other client meanwhile.
constexpr const char* kBusyScript =
    "local s = redis.call('TIME') repeat local t = redis.call('TIME') "
    "until (t[1] - s[1]) + (t[2] - s[2]) / 1e6 > tonumber(ARGV[1]) return 1";

// On a server busy for longer than the read timeout, every configuration call ends after one wait
// with BackendTimeoutError, never with a failure that a caller would take for something else (a
// missing item, a write refused) and go on or try again.
TEST_F(RedisKeystoreTest, ConfigItemCallsOnABusyServerEndWithTheTimeout) {
  // Each call gets its own store, so each waits on its own connection rather than behind another
  // call.
  const std::vector<std::function<void(Keystore&)>> calls = {
      [](Keystore& store) { store.LoadConfigItem("abc.ovs"); },
      [](Keystore& store) { store.PushConfigItem("abc.ovs", {1}); },
      [](Keystore& store) { store.SwapConfigItem("abc.ovs", {}, {1}); },
      [](Keystore& store) { store.ConfigItemExists("abc.ovs"); }};
  std::vector<std::unique_ptr<RedisKeystore>> stores;
  for (size_t i = 0; i < calls.size(); ++i) {
    // read_timeout:1 sets the one-second wait for a reply that the timeout message names.
    stores.push_back(std::make_unique<RedisKeystore>(
        ombrix::DBConfig(ombrix::Location::REDIS, table_, server_ + ",read_timeout:1"), "abc", hashed_,
        BackingStoreType::CONFIG));
  }
  // The script keeps the server busy for 2.5 s. The 200 ms pause lets it start before any call is
  // made.
  std::thread busy([this] { raw_->Run({"EVAL", kBusyScript, "0", "2.5"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> outcomes(calls.size());
  std::vector<double> seconds(calls.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < calls.size(); ++i) {
    callers.emplace_back([&, i] {
      const auto started = std::chrono::steady_clock::now();
      try {
        calls[i](*stores[i]);
        outcomes[i] = "no error";
      } catch (const BackendTimeoutError& e) {
        outcomes[i] = e.what();
      } catch (const std::exception& e) {
        outcomes[i] = std::string("not a timeout: ") + e.what();
      }
      seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    });
  }
  for (std::thread& caller : callers) caller.join();
  busy.join();
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_THAT(outcomes[i], ::testing::StartsWith("Redis ")) << i;
    EXPECT_THAT(outcomes[i], ::testing::HasSubstr("no reply from Redis within read_timeout (1 s)")) << i;
    // With a one-second timeout, staying under 1.75 s rules out a second full wait or a retry.
    EXPECT_LT(seconds[i], 1.75) << i;
  }
}

// A server that answers the keystore's SELECT and PING, then hangs up.
class HangingUpServer {
 public:
  // The socket binds port 0 on loopback, so the system picks a free port, and getsockname reads it
  // back.
  HangingUpServer() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("test cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve returns after its single client, so the join cannot wait for a second connection.
  ~HangingUpServer() { thread_.join(); }

  std::string ConnectionString() const {
    return "host:127.0.0.1,port:" + std::to_string(port_) + ",db:0";
  }

 private:
  // Only one connection is accepted. Bytes are gathered until a command's name appears, and only
  // then is its reply written. A read error or end of stream stops the gathering early.
  void Serve() {
    const int client = accept(listener_, nullptr, nullptr);
    std::string received;
    // The search runs over everything received so far, so SELECT and PING arriving in one read are
    // both found.
    for (const auto& [command, answer] : {std::pair{"SELECT", "+OK\r\n"}, {"PING", "+PONG\r\n"}}) {
      char buffer[256];
      while (received.find(command) == std::string::npos) {
        const ssize_t count = read(client, buffer, sizeof(buffer));
        if (count <= 0) break;
        received.append(buffer, count);
      }
      if (write(client, answer, std::strlen(answer)) < 0) break;
    }
    close(client);
    close(listener_);  // gone for good: a reconnect is refused
  }

  int listener_;
  int port_ = 0;
  std::thread thread_;
};

// Writing to a connection the server has closed fails the operation once the reconnect is
// refused; it must not end the process (by SIGPIPE).
TEST(RedisKeystoreConnectionTest, ClosedConnectionFailsOperationsWithoutKillingTheProcess) {
  HangingUpServer server;
  // Building the store connects, and the server's two replies complete that exchange before it
  // closes.
  RedisKeystore store(ombrix::DBConfig(ombrix::Location::REDIS, "t", server.ConnectionString()),
                      "idx", 1, BackingStoreType::DATA);
  // The pause gives the server time to close both sockets before the first write.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // There are eight values of 1 MiB each, so the pipeline writes a large amount into the closed
  // connection.
  const std::vector<Bytes> large(8, Bytes(1 << 20, 7));
  EXPECT_THROW(store.BatchPushVariable({1, 2, 3, 4, 5, 6, 7, 8}, large), std::runtime_error);
  EXPECT_THROW(store.PushItem(1, Bytes(1 << 20, 7)), std::runtime_error);
  EXPECT_THROW(store.GetItem(1), std::runtime_error);
}

// The table name is the config hash's key, byte for byte: one Redis would cut short (at a NUL) or
// an empty one is refused before anything is sent, and any other reaches the server whole.
TEST_F(RedisKeystoreTest, TableNamesAreRefusedOrSentWhole) {
  // An empty name and names holding a NUL, whether in the middle or alone, are refused with their
  // own messages.
  const std::pair<std::string, std::string> refused[] = {
      {"", "Invalid Redis table name: table_name is empty"},
      {std::string("cfg\0evil", 8), "Invalid Redis table name: table_name holds a NUL character"},
      {std::string("\0", 1), "Invalid Redis table name: table_name holds a NUL character"},
  };
  for (const auto& [table, message] : refused) {
    const ombrix::DBConfig location(ombrix::Location::REDIS, table, server_);
    // Keystores for both the CONFIG and the INDEX role check the table name when they are built.
    for (BackingStoreType role : {BackingStoreType::CONFIG, BackingStoreType::INDEX}) {
      try {
        RedisKeystore store(location, "idx", hashed_, role);
        ADD_FAILURE() << "accepted a table name of " << table.size() << " bytes";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), message);
      }
    }
    try {
      ListRedisIndexes(location);
      ADD_FAILURE() << "listed a table name of " << table.size() << " bytes";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // Nothing under "cfg", the part before the NUL, was created, so no shortened name reached the
  // server.
  EXPECT_EQ(raw_->Integer({"EXISTS", "cfg"}), 0);

  // Six more bytes are added: a space, byte 0xff, "%s", CR and LF. These are bytes a text command
  // or a format string could mangle.
  const std::string odd = table_ + std::string(" \xff%s\r\n", 6);
  RedisKeystore store(ombrix::DBConfig(ombrix::Location::REDIS, odd, server_), "idx", hashed_,
                      BackingStoreType::CONFIG);
  store.PushConfigItem("idx.ovs", ToBytes("v"));
  EXPECT_EQ(raw_->String({"HGET", odd, "idx.ovs"}), "v");
  EXPECT_EQ(Text(store.LoadConfigItem("idx.ovs")), "v");
  EXPECT_TRUE(store.SwapConfigItem("idx.ovs", ToBytes("v"), ToBytes("w")));
  EXPECT_TRUE(store.ConfigItemExists("idx.ovs"));
  // The listing also reads the odd table name whole and finds "idx" from its "idx.ovs" item.
  EXPECT_THAT(ListRedisIndexes(ombrix::DBConfig(ombrix::Location::REDIS, odd, server_)), ElementsAre("idx"));
  raw_->Run({"DEL", odd});
}

TEST_F(RedisKeystoreTest, FlushRedisEmptiesOnlyTheSelectedDatabase) {
  // The keystore works in database 15, set through the connection string before Open.
  server_ = ombrix_test::WithParam(server_, "db", "15");
  auto store = Open(BackingStoreType::INDEX);
  store->PushItem(1, {1});
  // The raw client's key is written outside database 15, and FlushRedis must leave it.
  raw_->Run({"SET", table_, "kept in db 0"});
  store->FlushRedis();
  // SELECT switches the raw client's connection, so DBSIZE counts database 15 only.
  raw_->Run({"SELECT", "15"});
  EXPECT_EQ(raw_->Integer({"DBSIZE"}), 0);
  raw_->Run({"SELECT", "0"});
  EXPECT_EQ(raw_->String({"GET", table_}), "kept in db 0");
}

}  // namespace
}  // namespace ombrix_encrypted_index::internal::backing_store
