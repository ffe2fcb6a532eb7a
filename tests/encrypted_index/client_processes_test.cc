// Several processes on one index: an index created here is reopened and filled by two child
// processes ingesting at the same time; nothing of either may be lost. The children are this
// test program itself, run with a filter that selects the worker below.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include "encrypted_index/client_fixture.h"

extern char** environ;

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::Client;

constexpr const char* kWorkerVariable = "OMBRIX_CORE_TEST_WORKER";
constexpr uint64_t kPayloadSize = 8;
constexpr uint32_t kClusters = 4;
constexpr size_t kItemsPerWorker = 300;
constexpr size_t kBatchesPerWorker = 15;

std::string Hex(const std::array<uint8_t, 32>& key) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : key) hex += {digits[byte >> 4], digits[byte & 15]};
  return hex;
}

std::array<uint8_t, 32> FromHex(const std::string& hex) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

// Starts this program as a worker that ingests items "<prefix>-<i>" into the index.
pid_t StartWorker(BackendKind kind, const std::string& name, const std::array<uint8_t, 32>& key,
                  const std::string& prefix) {
  const std::string job = BackendName(kind) + " " + name + " " + Hex(key) + " " + prefix;
  setenv(kWorkerVariable, job.c_str(), 1);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=ClientProcessWorker.*";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  unsetenv(kWorkerVariable);
  return failed == 0 ? pid : -1;
}

int WaitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs only inside a child started by StartWorker.
TEST(ClientProcessWorker, IngestsItsItemsInSmallBatches) {
  const char* job = std::getenv(kWorkerVariable);
  if (job == nullptr) GTEST_SKIP() << "runs only as a child of the multi-process tests";
  std::istringstream fields(job);
  std::string backend, name, key_hex, prefix;
  fields >> backend >> name >> key_hex >> prefix;
  const BackendKind kind = backend == "Postgres" ? BackendKind::kPostgres : BackendKind::kRedis;
  auto config = ExistingConfig(NewConfig(kind, name, FromHex(key_hex), kClusters, kPayloadSize));
  Client client(config);
  const auto items = MakeItems(prefix, kItemsPerWorker, kClusters, kPayloadSize);
  const size_t per_batch = kItemsPerWorker / kBatchesPerWorker;
  for (size_t begin = 0; begin < items.size(); begin += per_batch) {
    const std::vector<TestItem> part(items.begin() + begin, items.begin() + begin + per_batch);
    auto batch = MakeBatch(part, kPayloadSize, true, true);
    client.AddItems(batch);
  }
}

class ClientProcessesTest : public ClientBackendTest {};

TEST_P(ClientProcessesTest, TwoProcessesIngestingAtOnceLoseNothing) {
  auto config = Config(kClusters, kPayloadSize);
  { Client creator(config); }

  const pid_t first = StartWorker(GetParam(), config.index_name, config.index_key, "first");
  const pid_t second = StartWorker(GetParam(), config.index_name, config.index_key, "second");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitFor(first), 0);
  EXPECT_EQ(WaitFor(second), 0);

  auto existing = ExistingConfig(config);
  Client reader(existing);
  EXPECT_EQ(reader.vocab_size(), static_cast<int>(kClusters));
  EXPECT_EQ(reader.payload_size(), kPayloadSize);
  EXPECT_EQ(reader.num_vectors(), 2 * kItemsPerWorker);

  std::vector<uint32_t> probed = {0, 1, 2, 3};
  const auto result = reader.RetrieveNeighbors(probed);
  std::set<std::string> ids(result.item_ids.begin(), result.item_ids.end());
  EXPECT_EQ(result.item_ids.size(), 2 * kItemsPerWorker);
  EXPECT_EQ(ids.size(), 2 * kItemsPerWorker);
  for (const std::string prefix : {"first", "second"}) {
    const auto items = MakeItems(prefix, kItemsPerWorker, kClusters, kPayloadSize);
    for (size_t t = 0; t < probed.size(); ++t) {
      for (const Entry& entry : ExpectedEntries(items, probed[t], kPayloadSize)) {
        const auto entries = EntriesOfToken(result, t);
        EXPECT_NE(std::find(entries.begin(), entries.end(), entry), entries.end())
            << entry.id << " missing from cluster " << probed[t];
      }
    }
    const auto read = reader.RetrieveItems({items.front().id, items.back().id}, {});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].contents, items.back().contents);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientProcessesTest,
                         testing::Values(BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

}  // namespace
}  // namespace ombrix_test
