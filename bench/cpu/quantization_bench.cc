// Quantization and ranking on a 100,000 x 128 clustered set with 1,000 queries: query
// quantization plus IVF-Flat ranking at 256 lists, 8 probes and top 10 on candidates already
// decrypted, training of 256 coarse clusters, and embedding quantization. The thread count is
// the OpenMP default (OMP_NUM_THREADS).
//
// Standalone it makes its own data (fixed seed) and trains its own centroids. bench/faiss_compare.py
// runs it next to FAISS on the same data: OMBRIX_BENCH_DATA names a folder with base.f32,
// queries.f32 and centroids.f32 (raw float32 rows of 128), the centroids being FAISS's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu/embedding_quantization.h"
#include "cpu/kmeans.h"
#include "cpu/query_quantization.h"
#include "cpu/ranking.h"

namespace {

using ombrix::Array2D;
using ombrix::DistanceMetric;
using ombrix::internal::QuantizedQueries;
using ombrix::internal::Quantizer;
using ombrix::internal::QuantizerConfig;
namespace quantization = ombrix::internal::cpu::quantization;
namespace ranking = ombrix::internal::cpu::ranking;

constexpr uint64_t kDim = 128;
constexpr uint64_t kLists = 256;
constexpr uint64_t kProbes = 8;
constexpr uint32_t kTopK = 10;
constexpr DistanceMetric kMetric = DistanceMetric::SquaredEuclidean;

Array2D<float> ReadRows(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<float> values(static_cast<uint64_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return Array2D<float>(std::move(values), kDim);
}

// Points around 1,000 random blob centres.
Array2D<float> Clustered(uint64_t rows, uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Array2D<float> centres(1000, kDim);
  std::mt19937 centre_generator(1234);
  for (float& v : centres.data) v = normal(centre_generator);
  std::uniform_int_distribution<uint64_t> blob(0, centres.rows - 1);
  Array2D<float> points(rows, kDim);
  for (uint64_t r = 0; r < rows; ++r) {
    const float* centre = centres.row(blob(generator));
    for (uint64_t d = 0; d < kDim; ++d) points.row(r)[d] = centre[d] + normal(generator);
  }
  return points;
}

std::vector<Quantizer> Train(Array2D<float>& base, uint64_t iterations, uint64_t batch_size) {
  QuantizerConfig config{1, kLists, iterations, batch_size, 0.0};
  return quantization::TrainQuantizers(base, config, kMetric);
}

// The candidates of the clusters that the queries probe, cluster after cluster, as the encrypted
// index core returns them once decrypted: ids are row numbers.
struct Search {
  std::vector<Quantizer> coarse;
  QuantizedQueries quantized;
  ombrix_encrypted_index::QueryResult candidates;
  Array2D<float> vectors;

  Search(const Array2D<float>& base, const Array2D<float>& queries, std::vector<Quantizer> coarse_)
      : coarse(std::move(coarse_)) {
    const Array2D<unsigned int> clusters = quantization::QuantizeEmbeddings(base, coarse, kMetric);
    std::vector<std::vector<uint64_t>> members(kLists);
    for (uint64_t r = 0; r < base.rows; ++r) members[clusters.data[r]].push_back(r);
    quantized = Quantize(queries);
    vectors = Array2D<float>(0, kDim);
    candidates.token_indices.push_back(0);
    for (uint32_t cluster : quantized.centroid_ids) {
      for (uint64_t r : members[cluster]) {
        candidates.item_ids.push_back(std::to_string(r));
        candidates.metadata.emplace_back();
        vectors.data.insert(vectors.data.end(), base.row(r), base.row(r) + kDim);
      }
      candidates.token_indices.push_back(candidates.item_ids.size());
    }
    vectors.rows = candidates.item_ids.size();
  }

  // Candidates compared per query, on average.
  double CandidatesPerQuery() const {
    uint64_t total = 0;
    for (unsigned int position : quantized.probes.data) {
      total += candidates.token_indices[position + 1] - candidates.token_indices[position];
    }
    return static_cast<double>(total) / quantized.num_queries;
  }

  QuantizedQueries Quantize(const Array2D<float>& queries) const {
    return quantization::QuantizeQueries<false>(queries, coarse, kProbes, kMetric, 0.0f);
  }

  ombrix::QueryResults Rank(const QuantizedQueries& probes, const Array2D<float>& queries) const {
    return ranking::RankIVFFlat(candidates, vectors, probes, queries, kTopK, kMetric, {});
  }
};

struct Data {
  Array2D<float> base;
  Array2D<float> queries;
  std::unique_ptr<Search> search;  // with the given centroids, or with trained ones
};

Data& TheData() {
  static Data data = [] {
    Data d;
    const char* folder = std::getenv("OMBRIX_BENCH_DATA");
    std::vector<Quantizer> coarse;
    if (folder != nullptr) {
      d.base = ReadRows(std::string(folder) + "/base.f32");
      d.queries = ReadRows(std::string(folder) + "/queries.f32");
      Array2D<float> centroids = ReadRows(std::string(folder) + "/centroids.f32");
      coarse.push_back(Quantizer{static_cast<int32_t>(centroids.rows), std::move(centroids)});
    } else {
      d.base = Clustered(100000, 1);
      d.queries = Clustered(1000, 2);
      coarse = Train(d.base, 25, 0);
    }
    d.search = std::make_unique<Search>(d.base, d.queries, std::move(coarse));
    return d;
  }();
  return data;
}

void BM_QuantizeQueries(benchmark::State& state) {
  const Data& data = TheData();
  for (auto _ : state) benchmark::DoNotOptimize(data.search->Quantize(data.queries));
  state.SetItemsProcessed(state.iterations() * data.queries.rows);
}

void BM_RankIVFFlat(benchmark::State& state) {
  const Data& data = TheData();
  for (auto _ : state) benchmark::DoNotOptimize(data.search->Rank(data.search->quantized, data.queries));
  state.SetItemsProcessed(state.iterations() * data.queries.rows);
  state.counters["candidates_per_query"] = data.search->CandidatesPerQuery();
}

// What one search of FAISS's IndexIVFFlat does: choose the probes, then rank their candidates.
void BM_SearchIVFFlat(benchmark::State& state) {
  const Data& data = TheData();
  for (auto _ : state) {
    const QuantizedQueries probes = data.search->Quantize(data.queries);
    if (probes.centroid_ids != data.search->quantized.centroid_ids) state.SkipWithError("probes changed");
    benchmark::DoNotOptimize(data.search->Rank(probes, data.queries));
  }
  state.SetItemsProcessed(state.iterations() * data.queries.rows);
}

void BM_TrainQuantizers(benchmark::State& state) {
  Data& data = TheData();
  for (auto _ : state) benchmark::DoNotOptimize(Train(data.base, state.range(0), 0));
}

void BM_QuantizeEmbeddings(benchmark::State& state) {
  const Data& data = TheData();
  for (auto _ : state) {
    benchmark::DoNotOptimize(quantization::QuantizeEmbeddings(data.base, data.search->coarse, kMetric));
  }
  state.SetItemsProcessed(state.iterations() * data.base.rows);
}

BENCHMARK(BM_QuantizeQueries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RankIVFFlat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchIVFFlat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrainQuantizers)->ArgName("iters")->Arg(25)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizeEmbeddings)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
