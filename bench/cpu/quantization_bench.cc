// Quantization and ranking on a clustered set of 128-dimensional vectors (100,000 and 1,000
// queries unless the data folder says otherwise): query quantization plus IVF-Flat ranking (top
// 10) on candidates already decrypted, for the whole query matrix in one call, one query per call
// and 16 queries per call; training of the coarse clusters; embedding quantization. The thread
// count is the OpenMP default (OMP_NUM_THREADS); OMBRIX_BENCH_LISTS and OMBRIX_BENCH_PROBES set
// the list and probe counts (256 and 8), OMBRIX_BENCH_ITERS the mini-batch steps of a training (100).
//
// Standalone it makes its own data (fixed seed) and trains its own centroids. bench/faiss_compare.py
// runs it next to FAISS on the same data: OMBRIX_BENCH_DATA names a folder with base.f32,
// queries.f32 and centroids.f32 (raw float32 rows of 128), the centroids being FAISS's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/large_matrix.h"
#include "cpu/embedding_quantization.h"
#include "cpu/kmeans.h"
#include "cpu/query_quantization.h"
#include "cpu/ranking.h"

namespace {

using ombrix::Array2D;
using ombrix::NewLargeMatrix;
using ombrix::DistanceMetric;
using ombrix::internal::QuantizedQueries;
using ombrix::internal::Quantizer;
using ombrix::internal::QuantizerConfig;
namespace quantization = ombrix::internal::cpu::quantization;
namespace ranking = ombrix::internal::cpu::ranking;

constexpr uint64_t kDim = 128;
uint64_t Setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

const uint64_t kLists = Setting("OMBRIX_BENCH_LISTS", 256);
const uint64_t kProbes = Setting("OMBRIX_BENCH_PROBES", 8);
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

// Training with the defaults that the Python binding passes: mini-batches of 2,048, 100 steps
// (OMBRIX_BENCH_ITERS).
std::vector<Quantizer> Train(Array2D<float>& base, quantization::TrainingWork* work = nullptr) {
  QuantizerConfig config{1, kLists, Setting("OMBRIX_BENCH_ITERS", 100), 2048, 1e-6};
  return quantization::TrainQuantizersMetric<kMetric>(base, config, work);
}

// The items of every list, list after list, as the encrypted index core returns the probed ones
// once decrypted: ids are row numbers, and list c is candidate range c. A search translates the
// probes of its quantized queries into list numbers, so the ranking walks exactly the candidates
// of the probed lists, as it does on retrieved ones.
struct Search {
  std::vector<Quantizer> coarse;
  QuantizedQueries quantized;  // of all queries at once
  ombrix_encrypted_index::QueryResult candidates;
  Array2D<float> vectors;

  Search(const Array2D<float>& base, const Array2D<float>& queries, std::vector<Quantizer> coarse_)
      : coarse(std::move(coarse_)) {
    const Array2D<unsigned int> clusters = quantization::QuantizeEmbeddings(base, coarse, kMetric);
    std::vector<std::vector<uint64_t>> members(coarse[0].n_clusters);
    for (uint64_t r = 0; r < base.rows; ++r) members[clusters.data[r]].push_back(r);
    vectors = NewLargeMatrix<float>(base.rows, kDim);  // as the retrieval makes candidate matrices
    candidates.token_indices.push_back(0);
    for (const std::vector<uint64_t>& list : members) {
      for (uint64_t r : list) {
        std::copy_n(base.row(r), kDim, vectors.row(candidates.item_ids.size()));
        candidates.item_ids.push_back(std::to_string(r));
        candidates.metadata.emplace_back();
      }
      candidates.token_indices.push_back(candidates.item_ids.size());
    }
    quantized = Quantize(queries);
  }

  // Candidates compared per query, on average.
  double CandidatesPerQuery() const {
    uint64_t total = 0;
    for (unsigned int list : quantized.probes.data) {
      total += candidates.token_indices[list + 1] - candidates.token_indices[list];
    }
    return static_cast<double>(total) / quantized.num_queries;
  }

  // Probes as list numbers.
  QuantizedQueries Quantize(const Array2D<float>& queries) const {
    QuantizedQueries q = quantization::QuantizeQueries<false>(queries, coarse, kProbes, kMetric, 0.0f);
    for (unsigned int& probe : q.probes.data) probe = q.centroid_ids[probe];
    return q;
  }

  ombrix::QueryResults Rank(const QuantizedQueries& probes, const Array2D<float>& queries) const {
    return ranking::RankIVFFlat(candidates, vectors, probes, queries, kTopK, kMetric, {});
  }

  ombrix::QueryResults Find(const Array2D<float>& queries) const { return Rank(Quantize(queries), queries); }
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
      coarse = Train(d.base);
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
  for (auto _ : state) benchmark::DoNotOptimize(data.search->Find(data.queries));
  state.SetItemsProcessed(state.iterations() * data.queries.rows);
}

// The same searches in calls of `per_call` queries; the time is that of all queries.
void BM_SearchInCallsOf(benchmark::State& state) {
  const Data& data = TheData();
  const uint64_t per_call = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    for (uint64_t first = 0; first < data.queries.rows; first += per_call) {
      const uint64_t n = std::min(per_call, data.queries.rows - first);
      Array2D<float> batch(std::vector<float>(data.queries.row(first), data.queries.row(first + n)), kDim);
      benchmark::DoNotOptimize(data.search->Find(batch));
    }
  }
  state.SetItemsProcessed(state.iterations() * data.queries.rows);
}

// Reports the point assignments of one training (per codebook), so that a peer can be timed
// for the same number.
void BM_TrainQuantizers(benchmark::State& state) {
  Data& data = TheData();
  double assignments = 0;
  for (auto _ : state) {
    quantization::TrainingWork work;
    benchmark::DoNotOptimize(Train(data.base, &work));
    assignments += static_cast<double>(work.mini_batch_assignments + work.full_passes * work.pass_points);
  }
  state.counters["assignments"] = assignments / static_cast<double>(state.iterations());
}

// Recall@10 of searches with the benchmark's probe count through centroids of our own training,
// against the exact neighbours in truth.i64 of the data folder (10 row numbers per query), and the
// candidates each query compares (BM_RankIVFFlat reports them for the folder's centroids), as means
// over the iterations, each training seeded afresh.
void BM_OwnCentroidRecall(benchmark::State& state) {
  Data& data = TheData();
  const char* folder = std::getenv("OMBRIX_BENCH_DATA");
  std::ifstream in(std::string(folder != nullptr ? folder : ".") + "/truth.i64", std::ios::binary);
  std::vector<int64_t> truth(data.queries.rows * kTopK);
  if (!in.read(reinterpret_cast<char*>(truth.data()), static_cast<std::streamsize>(truth.size() * 8))) {
    state.SkipWithError("no truth.i64 in OMBRIX_BENCH_DATA");
    return;
  }
  double recall = 0;
  double candidates = 0;
  for (auto _ : state) {
    const Search own(data.base, data.queries, Train(data.base));
    candidates += own.CandidatesPerQuery();
    const ombrix::QueryResults found = own.Find(data.queries);
    uint64_t hits = 0;
    for (uint64_t q = 0; q < data.queries.rows; ++q) {
      for (uint64_t r = 0; r < found.top_k; ++r) {
        const std::string& id = found.ids.row(q)[r];
        if (!id.empty() && std::count(&truth[q * kTopK], &truth[(q + 1) * kTopK], std::stoll(id)) != 0) ++hits;
      }
    }
    recall += static_cast<double>(hits) / static_cast<double>(data.queries.rows * kTopK);
  }
  state.counters["recall"] = recall / static_cast<double>(state.iterations());
  state.counters["candidates_per_query"] = candidates / static_cast<double>(state.iterations());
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
BENCHMARK(BM_SearchInCallsOf)->ArgName("queries")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrainQuantizers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnCentroidRecall)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizeEmbeddings)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
