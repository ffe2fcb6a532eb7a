// What sharing an index with a trainer costs when no training runs, on PostgreSQL and Redis
// (build/services.env): an upsert of 100 items with metadata into a trained IVF-Flat index of
// 10,000 x 32 and a query (top 10 of 4 probes of 16 lists, no cache), each followed by the one read
// of the training record it adds (an upsert after its writes, a query after its retrieval; the
// record read before an upsert's map write comes in the batch that reads the map's marks), timed
// apart in the same iterations. The counter record_reads_share_% is what that read adds to the
// operation. The metadata summaries' compare-and-set takes the place of the plain write it
// replaces and is inside the upsert's time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/client.h"
#include "server_backends.h"

namespace {

constexpr uint64_t kDimension = 32;
constexpr uint64_t kStored = 10000;
constexpr uint64_t kBatch = 100;
constexpr int kQueryIterations = 300;
constexpr int kUpsertIterations = 100;

// "<prefix><first>", "<prefix><first + 1>", ...
std::vector<std::string> Ids(const std::string& prefix, uint64_t first, uint64_t rows) {
  std::vector<std::string> ids;
  ids.reserve(rows);
  while (ids.size() < rows) ids.push_back(prefix + std::to_string(first + ids.size()));
  return ids;
}

ombrix::Array2D<float> RandomVectors(uint64_t rows, uint32_t seed) {
  ombrix::Array2D<float> vectors(rows, kDimension);
  std::mt19937 generator(seed);
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::generate(vectors.data.begin(), vectors.data.end(), [&] { return value(generator); });
  return vectors;
}

std::vector<std::string> Metadata(uint64_t rows) {
  std::vector<std::string> metadata(rows);
  for (uint64_t i = 0; i < rows; ++i) metadata[i] = R"({"group":)" + std::to_string(i % 10) + "}";
  return metadata;
}

// One trained index per backend, made once and deleted by DropIndexes.
struct Fixture {
  std::unique_ptr<ombrix::Client> client;
  std::unique_ptr<ombrix::EncryptedIndex> index;
};

std::map<std::string, Fixture>& Made() {
  static std::map<std::string, Fixture> made;
  return made;
}

void DropIndexes() {
  for (auto& [name, fixture] : Made()) {
    if (fixture.index) fixture.index->DeleteIndex();
    fixture.index.reset();
    fixture.client.reset();
  }
}

Fixture& TrainedIndex(const ombrix_bench::Backend& backend) {
  Fixture& fixture = Made()[backend.name];
  if (fixture.index) return fixture;
  const ombrix::DBConfig keys(backend.location, "ombrix_bench_shared_keys", backend.connection);
  const ombrix::DBConfig configs(backend.location, "ombrix_bench_shared_config", backend.connection);
  fixture.client = std::make_unique<ombrix::Client>("bench-api-key", keys, configs, keys, 0, ombrix::GPUConfig::NONE);
  std::array<uint8_t, 32> key{};
  key.fill(9);
  fixture.index = fixture.client->CreateIndex("shared" + std::to_string(getpid()) + backend.name, key,
                                              ombrix::IndexIVFFlat(kDimension), std::nullopt, std::nullopt, nullptr);
  for (uint64_t first = 0; first < kStored; first += 2000) {
    ombrix::Array2D<float> vectors = RandomVectors(2000, static_cast<uint32_t>(first));
    fixture.index->Upsert(Ids("s", first, 2000), vectors, {}, Metadata(2000));
  }
  ombrix::TrainingConfig training;
  training.n_lists = 16;
  training.max_iters = 10;
  training.batch_size = 1024;
  fixture.index->TrainIndex(training);
  return fixture;
}

using Clock = std::chrono::steady_clock;

// Runs `operation` and then `reads` reads of the training record in every iteration, timing both
// apart, and reports the reads' share of the operation without them (a busy machine slows both
// alike).
template <typename Operation>
void WithRecordReads(benchmark::State& state, const ombrix_bench::Backend& backend, int reads, Operation&& operation) {
  ombrix_encrypted_index::Client& client = *TrainedIndex(backend).index->index_client;
  double operation_seconds = 0;
  double read_seconds = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    operation();
    const auto operated = Clock::now();
    for (int r = 0; r < reads; ++r) benchmark::DoNotOptimize(client.LoadTrainingRecord());
    const auto read = Clock::now();
    operation_seconds += std::chrono::duration<double>(operated - started).count();
    read_seconds += std::chrono::duration<double>(read - operated).count();
  }
  // The operation's time includes the reads it makes itself.
  state.counters["record_reads_share_%"] = 100.0 * read_seconds / (operation_seconds - read_seconds);
}

void Query(benchmark::State& state, const ombrix_bench::Backend& backend) {
  ombrix::EncryptedIndex& index = *TrainedIndex(backend).index;
  ombrix::QueryParams params;
  params.top_k = 10;
  params.n_probes = 4;
  uint32_t seed = 0;
  WithRecordReads(state, backend, 1, [&] {
    ombrix::Array2D<float> query = RandomVectors(1, seed++);
    benchmark::DoNotOptimize(index.Query(query, params));
  });
}

void Upsert(benchmark::State& state, const ombrix_bench::Backend& backend) {
  ombrix::EncryptedIndex& index = *TrainedIndex(backend).index;
  uint64_t next = 0;
  WithRecordReads(state, backend, 1, [&] {
    ombrix::Array2D<float> vectors = RandomVectors(kBatch, static_cast<uint32_t>(next));
    index.Upsert(Ids("u", next, kBatch), vectors, {}, Metadata(kBatch));
    next += kBatch;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Queries first: the upserts grow the index (by at most kUpsertIterations x kBatch items).
  for (const ombrix_bench::Backend& backend : ombrix_bench::ServerBackends()) {
    benchmark::RegisterBenchmark(("Query/" + backend.name).c_str(), Query, backend)
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(kQueryIterations);
    benchmark::RegisterBenchmark(("Upsert100/" + backend.name).c_str(), Upsert, backend)
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(kUpsertIterations);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DropIndexes();
  return 0;
}
