// Several processes on one index. The children are this test program itself, run with a filter
// that selects one of the workers below and a job in the environment.
//  - Two processes ingesting at the same time lose nothing.
//  - A stress run: writers, readers with a cache, and one process removing items and upserting
//    them again, for a bounded time, with one writer killed by SIGKILL on the way. Afterwards
//    every reader finds exactly the acknowledged items, each with its latest contents, and the
//    counter map counts every item ever ingested.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "encrypted_index/client_fixture.h"
#include "tools/hex.h"

extern char** environ;

namespace ombrix_test {
namespace {

namespace fs = std::filesystem;
using ombrix_encrypted_index::Client;
using Clock = std::chrono::steady_clock;
using ombrix_test_tools::ToHex;

constexpr const char* kWorkerVariable = "OMBRIX_CORE_TEST_WORKER";
constexpr uint64_t kPayloadSize = 8;

// What a worker is told: the index, its own number, and an argument (the id prefix of an ingest
// worker, the run directory of a stress worker).
struct Job {
  BackendKind backend = BackendKind::kPostgres;
  std::string index_name;
  std::array<uint8_t, 32> key{};
  std::string argument;
  int number = 0;

  // The index as this worker opens it: every store on the job's backend.
  ombrix_encrypted_index::ExistingIndexConfig Index(uint32_t clusters,
                                                    std::optional<uint64_t> cache_mib = {}) const {
    return ExistingConfig(NewConfig(backend, index_name, key, clusters, kPayloadSize, cache_mib));
  }
};

// The job of this process when it runs as a worker.
std::optional<Job> WorkerJob() {
  const char* text = std::getenv(kWorkerVariable);
  if (text == nullptr) return std::nullopt;
  std::istringstream fields(text);
  std::string backend, key_hex;
  Job job;
  fields >> backend >> job.index_name >> key_hex >> job.argument >> job.number;
  job.backend = backend == "Postgres" ? BackendKind::kPostgres : BackendKind::kRedis;
  job.key = ombrix_test_tools::Bytes32FromHex(key_hex);
  return job;
}

#define OMBRIX_WORKER_JOB(job)            \
  const std::optional<Job> job = WorkerJob(); \
  if (!job) GTEST_SKIP() << "runs only as a child of the multi-process tests"

// Starts this program as the worker ClientProcessWorker.<worker> with `job`.
pid_t StartWorker(const std::string& worker, const Job& job) {
  const std::string text = BackendName(job.backend) + " " + job.index_name + " " +
                           ToHex(job.key) + " " + job.argument + " " +
                           std::to_string(job.number);
  setenv(kWorkerVariable, text.c_str(), 1);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=ClientProcessWorker." + worker;
  std::string brief = "--gtest_brief=1";  // a worker prints its failures only
  char* argv[] = {program.data(), filter.data(), brief.data(), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  unsetenv(kWorkerVariable);
  return failed == 0 ? pid : -1;
}

// The exit status of a child, 128 + the signal that ended it, or -1 when it had to be killed
// after two minutes.
int WaitFor(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- Two writers ---

constexpr uint32_t kClusters = 4;
constexpr size_t kItemsPerWorker = 300;
constexpr size_t kBatchesPerWorker = 15;

TEST(ClientProcessWorker, IngestsItsItemsInSmallBatches) {
  OMBRIX_WORKER_JOB(job);
  auto config = job->Index(kClusters);
  Client client(config);
  const auto items = MakeItems(job->argument, kItemsPerWorker, kClusters, kPayloadSize);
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

  const Job first{GetParam(), config.index_name, config.index_key, "first"};
  const Job second{GetParam(), config.index_name, config.index_key, "second"};
  const pid_t first_pid = StartWorker("IngestsItsItemsInSmallBatches", first);
  const pid_t second_pid = StartWorker("IngestsItsItemsInSmallBatches", second);
  ASSERT_GT(first_pid, 0);
  ASSERT_GT(second_pid, 0);
  EXPECT_EQ(WaitFor(first_pid), 0);
  EXPECT_EQ(WaitFor(second_pid), 0);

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

// --- Stress run ---
// Writers ingest their own items into clusters 0 to 5; the remover's items live in clusters 6 and
// 7, where nothing else ingests, so that a removal changes no counter there: only the removal
// epoch can tell a reader's cache.

constexpr uint32_t kStressClusters = 8;
constexpr uint32_t kWriterClusters = 6;
constexpr int kStressWriters = 4;
constexpr int kStressReaders = 2;
constexpr int kKilledWriter = 3;
constexpr size_t kWriterBatch = 25;
constexpr size_t kWriterMaxItems = 400 * kWriterBatch;
constexpr size_t kRemoverItems = 256;
constexpr uint64_t kReaderCacheMib = 64;
constexpr auto kStressRun = std::chrono::seconds(20);

// Files of a run directory: the parent creates "stop" (writers and remover finish) and then
// "final" (readers make their last read and report); workers report in files of their own.
fs::path RunFile(const Job& job, const std::string& name) { return fs::path(job.argument) / name; }

std::vector<TestItem> WriterItems(int writer) {
  return MakeItems("w" + std::to_string(writer), kWriterMaxItems, kWriterClusters, kPayloadSize);
}

// Item i of the remover at a version: every version has its own cluster, payload, metadata and
// contents.
TestItem RemoverItem(size_t i, int version) {
  TestItem item;
  item.id = "r-" + std::to_string(i);
  item.cluster = kWriterClusters + static_cast<uint32_t>((i + version) % 2);
  item.payload.resize(kPayloadSize);
  for (uint64_t b = 0; b < kPayloadSize; ++b) {
    item.payload[b] = static_cast<uint8_t>(i * 13 + version * 29 + b);
  }
  const std::string tag = item.id + "-v" + std::to_string(version);
  item.metadata = "{\"tag\":\"" + tag + "\"}";
  const std::string contents = "contents-of-" + tag;
  item.contents.assign(contents.begin(), contents.end());
  return item;
}

std::vector<std::string> RemoverIds() {
  std::vector<std::string> ids;
  for (size_t i = 0; i < kRemoverItems; ++i) ids.push_back(RemoverItem(i, 0).id);
  return ids;
}

// Appends the number of items acknowledged so far after every batch, one line each.
TEST(ClientProcessWorker, StressWriter) {
  OMBRIX_WORKER_JOB(job);
  auto config = job->Index(kStressClusters);
  Client client(config);
  const auto items = WriterItems(job->number);
  std::ofstream acknowledged(RunFile(*job, "writer" + std::to_string(job->number)));
  for (size_t begin = 0; begin < items.size() && !fs::exists(RunFile(*job, "stop"));
       begin += kWriterBatch) {
    const std::vector<TestItem> part(items.begin() + begin, items.begin() + begin + kWriterBatch);
    auto batch = MakeBatch(part, kPayloadSize, true, true);
    client.AddItems(batch);
    acknowledged << begin + kWriterBatch << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Every 200 ms moves one item (upserts it again, at version 1, into the other cluster) and removes
// another; ends with one more removal. An item is moved once and removed once at the most, so no
// cluster reaches one id twice and the clusters stay cacheable. Reports "upserts <n>" and one line
// "<id> <version>" per item (-1: removed).
TEST(ClientProcessWorker, StressRemover) {
  OMBRIX_WORKER_JOB(job);
  auto config = job->Index(kStressClusters);
  Client client(config);
  std::mt19937 random(job->number + 1);
  std::vector<int> version(kRemoverItems, 0);
  std::vector<bool> removed(kRemoverItems, false);
  const auto pick = [&](auto&& eligible) -> std::optional<size_t> {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < kRemoverItems; ++i) {
      if (eligible(i)) candidates.push_back(i);
    }
    if (candidates.empty()) return std::nullopt;
    return candidates[random() % candidates.size()];
  };
  const auto remove_one = [&] {
    if (const auto i = pick([&](size_t i) { return !removed[i]; })) {
      client.RemoveItems({RemoverItem(*i, 0).id});
      removed[*i] = true;
    }
  };
  size_t upserts = 0;
  while (!fs::exists(RunFile(*job, "stop"))) {
    if (const auto i = pick([&](size_t i) { return !removed[i] && version[i] == 0; })) {
      version[*i] = 1;
      auto batch = MakeBatch({RemoverItem(*i, 1)}, kPayloadSize, true, true);
      client.AddItems(batch);
      ++upserts;
    }
    remove_one();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  remove_one();
  std::ofstream state(RunFile(*job, "remover"));
  state << "upserts " << upserts << "\n";
  for (size_t i = 0; i < kRemoverItems; ++i) {
    state << RemoverItem(i, 0).id << " " << (removed[i] ? -1 : version[i]) << "\n";
  }
}

// Retrieves single clusters and random sets of clusters through its cache until told to make the final read; then
// reports every entry of all clusters ("E <id> <cluster> <metadata> <payload hex>") and the
// contents of the remover's items ("C <id> <contents hex>").
TEST(ClientProcessWorker, StressReader) {
  OMBRIX_WORKER_JOB(job);
  auto config = job->Index(kStressClusters, kReaderCacheMib);
  Client client(config);
  std::mt19937 random(job->number + 100);
  std::vector<uint32_t> all(kStressClusters);
  std::iota(all.begin(), all.end(), 0u);
  while (!fs::exists(RunFile(*job, "final"))) {
    std::vector<uint32_t> probed = all;
    std::shuffle(probed.begin(), probed.end(), random);
    probed.resize(random() % 2 ? 1 : 1 + random() % kStressClusters);
    client.RetrieveNeighbors(probed);
  }
  const auto result = client.RetrieveNeighbors(all);
  std::ofstream report(RunFile(*job, "reader" + std::to_string(job->number)));
  for (uint32_t c = 0; c < kStressClusters; ++c) {
    for (const Entry& entry : EntriesOfToken(result, c)) {
      if (entry.id.empty()) continue;  // a position whose item never arrived
      report << "E " << entry.id << " " << c << " " << entry.metadata << " " << ToHex(entry.payload)
             << "\n";
    }
  }
  for (const auto& item : client.RetrieveItems(RemoverIds(), {})) {
    report << "C " << item.item_id << " " << ToHex(item.contents) << "\n";
  }
}

// The last whole line of a writer's acknowledgements (0 when there is none).
size_t Acknowledged(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind('\n');
  if (end == std::string::npos) return 0;
  const size_t begin = text.rfind('\n', end - 1);
  return std::stoul(text.substr(begin == std::string::npos ? 0 : begin + 1));
}

// What a reader must (or, for the killed writer's batch in flight, may) report of an item.
struct Expectation {
  std::string metadata;
  std::string payload_hex;
  std::optional<uint32_t> cluster;  // the remover's items may be met in either of their clusters
  bool required = true;
};

TEST_P(ClientProcessesTest, StressWritersReadersAndARemoverAgreeAfterwards) {
  auto config = Config(kStressClusters, kPayloadSize);
  const fs::path dir = fs::temp_directory_path() / FreshIndexName("ombrix_stress");
  fs::create_directories(dir);
  {
    Client seeder(config);
    std::vector<TestItem> seeded;
    for (size_t i = 0; i < kRemoverItems; ++i) seeded.push_back(RemoverItem(i, 0));
    auto batch = MakeBatch(seeded, kPayloadSize, true, true);
    seeder.AddItems(batch);
  }

  const auto job = [&](int number) {
    return Job{GetParam(), config.index_name, config.index_key, dir.string(), number};
  };
  std::vector<pid_t> writers, readers;
  for (int k = 0; k < kStressWriters; ++k) writers.push_back(StartWorker("StressWriter", job(k)));
  for (int k = 0; k < kStressReaders; ++k) readers.push_back(StartWorker("StressReader", job(k)));
  const pid_t remover = StartWorker("StressRemover", job(0));
  const auto start = Clock::now();
  for (pid_t pid : writers) ASSERT_GT(pid, 0);
  for (pid_t pid : readers) ASSERT_GT(pid, 0);
  ASSERT_GT(remover, 0);

  std::this_thread::sleep_until(start + kStressRun * 3 / 5);
  kill(writers[kKilledWriter], SIGKILL);
  std::this_thread::sleep_until(start + kStressRun);
  std::ofstream(dir / "stop").close();
  for (int k = 0; k < kStressWriters; ++k) {
    EXPECT_EQ(WaitFor(writers[k]), k == kKilledWriter ? 128 + SIGKILL : 0) << "writer " << k;
  }
  EXPECT_EQ(WaitFor(remover), 0);
  std::ofstream(dir / "final").close();
  for (pid_t pid : readers) EXPECT_EQ(WaitFor(pid), 0);

  std::map<std::string, Expectation> expected;
  uint64_t counted = kRemoverItems;
  for (int k = 0; k < kStressWriters; ++k) {
    const size_t acknowledged = Acknowledged(dir / ("writer" + std::to_string(k)));
    EXPECT_GT(acknowledged, 0u) << "writer " << k;
    counted += acknowledged;
    // The killed writer's batch in flight may have been stored in part.
    const size_t end = k == kKilledWriter ? acknowledged + kWriterBatch : acknowledged;
    const auto items = WriterItems(k);
    for (size_t i = 0; i < end; ++i) {
      expected[items[i].id] = {items[i].metadata, ToHex(items[i].payload), items[i].cluster,
                               i < acknowledged};
    }
  }
  std::map<std::string, std::string> remover_contents;  // id -> contents hex, items kept only
  {
    std::ifstream state(dir / "remover");
    std::string word;
    size_t upserts = 0;
    state >> word >> upserts;
    EXPECT_EQ(word, "upserts");
    counted += upserts;
    for (size_t i = 0; i < kRemoverItems; ++i) {
      std::string id;
      int version = 0;
      state >> id >> version;
      if (version < 0) continue;
      const TestItem item = RemoverItem(i, version);
      expected[id] = {item.metadata, ToHex(item.payload), std::nullopt, true};
      remover_contents[id] = ToHex(item.contents);
    }
  }

  for (int k = 0; k < kStressReaders; ++k) {
    SCOPED_TRACE("reader " + std::to_string(k));
    std::ifstream report(dir / ("reader" + std::to_string(k)));
    std::set<std::string> found;
    std::map<std::string, std::string> contents;
    std::string kind, id;
    while (report >> kind >> id) {
      if (kind == "C") {
        report >> contents[id];
        continue;
      }
      uint32_t cluster = 0;
      std::string metadata, payload_hex;
      report >> cluster >> metadata >> payload_hex;
      EXPECT_TRUE(found.insert(id).second) << id << " returned twice";
      const auto it = expected.find(id);
      if (it == expected.end()) {
        ADD_FAILURE() << id << " returned, but it was removed or never acknowledged";
        continue;
      }
      EXPECT_EQ(metadata, it->second.metadata) << id;
      EXPECT_EQ(payload_hex, it->second.payload_hex) << id;
      if (it->second.cluster) EXPECT_EQ(cluster, *it->second.cluster) << id;
    }
    for (const auto& [expected_id, expectation] : expected) {
      if (expectation.required) EXPECT_TRUE(found.count(expected_id)) << expected_id << " missing";
    }
    EXPECT_EQ(contents, remover_contents);
  }

  auto existing = ExistingConfig(config);
  const uint64_t num_vectors = Client(existing).num_vectors();
  EXPECT_TRUE(num_vectors == counted || num_vectors == counted + kWriterBatch)
      << num_vectors << " counted, " << counted << " ingested";
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientProcessesTest,
                         testing::Values(BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

}  // namespace
}  // namespace ombrix_test
