/*
 * Helpers shared by the index API tests: they build clients whose three stores sit on one chosen
 * backend, create and reload indexes, add generated items, and run the external index tool with a
 * JSON request. Create() records each index's name and key in `created`, which Load() indexes by
 * position. On server backends, TearDown() uses the same records to delete each index.
 */
#include "index/index_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/hex.h"

namespace ombrix_test {

using ombrix_encrypted_index::BackingStoreType;

std::unique_ptr<ombrix::Client> MakeClient(BackendKind kind, ombrix::GPUConfig gpu) {
  // The index, config and items stores all sit on the same backend, each with its own store type;
  // 1 and `gpu` are passed through unchanged.
  return std::make_unique<ombrix::Client>("test-api-key", StoreLocation(kind, BackingStoreType::INDEX),
                                          StoreLocation(kind, BackingStoreType::CONFIG),
                                          StoreLocation(kind, BackingStoreType::ITEMS), 1, gpu);
}

void IndexApiTest::SetUp() {
  OMBRIX_REQUIRE_BACKEND(GetParam());
  client = MakeClient(GetParam());
}

void IndexApiTest::TearDown() {
  // Only server backends keep indexes after the test, so only they are cleaned up.
  if (!OnServer()) return;
  for (const Created& index : created) {
    // Each deletion has its own try, so an index that was already deleted does not stop the
    // cleanup of the rest.
    try {
      auto existing = ExistingConfig(NewConfig(GetParam(), index.name, index.key, 1, 0));
      ombrix_encrypted_index::Client(existing, log.logger()).DeleteIndex(true);
    } catch (const std::exception&) {
      // Deleted by the test itself.
    }
  }
}

std::unique_ptr<ombrix::EncryptedIndex> IndexApiTest::Create(const ombrix::IndexConfig& config) {
  // The record is made before CreateIndex, so TearDown also tries to delete an index whose
  // creation failed.
  created.push_back({FreshIndexName("api"), RandomKey()});
  return client->CreateIndex(created.back().name, created.back().key, config, std::nullopt, std::nullopt,
                             &log.logger());
}

std::unique_ptr<ombrix::EncryptedIndex> IndexApiTest::Load(size_t which) {
  // A new client reads the index from the stores rather than from the first client; at() throws
  // std::out_of_range for an unknown position.
  return MakeClient(GetParam())->LoadIndex(created.at(which).name, created.at(which).key, std::nullopt,
                                           &log.logger());
}

std::vector<std::string> IndexApiTest::AddItems(ombrix::EncryptedIndex& index, size_t count,
                                                const std::string& prefix) {
  const uint64_t payload_size = index.index_client->payload_size();
  // Items are sized to the payload size the index's own client reports.
  const auto items = MakeItems(prefix, count, 1, payload_size);
  auto batch = MakeBatch(items, payload_size, true, true);
  index.index_client->AddItems(batch);
  return batch.item_ids;
}

nlohmann::json RunIndexTool(BackendKind kind, nlohmann::json request) {
  const auto location = StoreLocation(kind, BackingStoreType::INDEX);
  request["backend"] = BackendName(kind);
  request["connection"] = location.connection_string.value_or("");
  request["keys_table"] = kKeystoreTable;
  request["config_table"] = kConfigTable;
  // The request goes into a temporary file that is fed to the tool's stdin, and stdout is read
  // back in chunks of up to 4095 characters.
  const auto path = std::filesystem::temp_directory_path() / FreshIndexName("index_tool_request");
  std::ofstream(path) << request.dump();
  const std::string command = std::string(OMBRIX_INDEX_TOOL) + " < " + path.string();
  FILE* pipe = popen(command.c_str(), "r");
  std::string answer;
  char chunk[4096];
  while (pipe != nullptr && std::fgets(chunk, sizeof chunk, pipe) != nullptr) answer += chunk;
  // A failed popen counts as status -1, so the EXPECT_EQ below reports it; an empty answer returns
  // a null JSON value instead of being parsed.
  const int status = pipe == nullptr ? -1 : pclose(pipe);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << "index_tool failed: " << answer;
  return answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer);
}

}  // namespace ombrix_test
