#include <gtest/gtest.h>

#include <cmath>

#include "cpu/distance.h"
#include "cpu/ranking.h"
#include "test_data.h"

namespace ombrix::internal::cpu::ranking {
namespace {

using ombrix::testing::ExpectThrowWith;
using ombrix::testing::MakeCandidates;
using ombrix::testing::MakeProbes;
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

}  // namespace
}  // namespace ombrix::internal::cpu::ranking
