// The encrypted index core end to end on memory, PostgreSQL and Redis (the servers named by
// OMBRIX_TEST_POSTGRES / OMBRIX_TEST_REDIS, skipped when unset):
//   - AddItems of 100,000 items of 128 float dimensions with metadata;
//   - RetrieveNeighbors of 8 clusters holding 10,000 items each, cold (cache off) and warm (all
//     8 served from the cache), the warm one with 1, 2, 4 and 8 threads for its speed-up.
// Cold retrieval on memory should be bound by its cryptography: it is compared with the same
// run's query-token generation for those 80,000 positions (34 Keccak-f permutations each) plus
// opening the 80,000 sealed records one by one, both with the same thread count.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/item_codec.h"
#include "crypto/item_encryption.h"
#include "crypto/sha3.h"
#include "crypto/tokens.h"
#include "encrypted_index/client.h"
#include "side_by_side.h"

namespace {

namespace codec = ombrix_encrypted_index::internal::encrypted_index;
using ombrix_encrypted_index::Client;
using ombrix_encrypted_index::OmbrixQuantizedVector;

constexpr uint64_t kDimension = 128;
constexpr uint64_t kPayloadSize = kDimension * sizeof(float);
constexpr uint64_t kIngestItems = 100000;
// Round-robin assignment puts 100,000 / 10 = 10,000 items in each cluster.
constexpr uint32_t kClusters = 10;
constexpr uint32_t kProbedClusters = 8;
constexpr uint64_t kItemsPerCluster = kIngestItems / kClusters;
// 8 × 10,000 = 80,000 items, the count every retrieval is checked against.
constexpr uint64_t kProbedItems = kProbedClusters * kItemsPerCluster;
constexpr uint32_t kDepth = 32;
// These match the Arg(1)/Arg(8) of AddItems and cold retrieval, for the throughput summary.
constexpr int kThreadCounts[] = {1, 8};
constexpr int kWarmThreadCounts[] = {1, 2, 4, 8};

// The name keys RetrievalIndexes and is appended to each benchmark name. The connection stays
// empty for memory.
struct Backend {
  std::string name;
  ombrix::Location location;
  std::string connection;
};

// Memory is always first, and BM_ColdRetrievalVersusBound takes front() as the memory backend.
std::vector<Backend> AvailableBackends() {
  std::vector<Backend> backends = {{"Memory", ombrix::Location::MEMORY, ""}};
  if (const char* pg = std::getenv("OMBRIX_TEST_POSTGRES")) backends.push_back({"Postgres", ombrix::Location::POSTGRES, pg});
  if (const char* redis = std::getenv("OMBRIX_TEST_REDIS")) backends.push_back({"Redis", ombrix::Location::REDIS, redis});
  return backends;
}

// For memory the table name and connection are not passed to DBConfig.
ombrix::DBConfig Location(const Backend& backend, const char* table) {
  if (backend.location == ombrix::Location::MEMORY) return ombrix::DBConfig(ombrix::Location::MEMORY);
  return ombrix::DBConfig(backend.location, table, backend.connection);
}

// The static generator is seeded once and shared across calls, so each config gets a fresh index
// name and key. Each AddItems iteration therefore fills a new index. Cold and ingest configs pass
// std::nullopt; the warm ones pass 1024.
ombrix_encrypted_index::NewIndexConfig IndexConfig(const Backend& backend, std::optional<uint64_t> cache_mib) {
  static std::mt19937_64 random{std::random_device{}()};
  ombrix_encrypted_index::NewIndexConfig config;
  config.index_name = "bench_" + std::to_string(random());
  for (uint8_t& byte : config.index_key) byte = static_cast<uint8_t>(random());
  config.index_location = Location(backend, "ombrix_bench_keys");
  config.data_location = Location(backend, "ombrix_bench_keys");
  config.items_location = Location(backend, "ombrix_bench_keys");
  config.config_location = Location(backend, "ombrix_bench_config");
  config.cpu_threads = 0;  // the benchmarks set the thread count themselves
  config.gpu_operations = 0;
  config.max_cache_size = cache_mib;
  config.vocab_size = kClusters;
  config.payload_size = kPayloadSize;
  return config;
}

// 100,000 items with 128 random floats, metadata, spread round-robin over the clusters.
const OmbrixQuantizedVector& Items() {
  // The batch is built once, on first use, with fixed seed 7, so every index gets identical data.
  // Callers copy it before AddItems.
  static const OmbrixQuantizedVector batch = [] {
    OmbrixQuantizedVector b;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    b.payloads = ombrix::Array2D<uint8_t>(kIngestItems, kPayloadSize);
    for (uint64_t i = 0; i < kIngestItems; ++i) {
      // With i % 10, item 13 goes to cluster 3, and each cluster ends with 10,000 items.
      b.input_tokens.push_back(static_cast<uint32_t>(i % kClusters));
      b.item_ids.push_back("item-" + std::to_string(i));
      b.metadata.push_back("{\"category\":\"c" + std::to_string(i % 17) + "\",\"rank\":" + std::to_string(i) + "}");
      // Each 512-byte payload row is filled as 128 floats.
      float* row = reinterpret_cast<float*>(b.payloads.row(i));
      for (uint64_t d = 0; d < kDimension; ++d) row[d] = value(random);
    }
    return b;
  }();
  return batch;
}

std::vector<uint32_t> ProbedClusters() {
  std::vector<uint32_t> probed(kProbedClusters);
  for (uint32_t c = 0; c < kProbedClusters; ++c) probed[c] = c;
  return probed;
}

// Restores the previous OpenMP maximum thread count when it leaves scope, so a benchmark's thread
// argument does not leak into the next one.
class ThreadCount {
 public:
  explicit ThreadCount(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ThreadCount() { omp_set_num_threads(previous_); }

 private:
  int previous_;
};

// Pausing timing leaves config, client creation, the batch copy and deletion out of the
// measurement. Only AddItems into an empty index is timed.
void BM_AddItems(benchmark::State& state, Backend backend) {
  ThreadCount threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto config = IndexConfig(backend, std::nullopt);
    auto client = std::make_unique<Client>(config);
    OmbrixQuantizedVector batch = Items();
    state.ResumeTiming();
    client->AddItems(batch);
    state.PauseTiming();
    // The index is deleted each iteration so server tables do not accumulate one index per run.
    client->DeleteIndex(true);
    client.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kIngestItems);
}

// Per backend, one index of 100,000 items read by a core without cache and a core with one.
struct RetrievalIndex {
  std::unique_ptr<Client> cold;
  std::unique_ptr<Client> warm;
};

std::map<std::string, RetrievalIndex>& RetrievalIndexes() {
  static std::map<std::string, RetrievalIndex> indexes;
  return indexes;
}

// Built lazily once per backend name and shared by the cold, warm and bound benchmarks. A non-null
// cold client means setup is already done.
RetrievalIndex& RetrievalIndexOf(const Backend& backend) {
  RetrievalIndex& index = RetrievalIndexes()[backend.name];
  if (index.cold) return index;
  auto config = IndexConfig(backend, std::nullopt);
  index.cold = std::make_unique<Client>(config);
  OmbrixQuantizedVector batch = Items();
  index.cold->AddItems(batch);
  if (backend.location == ombrix::Location::MEMORY) {  // memory stores are the core's own
    // Memory needs a second, separately filled index for the warm client, using a 1024 cache size.
    auto warm_config = IndexConfig(backend, 1024);
    index.warm = std::make_unique<Client>(warm_config);
    OmbrixQuantizedVector copy = Items();
    index.warm->AddItems(copy);
  } else {
    ombrix_encrypted_index::ExistingIndexConfig existing;
    // Only the base part of the config is copied, so the warm client opens the cold index under
    // the same name, key and locations.
    static_cast<ombrix_encrypted_index::BaseIndexConfig&>(existing) = config;
    existing.max_cache_size = 1024;
    index.warm = std::make_unique<Client>(existing);
  }
  return index;
}

void BM_RetrieveCold(benchmark::State& state, Backend backend) {
  Client& client = *RetrievalIndexOf(backend).cold;
  ThreadCount threads(static_cast<int>(state.range(0)));
  std::vector<uint32_t> probed = ProbedClusters();
  for (auto _ : state) {
    auto result = client.RetrieveNeighbors(probed);
    // Expects 8 × 10,000 = 80,000 entries. A mismatch marks the benchmark as failed rather than
    // timing a wrong result.
    if (result.item_ids.size() != kProbedItems) state.SkipWithError("wrong number of entries");
    benchmark::DoNotOptimize(result.item_ids.data());
  }
  state.SetItemsProcessed(state.iterations() * kProbedItems);
}

// The untimed call before the loop fills the cache, so every timed retrieval is served from it.
void BM_RetrieveWarm(benchmark::State& state, Backend backend) {
  Client& client = *RetrievalIndexOf(backend).warm;
  ThreadCount threads(static_cast<int>(state.range(0)));
  std::vector<uint32_t> probed = ProbedClusters();
  client.RetrieveNeighbors(probed);  // fills the cache
  for (auto _ : state) {
    auto result = client.RetrieveNeighbors(probed);
    if (result.item_ids.size() != kProbedItems) state.SkipWithError("wrong number of entries");
    benchmark::DoNotOptimize(result.item_ids.data());
  }
  state.SetItemsProcessed(state.iterations() * kProbedItems);
}

// The cryptographic floor of a cold retrieval, measured interleaved with it so that both see the
// same machine: the query tokens of the probed clusters (cpu::GenerateQueryTokens), then one
// AES-GCM open per record of those clusters (DecryptItems), with the same thread count.
struct ColdVersusBound {
  double retrieval_ns = 0;
  double bound_ns = 0;
};

// Keyed by thread count. main prints these entries after all runs.
std::map<int, ColdVersusBound>& ColdVersusBoundResults() {
  static std::map<int, ColdVersusBound> results;
  return results;
}

// Wall-clock nanoseconds of one call, taken from steady_clock.
template <typename Step>
double NanosecondsOf(Step&& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_ColdRetrievalVersusBound(benchmark::State& state) {
  const Backend memory = AvailableBackends().front();
  Client& client = *RetrievalIndexOf(memory).cold;
  const int thread_count = static_cast<int>(state.range(0));
  ThreadCount threads(thread_count);
  // These keys are independent of the client's index key, since the bound only needs the cost of
  // generating tokens, not tokens that match stored data.
  codec::Bytes32 seed_key{}, salt_key{};
  seed_key.fill(3);
  salt_key.fill(4);
  const auto salts_and_seeds = codec::ComputeAllSaltsAndSeeds(kClusters, seed_key, salt_key);
  // 10,000 positions per cluster, so the 8 probed clusters give 80,000 token positions, the same
  // number the retrieval returns.
  const std::vector<uint32_t> counter_map(kClusters, kItemsPerCluster);
  // Sealed once and reused for every thread count. It seals the first 80,000 items, as many as the
  // probed clusters hold, each under a key filled with 5.
  static const auto sealed = [] {
    const OmbrixQuantizedVector& items = Items();
    const std::vector<uint32_t> tokens(items.input_tokens.begin(), items.input_tokens.begin() + kProbedItems);
    const std::vector<std::string> ids(items.item_ids.begin(), items.item_ids.begin() + kProbedItems);
    const auto metadata = codec::ConvertMetadataToByteVectors(
        {items.metadata.begin(), items.metadata.begin() + kProbedItems});
    const auto records = codec::CreateDataBuffersWithSpan(ids, tokens, items.payloads, 0, kProbedItems,
                                                          metadata, kPayloadSize);
    std::array<uint8_t, 32> key{};
    key.fill(5);
    return std::make_pair(key, codec::EncryptItems(records, key));
  }();
  std::vector<uint32_t> probed = ProbedClusters();
  ColdVersusBound totals;
  for (auto _ : state) {
    // The retrieval and the bound run back to back in each iteration, so both see the same machine
    // state.
    const double retrieval = NanosecondsOf([&] {
      benchmark::DoNotOptimize(client.RetrieveNeighbors(probed).item_ids.data());
    });
    const double bound = NanosecondsOf([&] {
      benchmark::DoNotOptimize(
          codec::cpu::GenerateQueryTokens(probed, salts_and_seeds, counter_map, kDepth).labels.data());
      benchmark::DoNotOptimize(codec::DecryptItems(sealed.second, sealed.first).data());
    });
    // Only the retrieval time is reported as the benchmark time, because the benchmark uses
    // UseManualTime.
    state.SetIterationTime(retrieval / 1e9);
    totals.retrieval_ns += retrieval;
    totals.bound_ns += bound;
  }
  // bound_ms is the average per iteration. ratio is the ratio of the summed times, for example 200
  // ms / 160 ms = 1.25.
  state.counters["bound_ms"] = totals.bound_ns / 1e6 / state.iterations();
  state.counters["ratio"] = totals.retrieval_ns / totals.bound_ns;
  // A later run with the same thread count overwrites the earlier entry.
  ColdVersusBoundResults()[thread_count] = totals;
}

// 3 iterations on memory, 1 on servers. The same count goes into Iterations and into the lookup
// name.
int IterationsOn(const Backend& backend) { return backend.location == ombrix::Location::MEMORY ? 3 : 1; }

// Builds the name that Iterations and UseRealTime produce. For example,
// Name("BM_RetrieveWarm/Memory", 8) gives
// "BM_RetrieveWarm/Memory/threads:8/iterations:3/real_time".
std::string Name(const std::string& benchmark, int threads, int iterations = 3) {
  return benchmark + "/threads:" + std::to_string(threads) + "/iterations:" +
         std::to_string(iterations) + "/real_time";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Backend> backends = AvailableBackends();
  for (const Backend& backend : backends) {
    // Registered at run time because the set of backends depends on environment variables.
    benchmark::RegisterBenchmark(("BM_AddItems/" + backend.name).c_str(), BM_AddItems, backend)
        ->ArgName("threads")->Arg(1)->Arg(8)->Iterations(IterationsOn(backend))->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_RetrieveCold/" + backend.name).c_str(), BM_RetrieveCold, backend)
        ->ArgName("threads")->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_RetrieveWarm/" + backend.name).c_str(), BM_RetrieveWarm, backend)
        ->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // Always registered on memory only, with 5 iterations. main's division by 5e6 assumes that
  // count.
  benchmark::RegisterBenchmark("BM_ColdRetrievalVersusBound/Memory", BM_ColdRetrievalVersusBound)
      ->ArgName("threads")->Arg(1)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

  ombrix_bench::SideBySideReporter reporter;
  const bool ran = ombrix_bench::RunAll(argc, argv, reporter);
  // Indexes are deleted before the run result is checked, so they are removed even when a run
  // failed. A warm client outside memory shares the cold index, so only the cold deletion applies
  // there.
  for (auto& [name, index] : RetrievalIndexes()) {
    if (index.cold) index.cold->DeleteIndex(true);
    if (index.warm && name == "Memory") index.warm->DeleteIndex(true);
  }
  if (!ran) return 1;

  for (const Backend& backend : backends) {
    for (int threads : kThreadCounts) {
      const auto per_second = [&](const std::string& benchmark, uint64_t items, int iterations) {
        const double ns = reporter.Nanoseconds(Name(benchmark + "/" + backend.name, threads, iterations));
        // Example: 80,000 items in 40,000,000 ns gives 2,000,000 items/s. A missing result prints
        // 0.
        return ns > 0 ? items / (ns / 1e9) : 0.0;
      };
      std::printf("%-8s %d thread(s): AddItems %.0f items/s, cold retrieval %.0f items/s, warm %.0f items/s\n",
                  backend.name.c_str(), threads, per_second("BM_AddItems", kIngestItems, IterationsOn(backend)),
                  per_second("BM_RetrieveCold", kProbedItems, 3), per_second("BM_RetrieveWarm", kProbedItems, 3));
    }
  }
  for (const Backend& backend : backends) {
    // The warm single-thread time is the baseline for each speed-up. The 1-thread line itself
    // shows 1.00.
    const double single = reporter.Nanoseconds(Name("BM_RetrieveWarm/" + backend.name, 1));
    for (int threads : kWarmThreadCounts) {
      const double time = reporter.Nanoseconds(Name("BM_RetrieveWarm/" + backend.name, threads));
      if (single > 0 && time > 0) {
        std::printf("%-8s warm retrieval, %d thread(s): %.1f ms, speed-up %.2f over 1 thread "
                    "(target >= 3 at 8)\n", backend.name.c_str(), threads, time / 1e6, single / time);
      }
    }
  }
  for (const auto& [threads, totals] : ColdVersusBoundResults()) {
    // Dividing the sum over 5 runs by 5e6 turns it into milliseconds per run. For example,
    // 200,000,000 ns / 5e6 = 40 ms.
    std::printf("cold retrieval on memory, %d thread(s): %.1f ms vs tokens + record opens %.1f ms "
                "(interleaved, 5 runs): ratio %.3f (target <= 1.3)\n", threads,
                totals.retrieval_ns / 5e6, totals.bound_ns / 5e6, totals.retrieval_ns / totals.bound_ns);
  }
  return 0;
}
