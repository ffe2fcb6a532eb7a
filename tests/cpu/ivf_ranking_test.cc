#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "cpu/distance.h"
#include "cpu/pq_code_blocks.h"
#include "cpu/ranking.h"
#include "test_data.h"

namespace ombrix::internal::cpu::ranking {
namespace {

using ombrix::testing::ExpectThrowWith;
using ombrix::testing::MakeCandidates;
using ombrix::testing::MakeProbes;
using ombrix::testing::MakeQuantizer;
using ombrix::testing::RandomMatrix;
using ombrix::testing::WithThreads;
using ombrix_encrypted_index::QueryResult;

std::vector<std::string> Ids(const QueryResults& r, uint64_t q) { return {r.ids.row(q), r.ids.row(q) + r.top_k}; }
std::vector<float> Distances(const QueryResults& r, uint64_t q) {
  return {r.distances.row(q), r.distances.row(q) + r.top_k};
}

QuantizedQueries WithDistances(QuantizedQueries quantized, std::vector<float> distances) {
  quantized.probe_distances = Array2D<float>(std::move(distances), quantized.probes.cols);
  return quantized;
}

TEST(IVFRanking, TakesCandidatesClusterByClusterInProbeOrder) {
  const QueryResult candidates = MakeCandidates({3, 0, 2});
  const QuantizedQueries quantized =
      WithDistances(MakeProbes({{2, 1, 0}, {0, 2, 1}, {1, 2, 0}}, 3), {0.5f, 0.7f, 0.9f, 0.1f, 0.2f, 0.3f, 1, 2, 3});
  const QueryResults r = RankIVF(candidates, quantized, 4);
  EXPECT_EQ(r.top_k, 4u);
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{4, 4, 4}));
  // Cluster 2, the empty cluster 1 passed over, then cluster 0 cut short.
  EXPECT_EQ(Ids(r, 0), (std::vector<std::string>{"c2-0", "c2-1", "c0-0", "c0-1"}));
  EXPECT_EQ(Distances(r, 0), (std::vector<float>{0.5f, 0.5f, 0.9f, 0.9f}));
  EXPECT_EQ(Ids(r, 1), (std::vector<std::string>{"c0-0", "c0-1", "c0-2", "c2-0"}));
  EXPECT_EQ(Distances(r, 1), (std::vector<float>{0.1f, 0.1f, 0.1f, 0.2f}));
  EXPECT_TRUE(r.metadata[0].empty());

  // Rows stay top_k wide when the probed clusters hold fewer candidates.
  const QueryResults wide = RankIVF(candidates, WithDistances(MakeProbes({{2}}, 3), {0.5f}), 6);
  EXPECT_EQ(wide.top_k, 6u);
  EXPECT_EQ(wide.counts, (std::vector<uint32_t>{2}));
  EXPECT_EQ(Ids(wide, 0), (std::vector<std::string>{"c2-0", "c2-1", "", "", "", ""}));
  EXPECT_EQ(Distances(wide, 0), (std::vector<float>{0.5f, 0.5f, 0, 0, 0, 0}));
}

TEST(IVFRanking, NothingToRankAndInconsistentInputs) {
  const QueryResult candidates = MakeCandidates({2});
  const QuantizedQueries quantized = WithDistances(MakeProbes({{0}, {0}}, 1), {1, 2});
  for (const QueryResults& r : {RankIVF(candidates, quantized, 0), RankIVF(MakeCandidates({0}), quantized, 3)}) {
    EXPECT_EQ(r.num_queries, 2u);
    EXPECT_EQ(r.top_k, 0u);
    EXPECT_EQ(r.counts, (std::vector<uint32_t>{0, 0}));
  }
  ExpectThrowWith<std::invalid_argument>([&] { RankIVF(candidates, MakeProbes({{0}}, 1), 3); },
                                         "Probe distances do not match the probes");
}

// Two codebooks of 2-dimensional centroids; the query is (0, 0, 0, 0).
class IVFPQRanking : public ::testing::Test {
 protected:
  std::vector<Quantizer> codebooks{
      Quantizer{3, Array2D<float>({0, 3, 1, 0, 2, 0}, 2)},   // centroid 0 at squared 9, 1 at 1, 2 at 4
      Quantizer{2, Array2D<float>({0, 4, 0, 1}, 2)}};      // centroid 0 at squared 16, 1 at 1
  Array2D<float> query{1, 4};  // zeros

  QueryResults Rank(const QueryResult& candidates, std::vector<unsigned int> codes,
                    const std::vector<std::vector<unsigned int>>& probes, uint32_t top_k, DistanceMetric metric,
                    std::vector<ResultFields> include = {ResultFields::METADATA}) const {
    return RankIVFPQ(candidates, Array2D<unsigned int>(std::move(codes), 2),
                     MakeProbes(probes, candidates.token_indices.size() - 1), Array2D<float>(probes.size(), 4),
                     codebooks, top_k, metric,
                     include);
  }
};

TEST_F(IVFPQRanking, SumsThePartsOfTheSubVectors) {
  const QueryResult candidates = MakeCandidates({1});
  EXPECT_EQ(Distances(Rank(candidates, {0, 0}, {{0}}, 1, DistanceMetric::SquaredEuclidean), 0),
            (std::vector<float>{25}));
  EXPECT_EQ(Distances(Rank(candidates, {0, 0}, {{0}}, 1, DistanceMetric::Euclidean), 0), (std::vector<float>{5}));
  // Cosine: of the query and the reconstruction, not the sum of the sub-vectors' cosines (0 + 0
  // for the query (1, 0, 0, 1) against (2, 0, 0, 4)). A zero query has distance 1 to everything.
  EXPECT_EQ(Distances(Rank(candidates, {2, 1}, {{0}}, 1, DistanceMetric::Cosine), 0), (std::vector<float>{1}));
  const Array2D<float> query({1, 0, 0, 1}, 4);
  const QueryResults cosine = RankIVFPQ(MakeCandidates({2}), Array2D<unsigned int>({2, 0, 1, 1}, 2),
                                        MakeProbes({{0}}, 1), query, codebooks, 2, DistanceMetric::Cosine, {});
  EXPECT_EQ(Ids(cosine, 0), (std::vector<std::string>{"c0-1", "c0-0"}));
  EXPECT_NEAR(cosine.distances.row(0)[0], 0.0f, 1e-6f);
  EXPECT_NEAR(cosine.distances.row(0)[1], 1.0f - 6.0f / std::sqrt(40.0f), 1e-6f);
}

TEST_F(IVFPQRanking, OrdersTiesByIdBytesAndPadsMetadata) {
  QueryResult candidates = MakeCandidates({3, 1});
  candidates.item_ids = {"a9", "a10", "b", "c"};
  // Squared distances: a9 1+1, a10 1+1, b 9+16, c 4+1.
  const QueryResults r = Rank(candidates, {1, 1, 1, 1, 0, 0, 2, 1}, {{0, 1}, {1, 0}}, 6, DistanceMetric::SquaredEuclidean);
  EXPECT_EQ(r.top_k, 4u);
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{4, 4}));
  EXPECT_EQ(Ids(r, 0), (std::vector<std::string>{"a10", "a9", "c", "b"}));
  EXPECT_EQ(Distances(r, 0), (std::vector<float>{2, 2, 5, 25}));
  EXPECT_EQ(r.metadata[0], (std::vector<std::string>{"{\"c\":0,\"j\":1}", "{\"c\":0,\"j\":0}", "{\"c\":1,\"j\":0}",
                                                     "{\"c\":0,\"j\":2}"}));
  // One probed cluster: fewer results than the row width, metadata padded to it.
  const QueryResults partial = Rank(candidates, {1, 1, 1, 1, 0, 0, 2, 1}, {{1}}, 6, DistanceMetric::Euclidean);
  EXPECT_EQ(partial.counts, (std::vector<uint32_t>{1}));
  EXPECT_EQ(Ids(partial, 0), (std::vector<std::string>{"c", "", "", ""}));
  EXPECT_EQ(partial.metadata[0], (std::vector<std::string>{"{\"c\":1,\"j\":0}", "", "", ""}));
  // A full heap keeps a9 against a10 at the same distance.
  EXPECT_EQ(Ids(Rank(candidates, {1, 1, 1, 1, 0, 0, 2, 1}, {{0}}, 1, DistanceMetric::SquaredEuclidean, {}), 0),
            (std::vector<std::string>{"a9"}));
}

TEST_F(IVFPQRanking, NothingToRankAndInconsistentInputs) {
  const QueryResult candidates = MakeCandidates({1});
  const QueryResults none = Rank(candidates, {0, 0}, {{0}}, 0, static_cast<DistanceMetric>(3));
  EXPECT_EQ(none.top_k, 0u);
  EXPECT_EQ(none.counts, (std::vector<uint32_t>{0}));
  ExpectThrowWith<std::runtime_error>([&] { Rank(candidates, {0, 0}, {{0}}, 1, static_cast<DistanceMetric>(3)); },
                                      "Unsupported distance metric.");
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        RankIVFPQ(candidates, Array2D<unsigned int>({0, 0}, 2), MakeProbes({{0}}, 1), Array2D<float>(1, 5), codebooks,
                  1, DistanceMetric::Cosine, {});
      },
      "Query embedding dimension does not match product quantizer");
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        RankIVFPQ(candidates, Array2D<unsigned int>({0, 0}, 2), MakeProbes({{0}}, 1), query, {}, 1,
                  DistanceMetric::Cosine, {});
      },
      "Query embedding dimension does not match product quantizer");
  ExpectThrowWith<std::invalid_argument>([&] { Rank(candidates, {3, 0}, {{0}}, 1, DistanceMetric::Cosine); },
                                         "PQ codes do not match the product quantizer");
}

// A candidate's distance computed on its own: the query against the reconstruction, summed in
// index order sub-vector by sub-vector.
float ReconstructedDistance(const float* query, const unsigned int* codes, const std::vector<Quantizer>& codebooks,
                            DistanceMetric metric) {
  const uint64_t sub = codebooks[0].centroids.cols;
  float sum = 0.0f, query_norm = 0.0f, code_norm = 0.0f;
  for (uint64_t d = 0; d < sub * codebooks.size(); ++d) query_norm += query[d] * query[d];
  for (uint64_t m = 0; m < codebooks.size(); ++m) {
    const float* centroid = codebooks[m].centroids.row(codes[m]);
    float part = 0.0f, norm = 0.0f;
    for (uint64_t d = 0; d < sub; ++d) {
      const float q = query[m * sub + d];
      part += metric == DistanceMetric::Cosine ? q * centroid[d] : (q - centroid[d]) * (q - centroid[d]);
      norm += centroid[d] * centroid[d];
    }
    sum += part;
    code_norm += norm;
  }
  if (metric != DistanceMetric::Cosine) return metric == DistanceMetric::Euclidean ? std::sqrt(sum) : sum;
  const float denominator = std::sqrt(query_norm) * std::sqrt(code_norm);
  return denominator == 0.0f ? 1.0f : 1.0f - sum / denominator;
}

// The candidates with, per cluster, the form of its code rows that the cluster cache would keep
// for `form` (none where it makes none); the forms are kept alive by the result.
QueryResult WithKeptForms(QueryResult candidates, const Array2D<unsigned int>& codes,
                          const std::optional<ombrix_encrypted_index::PayloadForm>& form) {
  for (uint64_t t = 0; t + 1 < candidates.token_indices.size(); ++t) {
    ombrix_encrypted_index::PayloadRows rows;
    for (uint64_t j = candidates.token_indices[t]; j < candidates.token_indices[t + 1]; ++j) {
      rows.Append(reinterpret_cast<const uint8_t*>(codes.row(j)), codes.cols * sizeof(unsigned int));
    }
    std::shared_ptr<const void> kept = form && rows.count != 0 ? form->make(rows) : nullptr;
    candidates.payload_forms.push_back(kept.get());
    if (kept) candidates.payload_owners.push_back(kept);
  }
  return candidates;
}

// Many queries over clusters of many sizes, with codebooks of 256 centroids (codes masked to the
// table), of 5 (codes checked before ranking) and of 300 (codes wider than a byte): on 1 and 4
// threads, and one query per call, the results are, bit for bit, the k nearest by the distance
// computed candidate by candidate, whether the codes are read from their rows or from the blocks
// the cluster cache keeps of them (or from the rows where blocks made for the other metric are
// kept), and among the candidates a filter keeps (few of them, or most) alone; and a code beyond
// its codebook is refused on either path, and gets no blocks.
TEST(IVFPQTables, MatchRankingCandidateByCandidateOnAnyNumberOfThreads) {
  constexpr uint64_t kParts = 4, kSub = 3, kTop = 7;
  const std::vector<uint64_t> sizes = {0, 1, 5, 300, 17, 64, 2};
  const QueryResult candidates = MakeCandidates(sizes);
  const uint64_t n = candidates.item_ids.size();
  const Array2D<float> queries = RandomMatrix(40, kParts * kSub, 3);
  std::vector<std::vector<unsigned int>> probe_rows(queries.rows);
  for (uint64_t q = 0; q < queries.rows; ++q) probe_rows[q] = {unsigned(q % 7), unsigned((q + 3) % 7), unsigned((q + 5) % 7)};
  const QuantizedQueries probes = MakeProbes(probe_rows, sizes.size());
  for (const uint64_t n_centroids : {256, 5, 300}) {
    std::vector<Quantizer> codebooks;
    for (uint32_t m = 0; m < kParts; ++m) codebooks.push_back(MakeQuantizer(RandomMatrix(n_centroids, kSub, 10 + m)));
    Array2D<unsigned int> codes(n, kParts);
    for (uint64_t i = 0; i < codes.data.size(); ++i) codes.data[i] = static_cast<unsigned int>((i * 7919) % n_centroids);
    for (const DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
      SCOPED_TRACE(::testing::Message() << n_centroids << " centroids, metric " << static_cast<int>(metric));
      // 0 threads: one query per call (under cosine the reconstructions' norms are then summed in
      // the pass over the codes rather than once for the call).
      const DistanceMetric other = metric == DistanceMetric::Cosine ? DistanceMetric::Euclidean : DistanceMetric::Cosine;
      const std::optional<ombrix_encrypted_index::PayloadForm> form = PQCodeBlocksForm(codebooks, metric);
      EXPECT_EQ(form.has_value(), n_centroids <= 256);
      // Read from 3 and 4: a filter keeps one candidate in 11; from 5, two in three.
      const auto kept = [](size_t from, uint64_t j) { return from < 3 || (from < 5 ? j % 11 == 2 : j % 3 != 0); };
      const auto filtered = [&](QueryResult result, size_t from) {
        result.filter_passed.resize(n);
        for (uint64_t j = 0; j < n; ++j) result.filter_passed[j] = kept(from, j);
        return result;
      };
      const QueryResult with_forms = WithKeptForms(candidates, codes, form);
      const std::vector<QueryResult> read_from = {candidates, with_forms,
                                                  WithKeptForms(candidates, codes, PQCodeBlocksForm(codebooks, other)),
                                                  filtered(candidates, 3), filtered(with_forms, 4),
                                                  filtered(with_forms, 5)};
      for (const auto& [threads, from] : std::vector<std::pair<int, size_t>>{
               {1, 0}, {4, 0}, {0, 0}, {1, 1}, {4, 1}, {0, 1}, {4, 2}, {0, 2}, {4, 3}, {0, 3}, {4, 4}, {0, 4}, {0, 5}}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads, candidates " << from);
        const auto rank = [&](const QuantizedQueries& probed, const Array2D<float>& rows) {
          return RankIVFPQInPlace(read_from[from], CandidateCodes::OfMatrix(codes, candidates.token_indices), probed,
                                  rows, codebooks, kTop, metric, {});
        };
        QueryResults r = WithThreads(std::max(threads, 1), [&] { return rank(probes, queries); });
        for (uint64_t q = 0; threads == 0 && q < queries.rows; ++q) {
          const Array2D<float> one(std::vector<float>(queries.row(q), queries.row(q + 1)), queries.cols);
          const QueryResults alone = rank(MakeProbes({probe_rows[q]}, sizes.size()), one);
          std::copy_n(alone.distances.data.begin(), kTop, r.distances.row(q));
          std::copy_n(alone.ids.data.begin(), kTop, r.ids.row(q));
          r.counts[q] = alone.counts[0];
        }
        for (uint64_t q = 0; q < queries.rows; ++q) {
          std::map<std::string, float> reference;
          std::vector<float> nearest;
          for (const unsigned int t : probe_rows[q]) {
            for (uint64_t j = candidates.token_indices[t]; j < candidates.token_indices[t + 1]; ++j) {
              if (!kept(from, j)) continue;
              const float d = ReconstructedDistance(queries.row(q), codes.row(j), codebooks, metric);
              reference[candidates.item_ids[j]] = d;
              nearest.push_back(d);
            }
          }
          std::sort(nearest.begin(), nearest.end());
          // Candidates with equal codes tie: the distances, and each id's own, are what must agree.
          ASSERT_EQ(r.counts[q], std::min<uint64_t>(kTop, nearest.size()));
          for (uint64_t c = 0; c < r.counts[q]; ++c) {
            EXPECT_EQ(r.distances.row(q)[c], nearest[c]) << q << " " << c;
            EXPECT_EQ(reference.at(r.ids.row(q)[c]), nearest[c]) << q << " " << c;
          }
        }
      }
      Array2D<unsigned int> bad = codes;
      bad.row(n - 1)[kParts - 1] = static_cast<unsigned int>(n_centroids);
      ExpectThrowWith<std::invalid_argument>(
          [&] { RankIVFPQ(candidates, bad, probes, queries, codebooks, kTop, metric, {}); },
          "PQ codes do not match the product quantizer");
      const QueryResult bad_forms = WithKeptForms(candidates, bad, form);
      EXPECT_EQ(bad_forms.payload_forms.back(), nullptr);
      ExpectThrowWith<std::invalid_argument>(
          [&] {
            RankIVFPQInPlace(bad_forms, CandidateCodes::OfMatrix(bad, candidates.token_indices), probes, queries,
                             codebooks, kTop, metric, {});
          },
          "PQ codes do not match the product quantizer");
    }
  }
}

}  // namespace
}  // namespace ombrix::internal::cpu::ranking
