// IVF-PQ ranking (top 10) of 100,000 candidates in 256 lists, 8 probes per query, 8-bit codes,
// side by side: the codes read from their rows (a cluster just fetched) and from the byte blocks
// the cluster cache keeps of them (a cached cluster). 128 dimensions in 16 sub-vectors under
// Euclidean and 384 in 48 under cosine, one query per call and 1,000 per call; then the ratios
// blocks / rows. Codes and codebooks are random (the work does not depend on what they hold). The
// thread count is the OpenMP default (OMP_NUM_THREADS).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cpu/pq_code_blocks.h"
#include "cpu/ranking.h"
#include "side_by_side.h"

namespace {

using ombrix::Array2D;
using ombrix::DistanceMetric;
using ombrix::internal::QuantizedQueries;
using ombrix::internal::Quantizer;
namespace ranking = ombrix::internal::cpu::ranking;

constexpr uint64_t kRows = 100'000;
constexpr uint64_t kLists = 256;
constexpr uint64_t kProbes = 8;
constexpr uint64_t kQueries = 1'000;
constexpr uint32_t kTopK = 10;

Array2D<float> Uniform(uint64_t rows, uint64_t cols, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Array2D<float> out(rows, cols);
  for (float& v : out.data) v = value(engine);
  return out;
}

// The candidates of every list, the codes of their rows, the queries with their probes, the
// codebooks, and the blocks the cache would keep of each list.
struct Setup {
  DistanceMetric metric;
  std::vector<Quantizer> codebooks;
  std::vector<std::vector<ombrix_encrypted_index::Items>> entries;  // per list
  ombrix_encrypted_index::QueryResult candidates;
  ombrix_encrypted_index::QueryResult cached;  // the same with the blocks
  Array2D<unsigned int> codes;
  Array2D<float> queries;
  QuantizedQueries probes;
  std::vector<QuantizedQueries> single_probes;
  std::vector<Array2D<float>> single_queries;

  Setup(uint64_t dim, uint64_t parts, DistanceMetric metric_) : metric(metric_) {
    for (uint64_t m = 0; m < parts; ++m) {
      Quantizer q;
      q.n_clusters = 256;
      q.centroids = Uniform(256, dim / parts, static_cast<uint32_t>(m + 1));
      codebooks.push_back(std::move(q));
    }
    std::mt19937 engine(7);
    codes = Array2D<unsigned int>(kRows, parts);
    for (unsigned int& code : codes.data) code = engine() & 255u;
    // Ids and metadata where the cache holds them, as a query served from the cache reads them.
    candidates.token_indices.push_back(0);
    for (uint64_t list = 0; list < kLists; ++list) {
      candidates.token_indices.push_back((list + 1) * kRows / kLists);
      std::vector<ombrix_encrypted_index::Items>& items = entries.emplace_back();
      for (uint64_t j = candidates.token_indices[list]; j < candidates.token_indices[list + 1]; ++j) {
        items.push_back({std::to_string(j), {}, {}});
      }
      candidates.entry_runs.push_back(items.data());
    }
    cached = candidates;
    const std::optional<ombrix_encrypted_index::PayloadForm> form = ranking::PQCodeBlocksForm(codebooks, metric);
    for (uint64_t list = 0; list < kLists; ++list) {
      ombrix_encrypted_index::PayloadRows rows;
      for (uint64_t j = candidates.token_indices[list]; j < candidates.token_indices[list + 1]; ++j) {
        rows.Append(reinterpret_cast<const uint8_t*>(codes.row(j)), parts * sizeof(unsigned int));
      }
      std::shared_ptr<const void> blocks = form->make(rows);
      cached.payload_forms.push_back(blocks.get());
      cached.payload_owners.push_back(blocks);
    }
    queries = Uniform(kQueries, dim, 99);
    probes.num_queries = kQueries;
    for (uint32_t list = 0; list < kLists; ++list) probes.centroid_ids.push_back(list);
    probes.probes = Array2D<unsigned int>(kQueries, kProbes);
    for (uint64_t q = 0; q < kQueries; ++q) {
      for (uint64_t p = 0; p < kProbes; ++p) probes.probes.row(q)[p] = static_cast<unsigned int>((q * 37 + p * 29) % kLists);
      QuantizedQueries one = probes;
      one.num_queries = 1;
      one.probes = Array2D<unsigned int>(std::vector<unsigned int>(probes.probes.row(q), probes.probes.row(q) + kProbes),
                                         kProbes);
      single_probes.push_back(std::move(one));
      single_queries.emplace_back(std::vector<float>(queries.row(q), queries.row(q) + dim), dim);
    }
  }

  ombrix::QueryResults Rank(bool blocks, const QuantizedQueries& probed, const Array2D<float>& rows) const {
    return ranking::RankIVFPQInPlace(blocks ? cached : candidates,
                                     ranking::CandidateCodes::OfMatrix(codes, candidates.token_indices), probed, rows,
                                     codebooks, kTopK, metric, {});
  }
};

const Setup& Shape(bool wide) {
  static const Setup narrow(128, 16, DistanceMetric::Euclidean);
  static const Setup cosine(384, 48, DistanceMetric::Cosine);
  return wide ? cosine : narrow;
}

// Arguments: 0 = 128-d, 1 = 384-d; 0 = rows, 1 = blocks.
void BM_PQOnePerCall(benchmark::State& state) {
  const Setup& setup = Shape(state.range(0) == 1);
  uint64_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.Rank(state.range(1) == 1, setup.single_probes[q], setup.single_queries[q]));
    q = (q + 1) % kQueries;
  }
}
BENCHMARK(BM_PQOnePerCall)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_PQThousandPerCall(benchmark::State& state) {
  const Setup& setup = Shape(state.range(0) == 1);
  for (auto _ : state) benchmark::DoNotOptimize(setup.Rank(state.range(1) == 1, setup.probes, setup.queries));
}
BENCHMARK(BM_PQThousandPerCall)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ombrix_bench::SideBySideReporter reporter;
  if (!ombrix_bench::RunAll(argc, argv, reporter)) return 1;
  std::printf("\nIVF-PQ ranking, blocks kept by the cache / code rows (lower is faster):\n");
  for (const char* shape : {"0", "1"}) {
    for (const char* call : {"BM_PQOnePerCall", "BM_PQThousandPerCall"}) {
      const std::string base = std::string(call) + "/" + shape + "/";
      const double rows = reporter.Nanoseconds(base + "0");
      const double blocks = reporter.Nanoseconds(base + "1");
      if (rows > 0 && blocks > 0) {
        std::printf("  %-22s %s: %.2f\n", call, shape[0] == '0' ? "128-d 16x8 euclidean" : "384-d 48x8 cosine",
                    blocks / rows);
      }
    }
  }
  return 0;
}
