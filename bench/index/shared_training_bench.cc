// What sharing an index with a trainer costs when no training runs, on PostgreSQL and Redis
// (build/services.env): an upsert of 100 items with metadata into a trained IVF-Flat index, a
// query (top 10 of 4 probes of 16 lists, no cache), and the read of the training record that
// they add (an upsert reads it between its map read and its map write and again after its writes,
// a query after its retrieval). Prints the added reads as a share of an upsert and of a query. The metadata
// summaries' compare-and-set takes the place of the plain write it replaces and is inside the
// upsert's time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/client.h"
#include "server_backends.h"
#include "side_by_side.h"

namespace {

constexpr uint64_t kDimension = 32;
constexpr uint64_t kStored = 10000;
constexpr uint64_t kBatch = 100;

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

// One trained index per backend, made once.
struct Fixture {
  std::unique_ptr<ombrix::Client> client;
  std::unique_ptr<ombrix::EncryptedIndex> index;
};

Fixture& TrainedIndex(const ombrix_bench::Backend& backend) {
  static std::map<std::string, Fixture> made;
  Fixture& fixture = made[backend.name];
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

void Upsert(benchmark::State& state, const ombrix_bench::Backend& backend) {
  ombrix::EncryptedIndex& index = *TrainedIndex(backend).index;
  uint64_t next = 0;
  for (auto _ : state) {
    ombrix::Array2D<float> vectors = RandomVectors(kBatch, static_cast<uint32_t>(next));
    index.Upsert(Ids("u", next, kBatch), vectors, {}, Metadata(kBatch));
    next += kBatch;
  }
}

void Query(benchmark::State& state, const ombrix_bench::Backend& backend) {
  ombrix::EncryptedIndex& index = *TrainedIndex(backend).index;
  ombrix::QueryParams params;
  params.top_k = 10;
  params.n_probes = 4;
  uint32_t seed = 0;
  for (auto _ : state) {
    ombrix::Array2D<float> query = RandomVectors(1, seed++);
    benchmark::DoNotOptimize(index.Query(query, params));
  }
}

void TrainingRecordRead(benchmark::State& state, const ombrix_bench::Backend& backend) {
  ombrix_encrypted_index::Client& client = *TrainedIndex(backend).index->index_client;
  for (auto _ : state) benchmark::DoNotOptimize(client.LoadTrainingRecord());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<ombrix_bench::Backend> backends = ombrix_bench::ServerBackends();
  for (const ombrix_bench::Backend& backend : backends) {
    benchmark::RegisterBenchmark(("Upsert100/" + backend.name).c_str(), Upsert, backend)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Query/" + backend.name).c_str(), Query, backend)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("TrainingRecordRead/" + backend.name).c_str(), TrainingRecordRead, backend)
        ->Unit(benchmark::kMicrosecond);
  }
  ombrix_bench::SideBySideReporter reporter;
  ombrix_bench::RunAll(argc, argv, reporter);
  for (const ombrix_bench::Backend& backend : backends) {
    const double record = reporter.Nanoseconds("TrainingRecordRead/" + backend.name);
    const double upsert = reporter.Nanoseconds("Upsert100/" + backend.name);
    const double query = reporter.Nanoseconds("Query/" + backend.name);
    if (record == 0 || upsert == 0 || query == 0) continue;
    std::printf("%s: the training-record reads add %.2f%% to an upsert of %llu items (two reads) and %.2f%% to a "
                "query (one read)\n",
                backend.name.c_str(), 100.0 * 2 * record / (upsert - 2 * record),
                static_cast<unsigned long long>(kBatch), 100.0 * record / (query - record));
  }
  return 0;
}
