// What an index leaves in a server: every byte of every row (PostgreSQL) or hash (Redis) is read
// raw, and none of the items' ids, metadata, contents, vectors, the index configuration or the
// names and summaries of metadata fields may appear in it.
#include <cstring>

#include "backing_store/postgres_test_support.h"
#include "backing_store/redis_test_support.h"
#include "encrypted_index/client_fixture.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::Client;
using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return bytes;
}

void Append(Bytes& dump, const std::string& text) { dump.insert(dump.end(), text.begin(), text.end()); }

// Every key and value of the test tables.
Bytes PostgresDump(const std::string& connection) {
  PgSession session(connection);
  Bytes dump;
  for (const char* sql : {"SELECT key, encode(value, 'hex') FROM ombrix_core_test_keys",
                          "SELECT index_name, encode(config, 'hex') FROM ombrix_core_test_config"}) {
    for (const auto& row : session.Run(sql)) {
      Append(dump, row[0]);
      const Bytes value = FromHex(row[1]);
      dump.insert(dump.end(), value.begin(), value.end());
    }
  }
  return dump;
}

// Every hash of the database: names, fields and values.
Bytes RedisDump(const std::string& connection) {
  RawRedis redis(connection);
  Bytes dump;
  std::string cursor = "0";
  do {
    auto reply = redis.Run({"SCAN", cursor, "COUNT", "1000"});
    cursor.assign(reply->element[0]->str, reply->element[0]->len);
    for (size_t i = 0; i < reply->element[1]->elements; ++i) {
      const std::string key(reply->element[1]->element[i]->str, reply->element[1]->element[i]->len);
      if (redis.String({"TYPE", key}) != "hash") continue;
      Append(dump, key);
      for (const std::string& part : redis.Strings({"HGETALL", key})) Append(dump, part);
    }
  } while (cursor != "0");
  return dump;
}

bool Contains(const Bytes& dump, const Bytes& needle) {
  return std::search(dump.begin(), dump.end(), needle.begin(), needle.end()) != dump.end();
}

class ClientStoredBytesTest : public ClientBackendTest {};

TEST_P(ClientStoredBytesTest, NothingButCiphertextAndKeyedTokensReachTheServer) {
  constexpr uint64_t kPayload = 16;
  auto config = Config(3, kPayload);
  const std::string marker = config.index_name;  // unique to this test run
  auto items = MakeItems("secret-id-" + marker, 40, 3, kPayload);
  std::vector<Bytes> needles;
  for (auto& item : items) {
    for (uint64_t b = 0; b < kPayload; ++b) item.payload[b] = static_cast<uint8_t>(0xA0 + b);
    item.payload[0] = static_cast<uint8_t>(&item - items.data());
    item.metadata = "{\"secret\":\"meta-" + item.id + "\"}";
    needles.emplace_back(item.id.begin(), item.id.end());
    needles.emplace_back(item.metadata.begin(), item.metadata.end());
    needles.push_back(item.contents);
    needles.push_back(item.payload);
  }
  const std::string ovs = "ovs-plaintext-" + marker;
  const std::string field = "secret-field-" + marker;
  const std::string summary = "secret-summary-" + marker;
  needles.emplace_back(ovs.begin(), ovs.end());
  needles.emplace_back(field.begin(), field.end());
  needles.emplace_back(summary.begin(), summary.end());

  {
    Client client(config);
    client.StoreIndexConfig(Bytes(ovs.begin(), ovs.end()));
    auto batch = MakeBatch(items, kPayload, true, true);
    client.AddItems(batch);
    client.AddCentroidMetadata({field}, {Bytes(summary.begin(), summary.end())});
  }

  const std::string connection = *BackendConnection(GetParam());
  const Bytes dump = GetParam() == BackendKind::kPostgres ? PostgresDump(connection) : RedisDump(connection);
  // The scan does see the index: 40 sealed records, contents and token entries at the least.
  ASSERT_GT(dump.size(), items.size() * (3 * 28 + kPayload));
  for (const Bytes& needle : needles) {
    EXPECT_FALSE(Contains(dump, needle)) << std::string(needle.begin(), needle.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientStoredBytesTest,
                         testing::Values(BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

}  // namespace
}  // namespace ombrix_test
