#include <gtest/gtest.h>

#include "cpu/probed_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "cpu/distance.h"
#include "cpu/ranking.h"
#include "test_data.h"

namespace ombrix::internal::cpu::ranking {
namespace {

using ombrix::testing::ExpectThrowWith;
using ombrix::testing::MakeCandidates;
using ombrix::testing::MakeProbes;
using ombrix::testing::RandomMatrix;
using ombrix::testing::WithThreads;
using ombrix_encrypted_index::QueryResult;

const std::vector<ResultFields> kWithMetadata{ResultFields::DISTANCE, ResultFields::METADATA};

// The ranking written plainly: one pairwise distance per (query, probed candidate) in walk order
// and a max-heap of (distance, id, metadata) triples that an equal distance never displaces.
// Candidates whose flag in candidates.filter_passed is 0 are passed over.
QueryResults ReferenceRanking(const QueryResult& candidates, const Array2D<float>& vectors,
                              const QuantizedQueries& quantized, const Array2D<float>& queries, uint32_t k,
                              DistanceMetric metric, bool want_metadata) {
  QueryResults results(quantized.num_queries, k);
  for (uint64_t q = 0; q < quantized.num_queries; ++q) {
    std::vector<std::tuple<float, std::string, std::string>> heap;
    for (uint64_t p = 0; p < quantized.probes.cols; ++p) {
      const unsigned int c = quantized.probes.row(q)[p];
      for (uint64_t j = candidates.token_indices[c]; j < candidates.token_indices[c + 1]; ++j) {
        if (!candidates.filter_passed.empty() && candidates.filter_passed[j] == 0) continue;
        const Span<const float> a{queries.row(q), queries.cols}, b{vectors.row(j), vectors.cols};
        const float d = metric == DistanceMetric::Cosine
                            ? utils::ComputeDistance<DistanceMetric::Cosine>(a, b)
                            : utils::ComputeDistance<DistanceMetric::SquaredEuclidean>(a, b);
        if (heap.size() < k) {
          heap.emplace_back(d, candidates.item_ids[j], candidates.metadata[j]);
          std::push_heap(heap.begin(), heap.end());
        } else if (std::get<0>(heap.front()) > d) {
          std::pop_heap(heap.begin(), heap.end());
          heap.back() = {d, candidates.item_ids[j], candidates.metadata[j]};
          std::push_heap(heap.begin(), heap.end());
        }
      }
    }
    std::sort_heap(heap.begin(), heap.end());
    if (want_metadata) results.metadata[q].resize(k);
    for (uint64_t r = 0; r < heap.size(); ++r) {
      const float d = std::get<0>(heap[r]);
      results.distances.row(q)[r] = metric == DistanceMetric::Euclidean ? std::sqrt(d) : d;
      results.ids.row(q)[r] = std::get<1>(heap[r]);
      if (want_metadata) results.metadata[q][r] = std::get<2>(heap[r]);
    }
    results.counts[q] = heap.size();
  }
  return results;
}

void ExpectSameResults(const QueryResults& actual, const QueryResults& expected) {
  EXPECT_EQ(actual.num_queries, expected.num_queries);
  EXPECT_EQ(actual.top_k, expected.top_k);
  EXPECT_EQ(actual.counts, expected.counts);
  EXPECT_EQ(actual.ids.data, expected.ids.data);
  EXPECT_EQ(actual.distances.data, expected.distances.data);  // bitwise: same sums in the same order
  EXPECT_EQ(actual.metadata, expected.metadata);
}

// Random probes: each query probes `n_probes` distinct clusters in random order.
QuantizedQueries RandomProbes(uint64_t n_queries, uint64_t n_clusters, uint64_t n_probes, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::vector<unsigned int>> rows(n_queries);
  for (auto& row : rows) {
    std::vector<unsigned int> all(n_clusters);
    std::iota(all.begin(), all.end(), 0u);
    std::shuffle(all.begin(), all.end(), generator);
    row.assign(all.begin(), all.begin() + n_probes);
  }
  return MakeProbes(rows, n_clusters);
}

// The entries of `candidates` as a retrieval served wholly from the cluster cache leaves them:
// one vector of entries per cluster, pointed at by `entry_runs`, no ids or metadata copied.
struct CachedCandidates {
  std::vector<std::vector<ombrix_encrypted_index::Items>> clusters;
  QueryResult view;

  explicit CachedCandidates(const QueryResult& candidates) {
    const std::vector<uint64_t>& offsets = candidates.token_indices;
    for (size_t c = 0; c + 1 < offsets.size(); ++c) {
      clusters.emplace_back();
      for (uint64_t j = offsets[c]; j < offsets[c + 1]; ++j) {
        clusters.back().push_back({candidates.item_ids[j], {}, candidates.metadata[j]});
      }
    }
    view.token_indices = offsets;
    for (const auto& entries : clusters) view.entry_runs.push_back(entries.empty() ? nullptr : entries.data());
  }
};

// The same, with the payload rows read in place and the squared norms the cluster cache keeps
// for them.
struct CachedWithNorms : CachedCandidates {
  std::vector<float> norms;

  CachedWithNorms(const QueryResult& candidates, const Array2D<float>& vectors) : CachedCandidates(candidates) {
    norms.resize(vectors.rows);
    SquaredRowNorms(vectors.data.data(), vectors.rows, vectors.cols, norms.data());
    view.payload_width = vectors.cols * sizeof(float);
    for (size_t c = 0; c + 1 < view.token_indices.size(); ++c) {
      view.payload_runs.push_back(reinterpret_cast<const uint8_t*>(vectors.data.data() + view.token_indices[c] * vectors.cols));
      view.norm_runs.push_back(norms.data() + view.token_indices[c]);
    }
  }
};

class IVFFlatMetrics : public ::testing::TestWithParam<DistanceMetric> {};

TEST_P(IVFFlatMetrics, MatchesPlainRankingBitwiseOnAnyNumberOfThreads) {
  const DistanceMetric metric = GetParam();
  // Empty, tiny and block-crossing clusters, and a dimension that is no multiple of the vector
  // width. One query, a few, and 60 so that some clusters have more probing queries than one
  // tile holds: tiles of every kernel shape.
  const QueryResult candidates = MakeCandidates({0, 1, 3, 5, 300, 517, 17, 64});
  const CachedCandidates cached(candidates);
  const Array2D<float> vectors = RandomMatrix(candidates.item_ids.size(), 37, 21);
  const CachedWithNorms with_norms(candidates, vectors);
  for (uint64_t n_queries : {1, 7, 60}) {
    Array2D<float> queries = RandomMatrix(n_queries, 37, 22);
    std::fill(queries.row(n_queries / 2), queries.row(n_queries / 2 + 1), 0.0f);  // a zero query
    const QuantizedQueries probes = RandomProbes(n_queries, 8, 5, 23);
    for (uint32_t top_k : {1u, 10u, 2000u}) {
      const uint32_t k = std::min<uint32_t>(top_k, candidates.item_ids.size());
      const QueryResults expected = ReferenceRanking(candidates, vectors, probes, queries, k, metric, true);
      for (int threads : {1, 8}) {
        const QueryResults actual = WithThreads(threads, [&] {
          return RankIVFFlat(candidates, vectors, probes, queries, top_k, metric, kWithMetadata);
        });
        ExpectSameResults(actual, expected);
        ExpectSameResults(WithThreads(threads, [&] {
                            return RankIVFFlat(cached.view, vectors, probes, queries, top_k, metric, kWithMetadata);
                          }),
                          expected);
        ExpectSameResults(WithThreads(threads, [&] {
                            return RankIVFFlatInPlace(with_norms.view, CandidateVectors::OfPayloads(with_norms.view),
                                                      probes, queries, top_k, metric, kWithMetadata);
                          }),
                          expected);
      }
    }
    // Filters that let one candidate in nine stand (those alone are scored, in walk order), and
    // that refuse one in three and a run of rows across a block edge (the scan passes over the
    // refused rows of the tiles it estimates).
    for (const auto refused : {+[](uint64_t j) { return j % 9 != 4; },
                               +[](uint64_t j) { return j % 3 == 1 || (j >= 250 && j < 270); }}) {
      QueryResult filtered = with_norms.view;
      QueryResult filtered_copy = candidates;
      filtered.filter_passed.resize(candidates.item_ids.size());
      for (uint64_t j = 0; j < filtered.filter_passed.size(); ++j) filtered.filter_passed[j] = refused(j) ? 0 : 1;
      filtered_copy.filter_passed = filtered.filter_passed;
      for (uint32_t top_k : {1u, 10u, 2000u}) {
        const uint32_t k = std::min<uint32_t>(top_k, filtered.standing_count());
        const QueryResults expected = ReferenceRanking(filtered_copy, vectors, probes, queries, k, metric, true);
        for (int threads : {1, 8}) {
          ExpectSameResults(WithThreads(threads, [&] {
                              return RankIVFFlatInPlace(filtered, CandidateVectors::OfPayloads(filtered), probes,
                                                        queries, top_k, metric, kWithMetadata);
                            }),
                            expected);
        }
      }
    }
  }
}

// Rows of `dim` columns whose norms spread over many orders of magnitude, with repeats of earlier
// rows (ties), a zero row and a zero query among them.
struct SpreadRows {
  Array2D<float> vectors;
  Array2D<float> queries;

  SpreadRows(uint64_t rows, uint64_t n_queries, uint64_t dim, uint32_t seed)
      : vectors(RandomMatrix(rows, dim, seed)), queries(RandomMatrix(n_queries, dim, seed + 1)) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> log_scale(0.0f, 3.0f);
    for (uint64_t r = 0; r < rows; ++r) {
      const float scale = std::exp(log_scale(generator));
      for (uint64_t d = 0; d < dim; ++d) vectors.row(r)[d] *= scale;
      if (r % 7 == 3) std::copy_n(vectors.row(r / 2), dim, vectors.row(r));  // a repeat of an earlier row
    }
    std::fill(vectors.row(rows / 3), vectors.row(rows / 3) + dim, 0.0f);
    std::fill(queries.row(n_queries / 2), queries.row(n_queries / 2) + dim, 0.0f);
    for (uint64_t q = 0; q + 1 < n_queries; q += 5) std::copy_n(vectors.row(q * 3 % rows), dim, queries.row(q));
  }
};

TEST_P(IVFFlatMetrics, ExhaustiveSearchOverManyQueriesMatchesPlainRanking) {
  // One cluster probed by every query, as on an untrained index: few queries walk it in tiles,
  // many through matrix products; with a filter that lets few candidates stand, only those are
  // scored. Every shape gives the pairwise values in the plain ranking's order.
  const DistanceMetric metric = GetParam();
  struct Case {
    uint64_t rows, n_queries, dim;
    uint32_t k;
    uint64_t keep_one_in;  // filter flags: 0 none, else every n-th candidate stands
  };
  for (const Case& c : {Case{5000, 1000, 4, 5, 0}, Case{3000, 40, 37, 10, 0}, Case{3000, 40, 37, 2000, 0},
                        Case{2100, 33, 128, 1, 0}, Case{3000, 40, 37, 10, 3}, Case{3000, 40, 37, 10, 50},
                        Case{3000, 3, 37, 10, 50}, Case{300, 20, 16, 400, 2}}) {
    QueryResult candidates = MakeCandidates({c.rows});
    if (c.keep_one_in != 0) {
      candidates.filter_passed.assign(c.rows, 0);
      for (uint64_t j = 0; j < c.rows; j += c.keep_one_in) candidates.filter_passed[j] = 1;
    }
    const SpreadRows data(c.rows, c.n_queries, c.dim, 31);
    const QuantizedQueries probes = MakeProbes(std::vector<std::vector<unsigned int>>(c.n_queries, {0}), 1);
    const QueryResults expected =
        ReferenceRanking(candidates, data.vectors, probes, data.queries,
                         std::min<uint32_t>(c.k, candidates.standing_count()), metric, true);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.dim << ", " << c.n_queries << " queries, k " << c.k
                                        << ", one in " << c.keep_one_in << ", " << threads << " threads");
      ExpectSameResults(WithThreads(threads, [&] {
                          return RankIVFFlat(candidates, data.vectors, probes, data.queries, c.k, metric,
                                             kWithMetadata);
                        }),
                        expected);
      const CachedWithNorms with_norms(candidates, data.vectors);
      QueryResult in_place = with_norms.view;
      in_place.filter_passed = candidates.filter_passed;
      ExpectSameResults(WithThreads(threads, [&] {
                          return RankIVFFlatInPlace(in_place, CandidateVectors::OfPayloads(in_place), probes,
                                                    data.queries, c.k, metric, kWithMetadata);
                        }),
                        expected);
    }
  }
}

TEST_P(IVFFlatMetrics, NearTiesAreDecidedByIndexOrderSums) {
  // Candidates whose coordinates are permutations of one another, some repeated, against a
  // constant query: their exact distances are all equal, so only the rounding of the
  // index-order sums, then the walk order, separates them. Few queries per cluster, so the
  // distances are first estimated.
  const DistanceMetric metric = GetParam();
  constexpr uint64_t kDim = 128;
  constexpr uint64_t kRows = 240;
  std::mt19937 generator(5);
  std::vector<float> coordinates(kDim);
  for (uint64_t d = 0; d < kDim; ++d) {
    coordinates[d] = std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(generator), int(d % 13) - 6);
  }
  Array2D<float> vectors(kRows, kDim);
  for (uint64_t r = 0; r < kRows; ++r) {
    if (r % 10 != 9) std::shuffle(coordinates.begin(), coordinates.end(), generator);
    std::copy(coordinates.begin(), coordinates.end(), vectors.row(r));
  }
  const QueryResult candidates = MakeCandidates({kRows / 2, kRows / 2});
  for (uint64_t n_queries : {1, 3}) {
    Array2D<float> queries(n_queries, kDim);
    std::fill(queries.data.begin(), queries.data.end(), 0.25f);
    const QuantizedQueries probes =
        MakeProbes(std::vector<std::vector<unsigned int>>(n_queries, {1, 0}), 2);
    for (uint32_t k : {1u, 5u, 50u}) {
      ExpectSameResults(RankIVFFlat(candidates, vectors, probes, queries, k, metric, kWithMetadata),
                        ReferenceRanking(candidates, vectors, probes, queries, k, metric, true));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllMetrics, IVFFlatMetrics,
                         ::testing::Values(DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                           DistanceMetric::SquaredEuclidean));

// One-dimensional candidates: the squared distance from the query at 0 is the square of the value.
struct LineCandidates {
  QueryResult candidates;
  Array2D<float> vectors;

  LineCandidates(std::vector<std::vector<std::pair<std::string, float>>> clusters) {
    candidates.token_indices.push_back(0);
    std::vector<float> values;
    for (const auto& cluster : clusters) {
      for (const auto& [id, value] : cluster) {
        candidates.item_ids.push_back(id);
        candidates.metadata.push_back("m-" + id);
        values.push_back(value);
      }
      candidates.token_indices.push_back(candidates.item_ids.size());
    }
    vectors = Array2D<float>(std::move(values), 1);
  }

  QueryResults Rank(const std::vector<std::vector<unsigned int>>& probes, uint32_t top_k,
                    DistanceMetric metric = DistanceMetric::SquaredEuclidean,
                    std::vector<ResultFields> include = kWithMetadata) const {
    const Array2D<float> queries(probes.size(), 1);
    return RankIVFFlat(candidates, vectors, MakeProbes(probes, candidates.token_indices.size() - 1), queries,
                       top_k, metric, include);
  }
};

std::vector<std::string> Ids(const QueryResults& r, uint64_t q) { return {r.ids.row(q), r.ids.row(q) + r.top_k}; }
std::vector<float> Distances(const QueryResults& r, uint64_t q) {
  return {r.distances.row(q), r.distances.row(q) + r.top_k};
}

TEST(IVFFlatRanking, EqualDistancesOrderByIdBytesAndNeverDisplace) {
  const LineCandidates line({{{"a9", 1}, {"a10", -1}, {"z", 3}}, {{"a0", 1}, {"y", 0.5}}});
  // Equal distances list by id bytes: a10 before a9.
  const QueryResults first_cluster = line.Rank({{0}}, 3);
  EXPECT_EQ(Ids(first_cluster, 0), (std::vector<std::string>{"a10", "a9", "z"}));
  EXPECT_EQ(Distances(first_cluster, 0), (std::vector<float>{1, 1, 9}));
  EXPECT_EQ(first_cluster.metadata[0], (std::vector<std::string>{"m-a10", "m-a9", "m-z"}));
  // With a9 and a10 kept, a0 at the same distance is not taken although its id is smaller; y
  // then evicts the greatest entry, a9.
  EXPECT_EQ(Ids(line.Rank({{0, 1}}, 2), 0), (std::vector<std::string>{"y", "a10"}));
  // Visited the other way round, a0 is met first and kept.
  EXPECT_EQ(Ids(line.Rank({{1, 0}}, 2), 0), (std::vector<std::string>{"y", "a0"}));
}

TEST(IVFFlatRanking, NonFiniteDistancesSortLastAndGiveWayToFiniteOnes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const LineCandidates line({{{"n", nan}, {"i", inf}, {"m", -inf}, {"b", 2}, {"a", 3}}});
  // Finite distances first; the NaN and infinite ones after them, alike, by id.
  EXPECT_EQ(Ids(line.Rank({{0}}, 5), 0), (std::vector<std::string>{"b", "a", "i", "m", "n"}));
  // Met first, they fill the heap and are then displaced by every finite candidate.
  EXPECT_EQ(Ids(line.Rank({{0}}, 2), 0), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(Ids(line.Rank({{0}}, 3), 0), (std::vector<std::string>{"b", "a", "i"}));
}

TEST(IVFFlatRanking, RowsAreCappedByCandidatesAndPaddedPerQuery) {
  const LineCandidates line({{{"a", 2}, {"b", -1}}, {{"c", 3}}, {}});
  // Row width = min(top_k, 3 candidates). Query 0 probes both filled clusters, query 1 one of
  // them, query 2 the empty cluster, query 3 (second probe list column) the first only.
  const QueryResults r = line.Rank({{0, 1}, {1, 2}, {2, 2}, {0, 2}}, 10, DistanceMetric::Euclidean);
  EXPECT_EQ(r.top_k, 3u);
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{3, 1, 0, 2}));
  EXPECT_EQ(Ids(r, 0), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(Distances(r, 0), (std::vector<float>{1, 2, 3}));  // roots of 1, 4, 9
  EXPECT_EQ(Ids(r, 1), (std::vector<std::string>{"c", "", ""}));
  EXPECT_EQ(Distances(r, 1), (std::vector<float>{3, 0, 0}));
  EXPECT_EQ(Ids(r, 2), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(r.metadata[2], (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(r.metadata[1], (std::vector<std::string>{"m-c", "", ""}));

  const QueryResults without_metadata = line.Rank({{0, 1}}, 2, DistanceMetric::Cosine, {ResultFields::DISTANCE});
  EXPECT_EQ(without_metadata.metadata, (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(without_metadata.counts, (std::vector<uint32_t>{2}));
}

TEST(IVFFlatRanking, QueriesWithoutProbesFindNothing) {
  const LineCandidates line({{{"a", 1}}});
  const QueryResults r = line.Rank({{}, {}}, 2);
  EXPECT_EQ(r.top_k, 1u);
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(r.metadata, (std::vector<std::vector<std::string>>{{""}, {""}}));
}

TEST(IVFFlatRanking, NothingToRankGivesRowsWithoutColumns) {
  const LineCandidates line({{{"a", 1}}});
  const auto expect_empty = [](const QueryResults& r, uint64_t n) {
    EXPECT_EQ(r.num_queries, n);
    EXPECT_EQ(r.top_k, 0u);
    EXPECT_EQ(r.counts, std::vector<uint32_t>(n, 0));
    EXPECT_EQ(r.metadata, std::vector<std::vector<std::string>>(n));
    EXPECT_TRUE(r.ids.data.empty());
  };
  expect_empty(line.Rank({{0}, {0}}, 0), 2);  // top_k 0
  const QueryResult none = MakeCandidates({0});
  const QuantizedQueries probes = MakeProbes({{0}}, 1);
  const Array2D<float> query(1, 1);
  // Also with an unknown metric: there is nothing to rank before the metric matters.
  expect_empty(RankIVFFlat(none, Array2D<float>(0, 1), probes, query, 3, static_cast<DistanceMetric>(3),
                           kWithMetadata), 1);
  expect_empty(RankIVFFlat(line.candidates, line.vectors, probes, Array2D<float>(0, 1), 3,
                           DistanceMetric::Cosine, kWithMetadata), 1);
}

TEST(IVFFlatRanking, RefusesInconsistentInputs) {
  const LineCandidates line({{{"a", 1}, {"b", 2}}});
  const QuantizedQueries probes = MakeProbes({{0}}, 1);
  const Array2D<float> query(1, 1);
  ExpectThrowWith<std::runtime_error>(
      [&] { RankIVFFlat(line.candidates, line.vectors, probes, query, 1, static_cast<DistanceMetric>(3), {}); },
      "Unsupported distance metric.");
  ExpectThrowWith<std::invalid_argument>(
      [&] { RankIVFFlat(line.candidates, Array2D<float>(3, 1), probes, query, 1, DistanceMetric::Cosine, {}); },
      "Matching IDs and embeddings have different sizes");
  ExpectThrowWith<std::invalid_argument>(
      [&] { RankIVFFlat(line.candidates, line.vectors, probes, Array2D<float>(1, 2), 1, DistanceMetric::Cosine, {}); },
      "Query embedding dimension does not match item embedding");
  ExpectThrowWith<std::invalid_argument>(
      [&] { RankIVFFlat(line.candidates, line.vectors, MakeProbes({{1}}, 1), query, 1, DistanceMetric::Cosine, {}); },
      "Probes do not match the retrieved candidates");
}

}  // namespace
}  // namespace ombrix::internal::cpu::ranking
