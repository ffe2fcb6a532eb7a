// The ranking kernels, run on the host, against the CPU rankers: the same counts, the same
// distances bit for bit and, up to the order of equal distances, the same candidates, for the
// three metrics and index kinds, K at the block-size boundaries, empty clusters, the float, float2
// and float4 loads, more than 256 probes, and distances that are not finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cpu/ranking.h"
#include "cpu/test_data.h"
#include "gpu/distance_math.h"
#include "gpu/emulated/emulated_device.h"
#include "gpu/ranking.h"

namespace ombrix::internal::gpu::ranking {
namespace {

using ombrix::testing::MakeCandidates;
using ombrix::testing::MakeQuantizer;
using ombrix::testing::RandomMatrix;
using Candidates = ombrix_encrypted_index::QueryResult;

const DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean};
const std::vector<ResultFields> kWithMetadata = {ResultFields::METADATA};
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Compares bit patterns, so 0.0 and -0.0 count as different distances, while any NaN matches any
// other NaN whatever its sign or payload.
bool SameDistance(float a, float b) {
  return std::isnan(a) ? std::isnan(b) : std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// The CPU rankers' order of distances: finite ascending, then the non-finite ones.
bool NearerThan(float a, float b) {
  // A strict weak ordering, so it can drive std::stable_sort: NearerThan(3, inf) and
  // NearerThan(inf, NaN) are true, NearerThan(NaN, inf) is false, and -inf and +inf compare
  // equivalent because both are merely infinite.
  if (std::isfinite(a) != std::isfinite(b)) return std::isfinite(a);
  if (std::isfinite(a)) return a < b;
  return std::isinf(a) && std::isnan(b);  // among the non-finite: infinities, then NaN
}

// Only the first counts[q] slots hold results. Sorting both rows the same way makes the comparison
// independent of how each ranker orders equal distances.
std::vector<float> SortedRow(const QueryResults& results, uint64_t q) {
  const float* row = results.distances.row(q);
  std::vector<float> sorted(row, row + results.counts[q]);
  std::stable_sort(sorted.begin(), sorted.end(), NearerThan);
  return sorted;
}

// Row q of the GPU results against the CPU's row with the same K, and against every probed
// candidate's distance (`all`, the CPU ranking with K = all candidates).
::testing::AssertionResult RowAgrees(const QueryResults& cpu, const QueryResults& gpu, const QueryResults& all,
                                     const Candidates& candidates, bool with_metadata, uint64_t q) {
  // The count is checked first because the loop below indexes both sorted rows up to count.
  const uint32_t count = gpu.counts[q];
  if (count != cpu.counts[q]) {
    return ::testing::AssertionFailure() << "query " << q << ": count " << count << ", CPU " << cpu.counts[q];
  }
  const std::vector<float> gpu_sorted = SortedRow(gpu, q);
  const std::vector<float> cpu_sorted = SortedRow(cpu, q);
  // The sorted rows must match as multisets of distances. Separately, the GPU row as returned may
  // never step to a nearer distance; ties are allowed either way round.
  for (uint32_t j = 0; j < count; ++j) {
    if (!SameDistance(gpu_sorted[j], cpu_sorted[j])) {
      return ::testing::AssertionFailure() << "query " << q << ": distance " << j << " is " << gpu_sorted[j]
                                           << ", CPU " << cpu_sorted[j];
    }
    if (j > 0 && NearerThan(gpu.distances.row(q)[j], gpu.distances.row(q)[j - 1])) {
      return ::testing::AssertionFailure() << "query " << q << ": slot " << j << " out of order";
    }
  }
  // `all` ranks every candidate, so this maps each probed id to its true distance; an id missing
  // from it was never probed.
  std::map<std::string, float> truth;
  for (uint32_t j = 0; j < all.counts[q]; ++j) truth[all.ids.row(q)[j]] = all.distances.row(q)[j];
  std::map<std::string, std::string> metadata;
  for (uint64_t i = 0; i < candidates.item_ids.size(); ++i) metadata[candidates.item_ids[i]] = candidates.metadata[i];
  // Records every id placed so far, so that a candidate placed in two slots fails.
  std::set<std::string> seen;
  // Walks all top_k slots. Slots past count must be empty, with an empty id and kEmptyDistance.
  for (uint64_t j = 0; j < gpu.top_k; ++j) {
    const std::string& id = gpu.ids.row(q)[j];
    const float distance = gpu.distances.row(q)[j];
    if (j >= count) {
      if (!id.empty() || distance != kEmptyDistance) {
        return ::testing::AssertionFailure() << "query " << q << ": slot " << j << " should be empty, holds '" << id
                                             << "' at " << distance;
      }
      continue;
    }
    const auto known = truth.find(id);
    // Fails on any of three faults: an id absent from truth, an id already seen, or a distance
    // that differs bit for bit from the candidate's own.
    if (known == truth.end() || !seen.insert(id).second || !SameDistance(known->second, distance)) {
      return ::testing::AssertionFailure() << "query " << q << ": slot " << j << " holds '" << id << "' at "
                                           << distance << ", not a distinct probed candidate at that distance";
    }
    // Metadata is compared only for the entries present. The size check after the loop then
    // requires top_k texts for a row with results and none for an empty row.
    if (with_metadata && gpu.metadata[q].size() > j && gpu.metadata[q][j] != metadata[id]) {
      return ::testing::AssertionFailure() << "query " << q << ": slot " << j << " has the wrong metadata";
    }
  }
  if (with_metadata && gpu.metadata[q].size() != (count > 0 ? gpu.top_k : 0)) {
    return ::testing::AssertionFailure() << "query " << q << ": " << gpu.metadata[q].size() << " metadata texts";
  }
  return ::testing::AssertionSuccess();
}

// Runs `rank(twin, top_k)` on both twins and compares every row.
template <typename Rank>
void ExpectTwinsAgree(const Candidates& candidates, uint32_t top_k, bool with_metadata, Rank rank) {
  // Makes three rankings: the CPU and GPU rankers with the same K, and the CPU ranker with K equal
  // to the candidate count as ground truth.
  const QueryResults cpu = rank(false, top_k);
  const QueryResults gpu = rank(true, top_k);
  const QueryResults all = rank(false, static_cast<uint32_t>(candidates.item_ids.size()));
  ASSERT_EQ(gpu.num_queries, cpu.num_queries);
  ASSERT_EQ(gpu.top_k, cpu.top_k);
  for (uint64_t q = 0; q < gpu.num_queries; ++q) {
    EXPECT_TRUE(RowAgrees(cpu, gpu, all, candidates, with_metadata, q));
  }
}

// n_probes distinct clusters per query, in a random order.
QuantizedQueries RandomProbes(uint64_t num_queries, uint64_t n_clusters, uint64_t n_probes, uint32_t seed) {
  // Shuffling 0 .. n_clusters-1 and keeping the first n_probes gives distinct clusters per query.
  // The fixed seed makes every run probe the same clusters.
  std::mt19937 generator(seed);
  std::vector<std::vector<unsigned int>> rows(num_queries);
  for (auto& row : rows) {
    row.resize(n_clusters);
    std::iota(row.begin(), row.end(), 0u);
    std::shuffle(row.begin(), row.end(), generator);
    row.resize(n_probes);
  }
  return ombrix::testing::MakeProbes(rows, n_clusters);
}

// --- IVF-Flat and IVF-PQ ----------------------------------------------------------------------------

struct ScoredCase {
  const char* name;
  std::vector<uint64_t> cluster_sizes;
  uint64_t num_queries;
  uint64_t n_probes;
  uint64_t dim;
  uint32_t top_k;
  // The number of subquantizers; each covers dim / pq_dim coordinates, e.g. 12 / 4 = 3 in
  // PQSubDim3.
  uint64_t pq_dim;
  bool every_metric;  // else squared Euclidean only: the cases about the window, not the distances
};

// Fields in order: name, cluster sizes, queries, probes, dim, K, pq_dim, every_metric. Each K case
// probes all 3 of its clusters, so it has more candidates than K, e.g. 300 + 320 = 620 for K 257.
// TopKAboveTheCandidates has 7 + 3 = 10 candidates for K 50, so slots 10 to 49 must stay empty.
const ScoredCase kScoredCases[] = {
    {"FloatLoadsDim3", {40, 0, 25, 60}, 3, 3, 3, 10, 1, true},
    {"Float2LoadsDim6", {40, 0, 25, 60}, 3, 3, 6, 10, 3, true},
    {"Float4LoadsDim8", {40, 0, 25, 60}, 3, 3, 8, 10, 2, true},
    {"Dim768WithOddDimPlusK", {30, 45}, 2, 2, 768, 5, 8, true},
    {"PQSubDim3", {40, 0, 25, 60}, 2, 4, 12, 7, 4, true},
    {"K128Fills256ThreadsWithAnEmptyCluster", {300, 0, 200}, 2, 3, 4, 128, 2, false},
    {"K129Takes512Threads", {300, 0, 200}, 2, 3, 4, 129, 2, false},
    {"K256Fills512Threads", {300, 0, 200}, 2, 3, 4, 256, 2, false},
    {"K257Takes1024Threads", {300, 0, 320}, 2, 3, 4, 257, 2, false},
    {"K512Fills1024Threads", {600, 0, 300}, 2, 3, 4, 512, 2, false},
    {"TopKAboveTheCandidates", {7, 3}, 2, 2, 5, 50, 1, true},
    {"ProbedClustersAllEmpty", {0, 9, 0}, 3, 1, 4, 4, 2, true},
};

// Cases with every_metric false run squared Euclidean only; the others run all three metrics in
// kMetrics.
std::vector<DistanceMetric> MetricsOf(const ScoredCase& c) {
  if (!c.every_metric) return {DistanceMetric::SquaredEuclidean};
  return {std::begin(kMetrics), std::end(kMetrics)};
}

// Each instance gets the emulated device reset and leak check as well as its case.
class ScoredRanking : public ombrix::testing::EmulatedDevice, public ::testing::WithParamInterface<ScoredCase> {};

TEST_P(ScoredRanking, FlatAgreesWithTheCpuRanker) {
  const ScoredCase& c = GetParam();
  const Candidates candidates = MakeCandidates(c.cluster_sizes);
  const uint64_t n = candidates.item_ids.size();
  // One vector per candidate across all clusters. Seeds 1, 2 and 3 keep vectors, queries and
  // probes independent yet reproducible.
  const Array2D<float> vectors = RandomMatrix(n, c.dim, 1);
  const Array2D<float> queries = RandomMatrix(c.num_queries, c.dim, 2);
  const QuantizedQueries probes = RandomProbes(c.num_queries, c.cluster_sizes.size(), c.n_probes, 3);
  for (DistanceMetric metric : MetricsOf(c)) {
    SCOPED_TRACE(static_cast<int>(metric));
    ExpectTwinsAgree(candidates, c.top_k, true, [&](bool gpu, uint32_t top_k) {
      return gpu ? RankIVFFlat(candidates, vectors, probes, queries, top_k, metric, kWithMetadata)
                 : cpu::ranking::RankIVFFlat(candidates, vectors, probes, queries, top_k, metric, kWithMetadata);
    });
  }
}

TEST_P(ScoredRanking, PQAgreesWithTheCpuRanker) {
  const ScoredCase& c = GetParam();
  // Every code is drawn uniformly from [0, kCodes), so it indexes a row of each 16-row codebook.
  constexpr uint32_t kCodes = 16;
  const Candidates candidates = MakeCandidates(c.cluster_sizes);
  const uint64_t n = candidates.item_ids.size();
  std::vector<Quantizer> codebooks;
  for (uint64_t s = 0; s < c.pq_dim; ++s) {
    // One codebook per subspace, each seeded 10 + s so that no two are equal.
    codebooks.push_back(MakeQuantizer(RandomMatrix(kCodes, c.dim / c.pq_dim, 10 + static_cast<uint32_t>(s))));
  }
  Array2D<unsigned int> codes(n, c.pq_dim);
  std::mt19937 generator(4);
  for (unsigned int& code : codes.data) code = generator() % kCodes;
  const Array2D<float> queries = RandomMatrix(c.num_queries, c.dim, 5);
  const QuantizedQueries probes = RandomProbes(c.num_queries, c.cluster_sizes.size(), c.n_probes, 6);
  for (DistanceMetric metric : MetricsOf(c)) {
    SCOPED_TRACE(static_cast<int>(metric));
    ExpectTwinsAgree(candidates, c.top_k, true, [&](bool gpu, uint32_t top_k) {
      return gpu ? RankIVFPQ(candidates, codes, probes, queries, codebooks, top_k, metric, kWithMetadata)
                 : cpu::ranking::RankIVFPQ(candidates, codes, probes, queries, codebooks, top_k, metric,
                                           kWithMetadata);
    });
  }
}

// Names each instance after its case, e.g.
// Cases/ScoredRanking.FlatAgreesWithTheCpuRanker/K129Takes512Threads.
INSTANTIATE_TEST_SUITE_P(Cases, ScoredRanking, ::testing::ValuesIn(kScoredCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- distances that are not finite ------------------------------------------------------------------

using NonFiniteRanking = ombrix::testing::EmulatedDevice;

// Three candidates at distances 1, infinity (or NaN for cosine) and 4: every one is ranked, the
// non-finite one last, and no slot is left without its candidate.
TEST_F(NonFiniteRanking, AnInfiniteDistanceIsRankedAfterTheFiniteOnes) {
  const Candidates candidates = MakeCandidates({3});
  // The second row holds the infinity. With K 2 the non-finite candidate falls out, and with K 3
  // it must sit in the last slot, since RowAgrees rejects any step back under NearerThan.
  const Array2D<float> vectors({1.0f, 0.0f, 0.0f, kInfinity, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f}, 3);
  const Array2D<float> query({0.0f, 0.0f, 1.0f}, 3);
  const QuantizedQueries probes = ombrix::testing::MakeProbes({{0}}, 1);
  for (DistanceMetric metric : kMetrics) {
    for (uint32_t top_k : {2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(metric) << ", K " << top_k);
      ExpectTwinsAgree(candidates, top_k, true, [&](bool gpu, uint32_t k) {
        return gpu ? RankIVFFlat(candidates, vectors, probes, query, k, metric, kWithMetadata)
                   : cpu::ranking::RankIVFFlat(candidates, vectors, probes, query, k, metric, kWithMetadata);
      });
    }
  }
}

// One NaN distance among 739 candidates, at many places of the walk: the finite results are
// exactly the CPU's.
TEST_F(NonFiniteRanking, ANaNDistanceLeavesTheFiniteResultsAlone) {
  // 250 + 0 + 239 + 250 = 739 candidates, and the single query probes all four clusters, including
  // the empty one.
  const Candidates candidates = MakeCandidates({250, 0, 239, 250});
  const QuantizedQueries probes = ombrix::testing::MakeProbes({{0, 1, 2, 3}}, 4);
  const Array2D<float> query = RandomMatrix(1, 8, 7);
  for (uint32_t trial = 0; trial < 12; ++trial) {
    Array2D<float> vectors = RandomMatrix(candidates.item_ids.size(), 8, 100 + trial);
    // The NaN row moves by 61 each trial: trial 0 hits row 17 in cluster 0, trial 5 hits row 322
    // in cluster 2, and trial 11 hits row 688 in cluster 3. The NaN coordinate is trial % 8.
    vectors.row((trial * 61 + 17) % vectors.rows)[trial % 8] = std::numeric_limits<float>::quiet_NaN();
    for (uint32_t top_k : {10u, 128u}) {
      SCOPED_TRACE(::testing::Message() << "trial " << trial << ", K " << top_k);
      // No result fields are requested, so metadata is not compared here.
      ExpectTwinsAgree(candidates, top_k, false, [&](bool gpu, uint32_t k) {
        return gpu ? RankIVFFlat(candidates, vectors, probes, query, k, DistanceMetric::SquaredEuclidean, {})
                   : cpu::ranking::RankIVFFlat(candidates, vectors, probes, query, k,
                                               DistanceMetric::SquaredEuclidean, {});
      });
    }
  }
}

// --- IVF -------------------------------------------------------------------------------------------

struct IVFCase {
  const char* name;
  uint64_t n_clusters;
  uint64_t max_cluster_size;
  uint64_t num_queries;
  uint64_t n_probes;
  uint32_t top_k;
};

// KCutsACluster asks for K 13 while no cluster holds more than 12 candidates. MoreThan256Probes
// probes all 300 clusters.
const IVFCase kIVFCases[] = {
    {"OneRoundOfProbes", 30, 6, 3, 10, 20},
    {"KCutsACluster", 4, 12, 2, 4, 13},
    {"MoreThan256Probes", 300, 3, 2, 300, 400},
};

class IVFRanking : public ombrix::testing::EmulatedDevice, public ::testing::WithParamInterface<IVFCase> {};

TEST_P(IVFRanking, AgreesWithTheCpuRanker) {
  const IVFCase& c = GetParam();
  std::mt19937 generator(8);
  std::vector<uint64_t> sizes(c.n_clusters);
  // Sizes are uniform in [0, max_cluster_size]. Cluster 0 is then forced empty, so an empty
  // cluster exists whenever it is probed.
  for (uint64_t& size : sizes) size = generator() % (c.max_cluster_size + 1);
  sizes[0] = 0;
  const Candidates candidates = MakeCandidates(sizes);
  QuantizedQueries probes = RandomProbes(c.num_queries, c.n_clusters, c.n_probes, 9);
  // Nearest probe first, as the quantizer gives them.
  probes.probe_distances = RandomMatrix(c.num_queries, c.n_probes, 10);
  // Absolute values sorted ascending give each query non-negative probe distances, nearest first.
  for (uint64_t q = 0; q < c.num_queries; ++q) {
    float* row = probes.probe_distances.row(q);
    for (uint64_t p = 0; p < c.n_probes; ++p) row[p] = std::abs(row[p]);
    std::sort(row, row + c.n_probes);
  }
  ExpectTwinsAgree(candidates, c.top_k, false, [&](bool gpu, uint32_t top_k) {
    // RankIVF takes only the candidates and probes, so both rankers derive every result distance
    // from the probe distances set above.
    return gpu ? RankIVF(candidates, probes, top_k) : cpu::ranking::RankIVF(candidates, probes, top_k);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, IVFRanking, ::testing::ValuesIn(kIVFCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrix::internal::gpu::ranking
