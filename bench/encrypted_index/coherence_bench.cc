// What keeping a cache coherent with other processes costs per retrieval on PostgreSQL and Redis
// (the servers named by OMBRIX_TEST_POSTGRES / OMBRIX_TEST_REDIS; none set, nothing runs).
// A client with its cache on reads the removal epoch (one small read of the index store) beside
// the counter map at every retrieval; with the index identity, which every counter-map load
// checks, that read fetches two keys (the epoch and the identity) in the one request, and a
// client without a cache makes it too. Measured side by side on one index of 10 clusters of 1,000
// items each: the epoch read alone, the read of both, the counter-map read every retrieval already
// made, a retrieval of one cluster served from the cache, the same retrieval without a cache,
// and an upsert of 100 items.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backing_store/factory.h"
#include "crypto/sha3.h"
#include "encrypted_index/client.h"
#include "server_backends.h"
#include "side_by_side.h"

namespace {

namespace backing_store = ombrix_encrypted_index::internal::backing_store;
using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::Client;

constexpr uint32_t kClusters = 10;
constexpr uint64_t kItemsPerCluster = 1000;
constexpr uint64_t kPayloadSize = 128 * sizeof(float);
constexpr int kIterations = 200;

using ombrix_bench::Backend;
using ombrix_bench::ServerBackends;

// One index per backend, a client with a cache and one without, and a keystore on its index store.
struct CoherenceIndex {
  ombrix_encrypted_index::NewIndexConfig config;
  std::unique_ptr<Client> cached;
  std::unique_ptr<Client> uncached;
  std::unique_ptr<backing_store::Keystore> index_store;
};

std::map<std::string, CoherenceIndex>& Indexes() {
  static std::map<std::string, CoherenceIndex> indexes;
  return indexes;
}

ombrix_encrypted_index::NewIndexConfig IndexConfig(const Backend& backend) {
  std::mt19937_64 random{std::random_device{}()};
  ombrix_encrypted_index::NewIndexConfig config;
  config.index_name = "coherence_bench_" + std::to_string(random());
  for (uint8_t& byte : config.index_key) byte = static_cast<uint8_t>(random());
  const ombrix::DBConfig keys(backend.location, "ombrix_bench_keys", backend.connection);
  config.index_location = config.data_location = config.items_location = keys;
  config.config_location = ombrix::DBConfig(backend.location, "ombrix_bench_config", backend.connection);
  config.cpu_threads = 1;
  config.vocab_size = kClusters;
  config.payload_size = kPayloadSize;
  return config;
}

CoherenceIndex& IndexOf(const Backend& backend) {
  CoherenceIndex& index = Indexes()[backend.name];
  if (index.uncached) return index;
  index.config = IndexConfig(backend);
  index.uncached = std::make_unique<Client>(index.config);
  ombrix_encrypted_index::OmbrixQuantizedVector batch;
  const uint64_t items = kClusters * kItemsPerCluster;
  batch.payloads = ombrix::Array2D<uint8_t>(items, kPayloadSize);
  for (uint64_t i = 0; i < items; ++i) {
    batch.input_tokens.push_back(static_cast<uint32_t>(i % kClusters));
    batch.item_ids.push_back("item-" + std::to_string(i));
    batch.metadata.push_back("{\"rank\":" + std::to_string(i) + "}");
    for (uint64_t b = 0; b < kPayloadSize; ++b) batch.payloads.row(i)[b] = static_cast<uint8_t>(i + b);
  }
  index.uncached->AddItems(batch);

  ombrix_encrypted_index::ExistingIndexConfig existing;
  static_cast<ombrix_encrypted_index::BaseIndexConfig&>(existing) = index.config;
  existing.max_cache_size = 256;
  index.cached = std::make_unique<Client>(existing);

  const std::string& name = index.config.index_name;
  const auto name_key = ombrix_encrypted_index::internal::cryptography::ComputeHMAC256(
      index.config.index_key, std::vector<uint8_t>(name.begin(), name.end()));
  uint64_t hashed = 0;
  for (int i = 0; i < 8; ++i) hashed = (hashed << 8) | name_key[i];
  index.index_store = backing_store::CreateKeystore(index.config.index_location, name, hashed,
                                                    BackingStoreType::INDEX);
  return index;
}

void BM_EpochRead(benchmark::State& state, Backend backend) {
  auto& store = *IndexOf(backend).index_store;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.GetItem(ombrix_encrypted_index::REMOVAL_EPOCH_KEY).data());
  }
}

void BM_EpochAndIdentityRead(benchmark::State& state, Backend backend) {
  auto& store = *IndexOf(backend).index_store;
  const std::vector<uint64_t> keys = {ombrix_encrypted_index::REMOVAL_EPOCH_KEY,
                                      ombrix_encrypted_index::INDEX_IDENTITY_KEY};
  for (auto _ : state) benchmark::DoNotOptimize(store.BatchGetVariable(keys).data());
}

void BM_MapRead(benchmark::State& state, Backend backend) {
  auto& store = *IndexOf(backend).index_store;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.GetMap(ombrix_encrypted_index::COUNTER_MAP_KEY,
                                          ombrix_encrypted_index::COUNTER_MAP_VERSION_KEY)
                                 .first.data());
  }
}

void Retrieve(benchmark::State& state, Client& client) {
  std::vector<uint32_t> probed = {3};
  client.RetrieveNeighbors(probed);  // fills a cache
  for (auto _ : state) {
    auto result = client.RetrieveNeighbors(probed);
    if (result.item_ids.size() != kItemsPerCluster) state.SkipWithError("wrong number of entries");
    benchmark::DoNotOptimize(result.item_ids.data());
  }
}

void BM_RetrieveCached(benchmark::State& state, Backend backend) { Retrieve(state, *IndexOf(backend).cached); }
void BM_RetrieveUncached(benchmark::State& state, Backend backend) { Retrieve(state, *IndexOf(backend).uncached); }

// Upserts of 100 new items into one cluster (with metadata) through the client without a cache.
void BM_Upsert(benchmark::State& state, Backend backend) {
  Client& client = *IndexOf(backend).uncached;
  constexpr uint64_t kBatch = 100;
  uint64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ombrix_encrypted_index::OmbrixQuantizedVector batch;
    batch.payloads = ombrix::Array2D<uint8_t>(kBatch, kPayloadSize);
    for (uint64_t i = 0; i < kBatch; ++i, ++next) {
      batch.input_tokens.push_back(9);
      batch.item_ids.push_back("upserted-" + std::to_string(next));
      batch.metadata.push_back("{\"rank\":" + std::to_string(next) + "}");
    }
    state.ResumeTiming();
    client.AddItems(batch);
  }
}

std::string Name(const std::string& benchmark, const Backend& backend) {
  return benchmark + "/" + backend.name + "/iterations:" + std::to_string(kIterations);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Backend> backends = ServerBackends();
  for (const Backend& backend : backends) {
    using Function = void (*)(benchmark::State&, Backend);
    const std::pair<const char*, Function> benchmarks[] = {
        {"BM_EpochRead", BM_EpochRead},
        {"BM_EpochAndIdentityRead", BM_EpochAndIdentityRead},
        {"BM_MapRead", BM_MapRead},
        {"BM_RetrieveCached", BM_RetrieveCached},
        {"BM_RetrieveUncached", BM_RetrieveUncached},
        {"BM_Upsert", BM_Upsert}};
    for (const auto& [name, function] : benchmarks) {
      benchmark::RegisterBenchmark((std::string(name) + "/" + backend.name).c_str(), function, backend)
          ->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
    }
  }
  ombrix_bench::SideBySideReporter reporter;
  const bool ran = ombrix_bench::RunAll(argc, argv, reporter);
  for (auto& [name, index] : Indexes()) {
    if (index.uncached) index.uncached->DeleteIndex(true);
  }
  if (!ran) return 1;

  for (const Backend& backend : backends) {
    const double epoch = reporter.Nanoseconds(Name("BM_EpochRead", backend));
    const double map = reporter.Nanoseconds(Name("BM_MapRead", backend));
    const double cached = reporter.Nanoseconds(Name("BM_RetrieveCached", backend));
    const double uncached = reporter.Nanoseconds(Name("BM_RetrieveUncached", backend));
    if (epoch == 0 || cached == 0 || uncached == 0) continue;
    std::printf("%-8s removal-epoch read %.1f us per retrieval (counter-map read %.1f us): %.1f%% of a "
                "retrieval of one cached cluster of %llu items (%.1f us), %.1f%% of the same "
                "retrieval without a cache (%.1f us)\n",
                backend.name.c_str(), epoch / 1e3, map / 1e3, 100 * epoch / cached,
                static_cast<unsigned long long>(kItemsPerCluster), cached / 1e3,
                100 * epoch / uncached, uncached / 1e3);
    // With a cache the identity rides on the epoch read; without one the read of both is new.
    const double both = reporter.Nanoseconds(Name("BM_EpochAndIdentityRead", backend));
    const double upsert = reporter.Nanoseconds(Name("BM_Upsert", backend));
    if (both == 0 || upsert == 0) continue;
    std::printf("%-8s identity check: epoch and identity read %.1f us against the epoch alone %.1f us: "
                "adds %.1f us (%.1f%%) to a cached retrieval; adds %.1f us (%.1f%% of a cached "
                "retrieval) to an upsert of 100 items (%.1f us, %.1f%%) and to an uncached retrieval "
                "(%.1f%%)\n",
                backend.name.c_str(), both / 1e3, epoch / 1e3, (both - epoch) / 1e3,
                100 * (both - epoch) / cached, both / 1e3, 100 * both / cached, upsert / 1e3,
                100 * both / upsert, 100 * both / uncached);
  }
  return 0;
}
