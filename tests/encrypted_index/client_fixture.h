// Test support for the encrypted index core: the three backends (memory and the servers of
// scripts/services.sh, read from the environment), index configurations with fresh names and
// keys, deterministic batches of items, a client logger captured to a file, and raw access to
// the stores an index owns.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backing_store/keystore.h"
#include "core/logger.h"
#include "encrypted_index/client.h"

namespace ombrix_test {

enum class BackendKind { kMemory, kPostgres, kRedis };

std::string BackendName(BackendKind kind);
// gtest parameter names: "Memory", "Postgres", "Redis".
std::string BackendParamName(const testing::TestParamInfo<BackendKind>& info);

// The connection string of a server backend from the environment; nullopt when it is not set
// (a test failure under CI=true). Memory needs none.
std::optional<std::string> BackendConnection(BackendKind kind);

// Leaves the test (skip, or failure under CI=true) when the backend's server is not configured.
#define OMBRIX_REQUIRE_BACKEND(kind)                                                   \
  if ((kind) != ::ombrix_test::BackendKind::kMemory &&                                 \
      !::ombrix_test::BackendConnection(kind))                                         \
  GTEST_SKIP() << ::ombrix_test::BackendName(kind) << " server is not configured"

// Table (PostgreSQL) or hash (Redis) names the tests use.
inline constexpr const char* kKeystoreTable = "ombrix_core_test_keys";
inline constexpr const char* kConfigTable = "ombrix_core_test_config";

// Location of a store of the given role on the backend.
ombrix::DBConfig StoreLocation(BackendKind kind, ombrix_encrypted_index::BackingStoreType role);

// A unique index name and a random key.
std::string FreshIndexName(const std::string& prefix);
std::array<uint8_t, 32> RandomKey();

// A new index on one backend: every store on it, `payload_size` bytes per item, cache off unless
// `cache_mib` is given, one CPU thread.
ombrix_encrypted_index::NewIndexConfig NewConfig(BackendKind kind, const std::string& name,
                                                 const std::array<uint8_t, 32>& key,
                                                 int32_t vocab_size, uint64_t payload_size,
                                                 std::optional<uint64_t> cache_mib = std::nullopt);
// The existing-index form of a configuration.
ombrix_encrypted_index::ExistingIndexConfig ExistingConfig(
    const ombrix_encrypted_index::BaseIndexConfig& config);

// An item as the tests ingest it: id, cluster, payload bytes, metadata text and contents.
struct TestItem {
  std::string id;
  uint32_t cluster = 0;
  std::vector<uint8_t> payload;
  std::string metadata;
  std::vector<uint8_t> contents;
};

// `count` items named "<prefix>-<i>" spread round-robin over `clusters` clusters, with payloads
// of `payload_size` bytes and metadata and contents derived from the id.
std::vector<TestItem> MakeItems(const std::string& prefix, size_t count, uint32_t clusters,
                                uint64_t payload_size);
// The batch of these items; metadata and contents only when asked for.
ombrix_encrypted_index::OmbrixQuantizedVector MakeBatch(const std::vector<TestItem>& items,
                                                        uint64_t payload_size, bool with_metadata,
                                                        bool with_contents);

// One retrieved entry, for comparisons.
struct Entry {
  std::string id;
  std::vector<uint8_t> payload;
  std::string metadata;
  bool operator==(const Entry&) const = default;
};
// The entries of query token t of a retrieval result.
std::vector<Entry> EntriesOfToken(const ombrix_encrypted_index::QueryResult& result, size_t t);
// What a retrieval of `cluster` must return: the items ingested into it, in ingest order.
std::vector<Entry> ExpectedEntries(const std::vector<TestItem>& items, uint32_t cluster,
                                   uint64_t payload_size);

// The hashed index name the core derives from a key and a name.
uint64_t HashedIndexName(const std::array<uint8_t, 32>& key, const std::string& name);
// A keystore on the same store as the index's store of `role`, for looking at what it holds.
std::unique_ptr<ombrix_encrypted_index::internal::backing_store::Keystore> OpenStoreOf(
    const ombrix_encrypted_index::BaseIndexConfig& config,
    ombrix_encrypted_index::BackingStoreType role);
// The stored counter map and its version, read through a keystore of the index store.
std::pair<std::vector<uint8_t>, uint64_t> StoredMap(
    const ombrix_encrypted_index::BaseIndexConfig& config);
// The data-store key of an item's record (what the core derives from the index key and the id).
uint64_t ItemDataKey(const ombrix_encrypted_index::BaseIndexConfig& config, const std::string& id);

// A logger that writes INFO and above to a temporary file, for checking a client's messages.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  ombrix::Logger& logger() { return logger_; }
  std::string Text() const;
  // Whether a line "[<TAG>] <message>" was logged.
  bool Has(const std::string& tag, const std::string& message) const;
  size_t Count(const std::string& tag, const std::string& message) const;

 private:
  std::filesystem::path path_;
  ombrix::Logger logger_;
};

// Runs `action` and returns the text of the std::exception it throws ("" when none).
template <typename Action>
std::string FailureText(Action&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace ombrix_test

namespace ombrix_test {

// Base of the suites that run on every backend. Index stores created through Config() are
// removed from the servers after the test.
class ClientBackendTest : public testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override { OMBRIX_REQUIRE_BACKEND(GetParam()); }
  void TearDown() override;

  ombrix_encrypted_index::NewIndexConfig Config(int32_t vocab_size, uint64_t payload_size,
                                                std::optional<uint64_t> cache_mib = std::nullopt);
  bool OnServer() const { return GetParam() != BackendKind::kMemory; }

 private:
  std::vector<ombrix_encrypted_index::NewIndexConfig> created_;
};

}  // namespace ombrix_test
