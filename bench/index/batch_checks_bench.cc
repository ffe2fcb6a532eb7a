// What the nesting check of metadata costs an upsert: a batch of 1,000 items (128-d vectors, metadata
// of five fields with a list, a nested object and a text holding brackets) upserted into an untrained
// IVF-Flat index on memory stores, next to the nesting check of the same metadata texts alone.
// Prints the check's share of the upsert.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/client.h"
#include "metadata/json_document.h"
#include "side_by_side.h"

namespace {

constexpr uint64_t kBatch = 1000;
constexpr uint64_t kDimension = 128;

std::vector<std::string> BatchMetadata() {
  const char* const topics[] = {"garden", "kitchen", "travel"};
  std::vector<std::string> texts(kBatch);
  for (uint64_t i = 0; i < kBatch; ++i) {
    texts[i] = std::string(R"({"topic": ")") + topics[i % 3] + R"(", "n": )" + std::to_string(i) +
               R"(, "tags": ["a", "b", ")" + std::to_string(i % 7) + R"("], "place": {"city": "c)" +
               std::to_string(i % 50) + R"(", "zip": )" + std::to_string(i % 1000) +
               R"(}, "note": "[not {nested}]"})";
  }
  return texts;
}

ombrix::Array2D<float> BatchVectors() {
  std::mt19937 generator(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  ombrix::Array2D<float> vectors(kBatch, kDimension);
  for (float& v : vectors.data) v = value(generator);
  return vectors;
}

void BM_UpsertBatch(benchmark::State& state) {
  const ombrix::DBConfig memory(ombrix::Location::MEMORY);
  ombrix::Client client("bench-api-key", memory, memory, memory, 1, ombrix::GPUConfig::NONE);
  std::array<uint8_t, 32> key{};
  key.fill(7);
  const auto index = client.CreateIndex("checks", key, ombrix::IndexIVFFlat(kDimension), std::nullopt,
                                        std::nullopt, nullptr);
  const std::vector<std::string> metadata = BatchMetadata();
  const ombrix::Array2D<float> vectors = BatchVectors();
  uint64_t batch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ombrix::Array2D<float> rows = vectors;  // taken over by the ingestion
    std::vector<std::string> ids(kBatch);
    for (uint64_t i = 0; i < kBatch; ++i) ids[i] = "b" + std::to_string(batch) + "_" + std::to_string(i);
    ++batch;
    state.ResumeTiming();
    index->Upsert(ids, rows, {}, metadata);
  }
}
BENCHMARK(BM_UpsertBatch)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_NestingCheckOfTheBatch(benchmark::State& state) {
  const std::vector<std::string> metadata = BatchMetadata();
  for (auto _ : state) {
    bool deep = false;
    for (const std::string& text : metadata) {
      deep |= ombrix::internal::TextNestedDeeperThan(text, ombrix::internal::kMaxNestingDepth);
    }
    benchmark::DoNotOptimize(deep);
  }
}
BENCHMARK(BM_NestingCheckOfTheBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ombrix_bench::SideBySideReporter reporter;
  if (!ombrix_bench::RunAll(argc, argv, reporter)) return 1;
  const double upsert = reporter.Nanoseconds("BM_UpsertBatch/iterations:200");
  const double check = reporter.Nanoseconds("BM_NestingCheckOfTheBatch");
  if (upsert > 0 && check > 0) {
    std::printf("\nnesting check of 1,000 metadata texts: %.1f us, %.2f%% of the upsert of their batch (%.0f us)\n",
                check / 1000, 100 * check / upsert, upsert / 1000);
  }
  return 0;
}
