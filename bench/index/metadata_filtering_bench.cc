// The index's filtering members end to end: PreFiltering of a 4,096-cluster index (dimension 128)
// whose summaries of three fields live sealed in a memory-backed core, and PostFiltering of
// 100,000 retrieved candidates with a three-condition filter that includes a "$regex".
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "index/encrypted_index.h"

namespace {

constexpr uint32_t kClusters = 4096;
constexpr uint64_t kDimension = 128;
constexpr std::size_t kCandidates = 100000;
// Indexed modulo 5 below.
const char* const kColours[] = {"red", "green", "blue", "black", "white"};

// Puts all four stores in memory, with a vocabulary of 4,096 clusters and payloads of 512 bytes
// (four per dimension).
std::unique_ptr<ombrix_encrypted_index::Client> MemoryCore() {
  ombrix_encrypted_index::NewIndexConfig config;
  config.index_name = "metadata_filtering_bench";
  config.index_key.fill(7);
  config.index_location = config.config_location = config.items_location = config.data_location =
      ombrix::DBConfig(ombrix::Location::MEMORY);
  config.cpu_threads = 1;
  config.vocab_size = kClusters;
  config.payload_size = 4 * kDimension;
  return std::make_unique<ombrix_encrypted_index::Client>(config);
}

// A single coarse level of 4,096 lists whose 128-value centroids are filled with i % 97.
ombrix::internal::QuantizerModels Models() {
  ombrix::internal::QuantizerModels models;
  std::vector<float> centroids(kClusters * kDimension);
  for (std::size_t i = 0; i < centroids.size(); ++i) centroids[i] = static_cast<float>(i % 97);
  models.coarse.push_back({static_cast<int32_t>(kClusters),
                           ombrix::Array2D<float>(std::move(centroids), kDimension)});
  return models;
}

void BM_PreFiltering(benchmark::State& state) {
  ombrix::Logger& logger = ombrix::Logger::instance();
  ombrix::EncryptedIndex index(MemoryCore(), Models(), logger);
  // Three items per cluster: an age, a colour and a tag each.
  std::vector<std::string> texts;
  std::vector<uint32_t> clusters;
  // Makes 12,288 texts, three per cluster. For example, c = 10 and k = 1 give age 11, colour
  // "green" and tag "t17". texts[i] belongs to clusters[i].
  for (uint32_t c = 0; c < kClusters; ++c) {
    for (uint32_t k = 0; k < 3; ++k) {
      texts.push_back(R"({"age": )" + std::to_string((c + k) % 90) + R"(, "color": ")" +
                      kColours[(c + k) % 5] + R"(", "tag": "t)" + std::to_string((c + 7 * k) % 64) +
                      R"("})");
      clusters.push_back(c);
    }
  }
  index.UpdateMetadata(texts, clusters);
  // Needs age of at least 85, a colour of red or blue, and tag "t17". With k = 0, age is c % 90
  // and the tag is c % 64.
  const std::string filter =
      R"({"$and": [{"age": {"$gte": 85}}, {"color": {"$in": ["red", "blue"]}}, {"tag": "t17"}]})";
  std::size_t passing = 0;
  for (auto _ : state) {
    auto [ids, models] = index.PreFiltering(filter);
    passing = ids.size();
    benchmark::DoNotOptimize(models);
  }
  // Reports the id count from the last iteration; every iteration runs the same filter.
  state.counters["passing"] = static_cast<double>(passing);
}
BENCHMARK(BM_PreFiltering)->Unit(benchmark::kMicrosecond);

void BM_PostFiltering(benchmark::State& state) {
  // Built with no core. The candidates below are passed to PostFiltering directly.
  ombrix::EncryptedIndex index(nullptr, Models(), ombrix::Logger::instance());
  ombrix_encrypted_index::QueryResult retrieved;
  for (std::size_t i = 0; i < kCandidates; ++i) {
    retrieved.item_ids.push_back("item-" + std::to_string(i));
    retrieved.metadata.push_back(R"({"age": )" + std::to_string(i % 90) + R"(, "color": ")" +
                                 kColours[i % 5] + R"(", "name": "item-)" + std::to_string(i) +
                                 R"("})");
  }
  // 101 boundaries (0, 1000, ..., 100000) split the candidates into 100 tokens of 1,000 each.
  for (std::size_t t = 0; t <= 100; ++t) retrieved.token_indices.push_back(t * kCandidates / 100);
  // One payload row per candidate, so the row count matches item_ids and metadata.
  retrieved.payloads = ombrix::Array2D<uint8_t>(kCandidates, 4 * kDimension);
  // The regex keeps names whose digits end in 7, such as "item-17".
  const std::string filter =
      R"({"$and": [{"age": {"$gte": 30}}, {"color": {"$in": ["red", "blue"]}},)"
      R"( {"name": {"$regex": "^item-[0-9]*7$"}}]})";
  std::size_t kept = 0;
  for (auto _ : state) {
    const ombrix_encrypted_index::QueryResult filtered = index.PostFiltering(retrieved, filter);
    kept = filtered.item_ids.size();
  }
  state.counters["kept"] = static_cast<double>(kept);
  // An iteration-invariant rate over 100,000 candidates, inverted, reports time per candidate
  // rather than candidates per second.
  state.counters["ns_per_candidate"] = benchmark::Counter(
      static_cast<double>(kCandidates), benchmark::Counter::kIsIterationInvariantRate |
                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_PostFiltering)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
