// Upsert, training and query through the index API on memory stores, on clustered float32
// vectors (fixed seed): upsert into an untrained and into a trained IVF-Flat index (items per
// second), TrainIndex into 256 lists (k-means and re-ingest included), and warm-cache queries
// (8 probes, top 10, batches of 1,000 queries; time per query). Sizes: 100,000 x 128 by default,
// --benchmark_filter=.../1000000 for the 1M case. OMBRIX_BENCH_BACKEND=postgres or redis runs the
// upsert and training cases on the server of build/services.env (OMBRIX_TEST_POSTGRES or
// OMBRIX_TEST_REDIS) instead of memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/client.h"

namespace {

constexpr uint64_t kDimension = 128;
constexpr uint64_t kLists = 256;
constexpr uint64_t kQueries = 1000;

ombrix::Array2D<float> Clustered(uint64_t rows, uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> spread(0.0f, 0.1f);
  std::uniform_real_distribution<float> place(-1.0f, 1.0f);
  std::vector<float> centres(1000 * kDimension);
  std::mt19937 centre_generator(7);
  for (float& value : centres) value = place(centre_generator);
  ombrix::Array2D<float> vectors(rows, kDimension);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t centre = generator() % 1000;
    for (uint64_t d = 0; d < kDimension; ++d) vectors.row(r)[d] = centres[centre * kDimension + d] + spread(generator);
  }
  return vectors;
}

std::vector<std::string> Ids(const std::string& prefix, uint64_t rows) {
  std::vector<std::string> ids(rows);
  for (uint64_t i = 0; i < rows; ++i) ids[i] = prefix + std::to_string(i);
  return ids;
}

std::vector<std::string> Metadata(uint64_t rows) {
  std::vector<std::string> metadata(rows);
  for (uint64_t i = 0; i < rows; ++i) metadata[i] = R"({"group":)" + std::to_string(i % 10) + "}";
  return metadata;
}

std::unique_ptr<ombrix::EncryptedIndex> NewIndex(ombrix::Client& client,
                                                 std::optional<uint64_t> cache_mib = std::nullopt) {
  static int counter = 0;
  std::array<uint8_t, 32> key{};
  key.fill(7);
  return client.CreateIndex("bench" + std::to_string(getpid()) + "_" + std::to_string(counter++), key, ombrix::IndexIVFFlat(kDimension), cache_mib,
                            std::nullopt, nullptr);
}

std::unique_ptr<ombrix::Client> MemoryClient() {
  const ombrix::DBConfig memory(ombrix::Location::MEMORY);
  return std::make_unique<ombrix::Client>("bench-api-key", memory, memory, memory, 0, ombrix::GPUConfig::NONE);
}

// The client of the upsert and training cases: memory, or the server OMBRIX_BENCH_BACKEND names.
std::unique_ptr<ombrix::Client> BenchClient() {
  const char* backend = std::getenv("OMBRIX_BENCH_BACKEND");
  if (backend == nullptr || std::string(backend) == "memory") return MemoryClient();
  const bool postgres = std::string(backend) == "postgres";
  const char* connection = std::getenv(postgres ? "OMBRIX_TEST_POSTGRES" : "OMBRIX_TEST_REDIS");
  if (connection == nullptr) throw std::runtime_error("source build/services.env first");
  const auto location = postgres ? ombrix::Location::POSTGRES : ombrix::Location::REDIS;
  const ombrix::DBConfig keys(location, "ombrix_bench_keys", connection);
  const ombrix::DBConfig configs(location, "ombrix_bench_config", connection);
  return std::make_unique<ombrix::Client>("bench-api-key", keys, configs, keys, 0, ombrix::GPUConfig::NONE);
}

void Upsert(ombrix::EncryptedIndex& index, const std::string& prefix, const ombrix::Array2D<float>& vectors) {
  const uint64_t batch = 10000;
  const std::vector<std::string> metadata = Metadata(batch);
  for (uint64_t begin = 0; begin < vectors.rows; begin += batch) {
    ombrix::Array2D<float> part(std::vector<float>(vectors.row(begin), vectors.row(begin + batch)), kDimension);
    index.Upsert(Ids(prefix + std::to_string(begin) + "-", batch), part, {}, metadata);
  }
}

ombrix::TrainingConfig Training() {
  ombrix::TrainingConfig training;
  training.batch_size = 1024;
  training.max_iters = 25;
  training.tolerance = 1e-6;
  training.n_lists = kLists;
  return training;
}

void BM_UpsertUntrained(benchmark::State& state) {
  const auto vectors = Clustered(state.range(0), 1);
  auto client = BenchClient();
  for (auto _ : state) {
    state.PauseTiming();
    auto index = NewIndex(*client);
    state.ResumeTiming();
    Upsert(*index, "u", vectors);
    state.PauseTiming();
    index->DeleteIndex();
    state.ResumeTiming();
  }
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TrainIndex(benchmark::State& state) {
  const auto vectors = Clustered(state.range(0), 1);
  auto client = BenchClient();
  for (auto _ : state) {
    state.PauseTiming();
    auto index = NewIndex(*client);
    Upsert(*index, "t", vectors);
    state.ResumeTiming();
    index->TrainIndex(Training());
    state.PauseTiming();
    // The trained upsert on the same backend, then the index is removed.
    const auto more = Clustered(state.range(0), 3);
    const auto start = std::chrono::steady_clock::now();
    Upsert(*index, "r", more);
    state.counters["trained upsert items/s"] =
        static_cast<double>(more.rows) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    index->DeleteIndex();
    state.ResumeTiming();
  }
}

// A trained index of the given size with a cluster cache of 4 GiB (0: none), shared by the query
// and trained-upsert cases.
ombrix::EncryptedIndex& TrainedIndex(uint64_t rows, uint64_t cache_mib = 0) {
  static std::unique_ptr<ombrix::Client> client = MemoryClient();
  static std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<ombrix::EncryptedIndex>> indexes;
  auto& index = indexes[{rows, cache_mib}];
  if (!index) {
    index = NewIndex(*client, cache_mib == 0 ? std::nullopt : std::optional<uint64_t>(cache_mib));
    Upsert(*index, "q", Clustered(rows, 1));
    index->TrainIndex(Training());
  }
  return *index;
}

void BM_UpsertTrained(benchmark::State& state) {
  ombrix::EncryptedIndex& index = TrainedIndex(state.range(0));
  const auto vectors = Clustered(100000, 3);
  int round = 0;
  for (auto _ : state) Upsert(index, "r" + std::to_string(round++) + "-", vectors);
  state.counters["items/s"] = benchmark::Counter(100000.0, benchmark::Counter::kIsIterationInvariantRate);
}

// range(1): cluster cache in MiB; 0 fetches and opens every probed cluster on every query (the
// cost of a first query), 4096 serves them from the warm cache.
void BM_Query(benchmark::State& state) {
  ombrix::EncryptedIndex& index = TrainedIndex(state.range(0), state.range(1));
  ombrix::Array2D<float> queries = Clustered(kQueries, 2);
  ombrix::QueryParams params;
  params.top_k = 10;
  params.n_probes = 8;
  index.Query(queries, params);  // fills the cache when there is one
  for (auto _ : state) benchmark::DoNotOptimize(index.Query(queries, params));
  state.counters["us/query"] = benchmark::Counter(static_cast<double>(kQueries) * 1e-6,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

BENCHMARK(BM_UpsertUntrained)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TrainIndex)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UpsertTrained)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Query)->Args({100000, 0})->Args({100000, 4096})->Args({1000000, 4096})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
