// Fixed costs of the client API:
//   - `Client` construction plus `CreateIndex`, and `CreateIndex` alone, on memory with no telemetry endpoint (the
//     aggregator's start and stop, the "init" events, the guard, key derivation, the four stores
//     and the stored configuration);
//   - the pick-up that runs before every upsert and query (one read of the stored configuration,
//     one opening, one verification) on PostgreSQL and Redis, for an untrained index and for a
//     trained IVF-Flat index of 256 lists x 128 dimensions, whose centroids travel in that item;
//   - next to it, the core's AddItems of 100 items of 128 dimensions on the same backend (the
//     write of a 100-item upsert), so the pick-up's share of such an upsert is printed.
// Servers come from OMBRIX_TEST_POSTGRES / OMBRIX_TEST_REDIS and are skipped when unset.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "index/client.h"
#include "server_backends.h"
#include "side_by_side.h"

namespace {

constexpr uint64_t kDimension = 128;
constexpr int32_t kTrainedLists = 256;
constexpr size_t kBatchItems = 100;
constexpr const char* kKeysTable = "ombrix_api_bench_keys";
constexpr const char* kConfigTable = "ombrix_api_bench_config";

using ombrix_bench::Backend;
using ombrix_bench::ServerBackends;

ombrix::Logger& QuietLogger() {
  static ombrix::Logger logger;
  logger.configure(ombrix::LogLevel::CRITICAL, false, "");
  return logger;
}

std::array<uint8_t, 32> Key(uint32_t seed) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 131 + i * 7 + 1);
  return key;
}

std::string UniqueName(const std::string& prefix) {
  static uint64_t counter = 0;
  return prefix + "_" + std::to_string(std::rand()) + "_" + std::to_string(++counter);
}

std::unique_ptr<ombrix::Client> MakeClient(const Backend& backend) {
  const ombrix::DBConfig keys(backend.location, std::string(kKeysTable), backend.connection);
  const ombrix::DBConfig configs(backend.location, std::string(kConfigTable), backend.connection);
  return std::make_unique<ombrix::Client>("bench-api-key", keys, configs, keys, 1, ombrix::GPUConfig::NONE);
}

void BM_ClientAndCreateIndex(benchmark::State& state) {
  const ombrix::DBConfig memory(ombrix::Location::MEMORY);
  uint32_t created = 0;
  for (auto _ : state) {
    ombrix::Client client("bench-api-key", memory, memory, memory, 1, ombrix::GPUConfig::NONE);
    auto index = client.CreateIndex("bench_" + std::to_string(++created), Key(created),
                                    ombrix::IndexIVFFlat(kDimension), std::nullopt, std::nullopt, &QuietLogger());
    benchmark::DoNotOptimize(index);
  }
}

// CreateIndex alone, on one client made before the loop.
void BM_CreateIndex(benchmark::State& state) {
  const ombrix::DBConfig memory(ombrix::Location::MEMORY);
  ombrix::Client client("bench-api-key", memory, memory, memory, 1, ombrix::GPUConfig::NONE);
  uint32_t created = 0;
  for (auto _ : state) {
    auto index = client.CreateIndex("bench_" + std::to_string(++created), Key(created),
                                    ombrix::IndexIVFFlat(kDimension), std::nullopt, std::nullopt, &QuietLogger());
    benchmark::DoNotOptimize(index);
  }
}

// A new index of kDimension on `backend`, trained with `lists` lists when `lists` is not 0.
std::unique_ptr<ombrix::EncryptedIndex> NewIndex(ombrix::Client& client, const std::string& name, int32_t lists) {
  auto index = client.CreateIndex(name, Key(7), ombrix::IndexIVFFlat(kDimension), std::nullopt, std::nullopt,
                                  &QuietLogger());
  if (lists == 0) return index;
  std::vector<float> centroids(lists * kDimension);
  for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = static_cast<float>(i % 1009) / 1009.0f;
  index->index_config->n_lists(lists);
  index->quantizer_models.coarse = {{lists, ombrix::Array2D<float>(std::move(centroids), kDimension)}};
  index->is_trained = true;
  index->quantizer_version = 1;
  index->index_client->StoreIndexConfig(index->SerializeIndexClass());
  return index;
}

void BM_PickUp(benchmark::State& state, Backend backend, int32_t lists) {
  auto client = MakeClient(backend);
  const std::string name = UniqueName("pickup");
  auto writer = NewIndex(*client, name, lists);
  auto reader = client->LoadIndex(name, Key(7), std::nullopt, &QuietLogger());
  reader->CheckAndReloadQuantizers();
  for (auto _ : state) benchmark::DoNotOptimize(reader->CheckAndReloadQuantizers());
  state.counters["config_bytes"] = static_cast<double>(writer->SerializeIndexClass().size());
  writer->DeleteIndex();
}

void BM_AddItems100(benchmark::State& state, Backend backend) {
  auto client = MakeClient(backend);
  auto index = NewIndex(*client, UniqueName("add"), 0);
  uint64_t batches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ombrix_encrypted_index::OmbrixQuantizedVector batch;
    batch.payloads = ombrix::Array2D<uint8_t>(kBatchItems, kDimension * 4);
    for (size_t i = 0; i < kBatchItems; ++i) {
      batch.input_tokens.push_back(0);
      batch.item_ids.push_back("item-" + std::to_string(batches) + "-" + std::to_string(i));
      batch.metadata.push_back("");
      for (uint64_t b = 0; b < kDimension * 4; ++b) batch.payloads.row(i)[b] = static_cast<uint8_t>(i + b);
    }
    ++batches;
    state.ResumeTiming();
    index->index_client->AddItems(batch);
  }
  index->DeleteIndex();
}

}  // namespace

int main(int argc, char** argv) {
  unsetenv("OMBRIX_TELEMETRY_ENDPOINT");
  benchmark::RegisterBenchmark("BM_ClientAndCreateIndex/Memory", BM_ClientAndCreateIndex)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_CreateIndex/Memory", BM_CreateIndex)->Unit(benchmark::kMicrosecond);
  const std::vector<Backend> servers = ServerBackends();
  for (const Backend& backend : servers) {
    for (int32_t lists : {0, kTrainedLists}) {
      benchmark::RegisterBenchmark(("BM_PickUp/" + backend.name + "/" + std::to_string(lists)).c_str(), BM_PickUp,
                                   backend, lists)
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("BM_AddItems100/" + backend.name).c_str(), BM_AddItems100, backend)
        ->Unit(benchmark::kMicrosecond);
  }
  ombrix_bench::SideBySideReporter reporter;
  if (!ombrix_bench::RunAll(argc, argv, reporter)) return 1;

  std::printf("\nClient + CreateIndex on memory, no telemetry endpoint: %.1f us (CreateIndex alone %.1f us)\n",
              reporter.Nanoseconds("BM_ClientAndCreateIndex/Memory") / 1e3,
              reporter.Nanoseconds("BM_CreateIndex/Memory") / 1e3);
  for (const Backend& backend : servers) {
    const double add = reporter.Nanoseconds("BM_AddItems100/" + backend.name);
    for (int32_t lists : {0, kTrainedLists}) {
      const double pickup = reporter.Nanoseconds("BM_PickUp/" + backend.name + "/" + std::to_string(lists));
      if (pickup == 0 || add == 0) continue;
      std::printf("%-8s pick-up (%s): %.1f us per call = %.1f%% of pick-up + 100-item AddItems (%.1f us)\n",
                  backend.name.c_str(), lists == 0 ? "untrained" : "trained, 256 x 128 centroids", pickup / 1e3,
                  100.0 * pickup / (pickup + add), add / 1e3);
    }
  }
  return 0;
}
