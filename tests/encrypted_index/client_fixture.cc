/*
 * Provides shared helpers for the encrypted-index client tests. They pick a backend from
 * environment variables and build index configurations whose four store locations all sit on that
 * backend. They also turn deterministic item sets into ingest batches and expected query entries,
 * and open keystores directly by re-deriving the hashed index name and item data keys from the
 * index key. One process-wide 64-bit Mersenne Twister feeds index names, keys and log file names.
 * ClientBackendTest records each configuration it hands out, so TearDown can delete that index's
 * stores on a server backend.
 */
#include "encrypted_index/client_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "backing_store/factory.h"
#include "crypto/sha3.h"

namespace ombrix_test {

namespace {

using ombrix_encrypted_index::BackingStoreType;

// Function-local static, seeded once from std::random_device on first call; later calls continue
// the same sequence.
std::mt19937_64& Generator() {
  static std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// Only reached for server kinds; any kind other than kPostgres maps to the Redis variable.
const char* ServerVariableName(BackendKind kind) {
  return kind == BackendKind::kPostgres ? "OMBRIX_TEST_POSTGRES" : "OMBRIX_TEST_REDIS";
}

}  // namespace

std::string BackendName(BackendKind kind) {
  switch (kind) {
    case BackendKind::kMemory: return "Memory";
    case BackendKind::kPostgres: return "Postgres";
    case BackendKind::kRedis: return "Redis";
  }
  return "Unknown";
}

std::string BackendParamName(const testing::TestParamInfo<BackendKind>& info) {
  return BackendName(info.param);
}

// Memory returns before any environment lookup. ADD_FAILURE is non-fatal, so under CI the caller
// still gets nullopt. Only the exact value "true" counts; "1" or "TRUE" do not.
std::optional<std::string> BackendConnection(BackendKind kind) {
  if (kind == BackendKind::kMemory) return std::nullopt;
  const char* name = ServerVariableName(kind);
  if (const char* value = std::getenv(name)) return std::string(value);
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << name << " is not set (run scripts/services.sh start and source build/services.env)";
  }
  return std::nullopt;
}

// The CONFIG role gets the config table and every other role shares the keystore table. An unset
// connection becomes an empty string rather than an error.
ombrix::DBConfig StoreLocation(BackendKind kind, BackingStoreType role) {
  switch (kind) {
    case BackendKind::kMemory:
      return ombrix::DBConfig(ombrix::Location::MEMORY);
    case BackendKind::kPostgres:
    case BackendKind::kRedis: {
      const auto location = kind == BackendKind::kPostgres ? ombrix::Location::POSTGRES
                                                           : ombrix::Location::REDIS;
      const char* table = role == BackingStoreType::CONFIG ? kConfigTable : kKeystoreTable;
      return ombrix::DBConfig(location, table, BackendConnection(kind).value_or(""));
    }
  }
  return {};
}

std::string FreshIndexName(const std::string& prefix) {
  // The pid separates test processes sharing server tables, and the draw separates indexes within
  // one process, e.g. prefix "core", pid 4242 and draw 7000000123 give "core_4242_123".
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(Generator()() % 1000000000);
}

std::array<uint8_t, 32> RandomKey() {
  std::array<uint8_t, 32> key{};
  // Each byte keeps the low 8 bits of a 64-bit draw.
  for (uint8_t& byte : key) byte = static_cast<uint8_t>(Generator()());
  return key;
}

ombrix_encrypted_index::NewIndexConfig NewConfig(BackendKind kind, const std::string& name,
                                                 const std::array<uint8_t, 32>& key,
                                                 int32_t vocab_size, uint64_t payload_size,
                                                 std::optional<uint64_t> cache_mib) {
  ombrix_encrypted_index::NewIndexConfig config;
  config.index_name = name;
  config.index_key = key;
  config.index_location = StoreLocation(kind, BackingStoreType::INDEX);
  config.config_location = StoreLocation(kind, BackingStoreType::CONFIG);
  config.items_location = StoreLocation(kind, BackingStoreType::ITEMS);
  config.data_location = StoreLocation(kind, BackingStoreType::DATA);
  config.cpu_threads = 1;
  config.gpu_operations = 0;
  config.max_cache_size = cache_mib;
  config.tree_depth = 32;
  config.vocab_size = vocab_size;
  config.payload_size = payload_size;
  return config;
}

ombrix_encrypted_index::ExistingIndexConfig ExistingConfig(
    const ombrix_encrypted_index::BaseIndexConfig& config) {
  ombrix_encrypted_index::ExistingIndexConfig existing;
  // Assigning through a base reference copies only the BaseIndexConfig part, so fields belonging
  // only to NewIndexConfig are dropped and ExistingIndexConfig's own fields stay default.
  static_cast<ombrix_encrypted_index::BaseIndexConfig&>(existing) = config;
  return existing;
}

std::vector<TestItem> MakeItems(const std::string& prefix, size_t count, uint32_t clusters,
                                uint64_t payload_size) {
  std::vector<TestItem> items(count);
  for (size_t i = 0; i < count; ++i) {
    TestItem& item = items[i];
    item.id = prefix + "-" + std::to_string(i);
    // Round-robin: with 3 clusters, items 0, 3 and 6 land in cluster 0.
    item.cluster = static_cast<uint32_t>(i % clusters);
    item.payload.resize(payload_size);
    // The bytes wrap modulo 256, e.g. i=2, b=3 gives 62+21+1=84. Being a function of i and b
    // alone, expected payloads can be rebuilt from the items.
    for (uint64_t b = 0; b < payload_size; ++b) item.payload[b] = static_cast<uint8_t>(i * 31 + b * 7 + 1);
    item.metadata = "{\"tag\":\"meta-" + item.id + "\"}";
    const std::string contents = "contents-of-" + item.id;
    item.contents.assign(contents.begin(), contents.end());
  }
  return items;
}

ombrix_encrypted_index::OmbrixQuantizedVector MakeBatch(const std::vector<TestItem>& items,
                                                        uint64_t payload_size, bool with_metadata,
                                                        bool with_contents) {
  ombrix_encrypted_index::OmbrixQuantizedVector batch;
  // One row per item, payload_size columns. std::copy writes each item's whole payload into its
  // row, so items must carry exactly payload_size bytes.
  batch.payloads = ombrix::Array2D<uint8_t>(items.size(), payload_size);
  for (size_t i = 0; i < items.size(); ++i) {
    batch.input_tokens.push_back(items[i].cluster);
    batch.item_ids.push_back(items[i].id);
    std::copy(items[i].payload.begin(), items[i].payload.end(), batch.payloads.row(i));
    // metadata and contents end up either empty or parallel to item_ids, one per item.
    if (with_metadata) batch.metadata.push_back(items[i].metadata);
    if (with_contents) batch.contents.push_back(items[i].contents);
  }
  return batch;
}

std::vector<Entry> EntriesOfToken(const ombrix_encrypted_index::QueryResult& result, size_t t) {
  std::vector<Entry> entries;
  // token_indices holds offsets: token t owns rows [token_indices[t], token_indices[t+1]). With
  // offsets {0,2,5}, token 1 yields rows 2, 3 and 4. at() throws if t+1 is past the end.
  for (uint64_t i = result.token_indices.at(t); i < result.token_indices.at(t + 1); ++i) {
    // No metadata list at all when no record carries metadata.
    Entry entry{result.item_ids.at(i), {}, result.metadata.empty() ? std::string() : result.metadata.at(i)};
    // A payload-free result (zero columns) leaves the payload empty.
    if (result.payloads.cols != 0) {
      entry.payload.assign(result.payloads.row(i), result.payloads.row(i) + result.payloads.cols);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<Entry> ExpectedEntries(const std::vector<TestItem>& items, uint32_t cluster,
                                   uint64_t payload_size) {
  std::vector<Entry> entries;
  for (const TestItem& item : items) {
    if (item.cluster != cluster) continue;
    // Zero payload_size gives an empty payload to match EntriesOfToken on a payload-free index.
    // Metadata is always filled in, so the comparison assumes the batch was ingested with
    // metadata.
    entries.push_back({item.id, payload_size ? item.payload : std::vector<uint8_t>{}, item.metadata});
  }
  return entries;
}

uint64_t HashedIndexName(const std::array<uint8_t, 32>& key, const std::string& name) {
  const auto name_key = ombrix_encrypted_index::internal::cryptography::ComputeHMAC256(
      key, std::vector<uint8_t>(name.begin(), name.end()));
  uint64_t hashed = 0;
  // Reads the first 8 HMAC bytes big-endian: bytes 01 02 … 08 give 0x0102030405060708.
  for (int i = 0; i < 8; ++i) hashed = (hashed << 8) | name_key[i];
  return hashed;
}

std::unique_ptr<ombrix_encrypted_index::internal::backing_store::Keystore> OpenStoreOf(
    const ombrix_encrypted_index::BaseIndexConfig& config, BackingStoreType role) {
  // Any role other than INDEX, CONFIG or ITEMS falls through to data_location.
  ombrix::DBConfig location = role == BackingStoreType::INDEX    ? config.index_location
                              : role == BackingStoreType::CONFIG ? config.config_location
                              : role == BackingStoreType::ITEMS  ? config.items_location
                                                                 : config.data_location;
  // Passing the same name and hashed name the core derives lets this keystore address the records
  // the index wrote.
  return ombrix_encrypted_index::internal::backing_store::CreateKeystore(
      location, config.index_name, HashedIndexName(config.index_key, config.index_name), role);
}

std::pair<std::vector<uint8_t>, uint64_t> StoredMap(
    const ombrix_encrypted_index::BaseIndexConfig& config) {
  // The temporary keystore is destroyed at the end of this full expression, after GetMap returns.
  return OpenStoreOf(config, BackingStoreType::INDEX)
      ->GetMap(ombrix_encrypted_index::COUNTER_MAP_KEY,
               ombrix_encrypted_index::COUNTER_MAP_VERSION_KEY);
}

uint64_t ItemDataKey(const ombrix_encrypted_index::BaseIndexConfig& config, const std::string& id) {
  namespace cryptography = ombrix_encrypted_index::internal::cryptography;
  // The per-index data key is the HMAC of "<name>.data" under the index key. The item key is the
  // single result of hashing the id under that data key.
  const std::string suffixed = config.index_name + ".data";
  const auto data_key = cryptography::ComputeHMAC256(
      config.index_key, std::vector<uint8_t>(suffixed.begin(), suffixed.end()));
  return cryptography::ComputeSHA3256String({id}, data_key).at(0);
}

// path_ is declared before logger_, so it is built first. The pid and a random draw keep
// concurrent processes and several logs in one process apart.
CapturedLog::CapturedLog()
    : path_(std::filesystem::temp_directory_path() /
            ("ombrix_core_log_" + std::to_string(::getpid()) + "_" +
             std::to_string(Generator()()) + ".log")) {
  logger_.configure(ombrix::LogLevel::INFO, true, path_.string());
}

CapturedLog::~CapturedLog() {
  // A client constructed with this logger made it the storage side's logger too.
  ombrix::Logger* self = &logger_;
  // Clears the global pointer only if it still holds this logger, so a logger installed by someone
  // else is left in place and the global is not left pointing at a destroyed member.
  ombrix_encrypted_index::internal::encrypted_index::GlobalContext::s_logger.compare_exchange_strong(
      self, nullptr);
  // Turns the logger away from the file before the file is removed.
  logger_.configure(ombrix::LogLevel::ERROR, false, "");
  std::filesystem::remove(path_);
}

std::string CapturedLog::Text() const {
  // Rereads the whole file on every call. A missing file gives an empty string.
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool CapturedLog::Has(const std::string& tag, const std::string& message) const {
  return Count(tag, message) != 0;
}

size_t CapturedLog::Count(const std::string& tag, const std::string& message) const {
  const std::string text = Text();
  const std::string line = "[" + tag + "] " + message + "\n";
  size_t count = 0;
  // The pattern includes the closing newline, so the message must match to the end of the line.
  // Searching again from at+1 counts every occurrence.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

}  // namespace ombrix_test

namespace ombrix_test {

ombrix_encrypted_index::NewIndexConfig ClientBackendTest::Config(int32_t vocab_size,
                                                                 uint64_t payload_size,
                                                                 std::optional<uint64_t> cache_mib) {
  // Recorded before returning a copy, so TearDown finds the index even if the test later fails.
  created_.push_back(NewConfig(GetParam(), FreshIndexName("core"), RandomKey(), vocab_size,
                               payload_size, cache_mib));
  return created_.back();
}

void ClientBackendTest::TearDown() {
  // Memory stores need no cleanup, so only server backends are visited.
  if (!OnServer()) return;
  for (const auto& config : created_) {
    for (auto role : {BackingStoreType::INDEX, BackingStoreType::DATA, BackingStoreType::CONFIG,
                      BackingStoreType::ITEMS}) {
      // Each role is deleted separately. A failure is recorded as non-fatal, and cleanup continues
      // with the remaining roles and configurations.
      try {
        OpenStoreOf(config, role)->DeleteIndex();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "cleanup of " << config.index_name << ": " << e.what();
      }
    }
  }
}

}  // namespace ombrix_test
