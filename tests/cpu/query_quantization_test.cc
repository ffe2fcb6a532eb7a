/*
 * Checks QuantizeQueries, which maps each query to its nearest centroids. The result lists every
 * centroid that some query probes once, in ascending order in these cases. Each query's probes row
 * holds positions in that list, not centroid ids, and the matching distances sit alongside when
 * the template flag is true. A hand-made plane of ten centroids gives exact expectations for plain
 * and greedy probing, probing past the cluster count, cached centroid forms, empty cases and
 * refused input. Random data then checks that the thread count changes no result and that the
 * probes agree with a brute-force search.
 */
#include "cpu/query_quantization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "cpu/distance.h"
#include "test_data.h"

namespace ombrix::internal::cpu::quantization {
namespace {

using ombrix::testing::ExpectThrowWith;
using ombrix::testing::MakeQuantizer;
using ombrix::testing::RandomMatrix;
using ombrix::testing::WithThreads;

// Copies row r of a row-major matrix into a vector, so that whole rows compare with one EXPECT_EQ
// and print readably on failure.
std::vector<unsigned int> Row(const Array2D<unsigned int>& m, uint64_t r) { return {m.row(r), m.row(r) + m.cols}; }
std::vector<float> Row(const Array2D<float>& m, uint64_t r) { return {m.row(r), m.row(r) + m.cols}; }

// Ten centroids in the plane; query A at the origin is nearest to 3 (squared 1) and 5 (4), query
// B at (100, 100) to 1 (1) and 8 (9).
class HandMadeCentroids : public ::testing::Test {
 protected:
  // Centroid c is the pair at entries 2c and 2c+1: 0 (50,50), 1 (101,100), 2 (-50,0), 3 (1,0), 4
  // (0,-60), 5 (0,2), 6 (60,-60), 7 (30,90), 8 (100,103), 9 (-80,80).
  std::vector<Quantizer> quantizers{MakeQuantizer(Array2D<float>(
      {50, 50, 101, 100, -50, 0, 1, 0, 0, -60, 0, 2, 60, -60, 30, 90, 100, 103, -80, 80}, 2))};
  // Two queries of dimension 2: A = (0,0) and B = (100,100).
  Array2D<float> queries{{0, 0, 100, 100}, 2};
};

TEST_F(HandMadeCentroids, ProbesNearestFirstAsPositionsInTheProbedList) {
  // Two probes per query and a greedy factor of 0, so each row holds exactly the two nearest
  // centroids.
  const QuantizedQueries squared =
      QuantizeQueries<true>(queries, quantizers, 2, DistanceMetric::SquaredEuclidean, 0.0f);
  EXPECT_EQ(squared.num_queries, 2u);
  // Only the four centroids that some query probes appear. Query A's 3 and 5 sit at positions 1
  // and 2, and query B's 1 and 8 at positions 0 and 3.
  EXPECT_EQ(squared.centroid_ids, (std::vector<uint32_t>{1, 3, 5, 8}));
  EXPECT_EQ(Row(squared.probes, 0), (std::vector<unsigned int>{1, 2}));
  EXPECT_EQ(Row(squared.probes, 1), (std::vector<unsigned int>{0, 3}));
  EXPECT_EQ(Row(squared.probe_distances, 0), (std::vector<float>{1, 4}));
  EXPECT_EQ(Row(squared.probe_distances, 1), (std::vector<float>{1, 9}));

  // Euclidean gives the roots of the same squared distances, so the probes and their order are
  // unchanged, while 4 becomes 2 and 9 becomes 3.
  const QuantizedQueries euclidean = QuantizeQueries<true>(queries, quantizers, 2, DistanceMetric::Euclidean, 0.0f);
  EXPECT_EQ(euclidean.probes.data, squared.probes.data);
  EXPECT_EQ(Row(euclidean.probe_distances, 0), (std::vector<float>{1, 2}));
  EXPECT_EQ(Row(euclidean.probe_distances, 1), (std::vector<float>{1, 3}));

  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean}) {
    // With the flag false no distances are kept and the matrix stays 0 by 0, yet the ids and
    // probes match the flagged run.
    const QuantizedQueries plain = QuantizeQueries<false>(queries, quantizers, 2, metric, 0.0f);
    EXPECT_EQ(plain.centroid_ids, squared.centroid_ids);
    EXPECT_EQ(plain.probes.data, squared.probes.data);
    EXPECT_EQ(plain.probe_distances.rows, 0u);
    EXPECT_EQ(plain.probe_distances.cols, 0u);
  }
}

TEST_F(HandMadeCentroids, GreedyModeOrdersEveryProbedClusterPerQuery) {
  // A greedy factor of 1 is the only change from the first squared run.
  const QuantizedQueries greedy =
      QuantizeQueries<true>(queries, quantizers, 2, DistanceMetric::SquaredEuclidean, 1.0f);
  EXPECT_EQ(greedy.centroid_ids, (std::vector<uint32_t>{1, 3, 5, 8}));
  // Each row now ranks all four probed clusters for its own query. For A, after 3 and 5 come 1 at
  // 101²+100² = 20201 and 8 at 100²+103² = 20609. For B, after 1 and 8 come 5 at 100²+98² = 19604
  // and 3 at 99²+100² = 19801.
  EXPECT_EQ(Row(greedy.probes, 0), (std::vector<unsigned int>{1, 2, 0, 3}));
  EXPECT_EQ(Row(greedy.probes, 1), (std::vector<unsigned int>{0, 3, 2, 1}));
  EXPECT_EQ(Row(greedy.probe_distances, 0), (std::vector<float>{1, 4, 20201, 20609}));
  EXPECT_EQ(Row(greedy.probe_distances, 1), (std::vector<float>{1, 9, 19604, 19801}));

  // One query probes nothing beyond its own clusters.
  const Array2D<float> one({0, 0}, 2);
  // A lone query's two probes make up the whole list, so even with greedy on its row holds only
  // those two positions.
  const QuantizedQueries alone = QuantizeQueries<true>(one, quantizers, 2, DistanceMetric::SquaredEuclidean, 1.0f);
  EXPECT_EQ(alone.centroid_ids, (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(Row(alone.probes, 0), (std::vector<unsigned int>{0, 1}));
}

TEST_F(HandMadeCentroids, ProbingAtLeastEveryClusterOrdersThemAllAndIgnoresGreedy) {
  for (float factor : {0.0f, 1.0f}) {
    // 25 probes over 10 clusters, tried with greedy off and on; the factor must not change the
    // outcome.
    const QuantizedQueries all =
        QuantizeQueries<true>(queries, quantizers, 25, DistanceMetric::SquaredEuclidean, factor);
    EXPECT_EQ(all.centroid_ids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_EQ(all.probes.cols, 10u);
    const std::vector<unsigned int> first = Row(all.probes, 0);
    // Every centroid is listed here, so positions equal ids: A's three nearest are 3 at 1, 5 at 4
    // and 2 at 2500.
    EXPECT_EQ(std::vector<unsigned int>(first.begin(), first.begin() + 3), (std::vector<unsigned int>{3, 5, 2}));
    EXPECT_TRUE(std::is_sorted(all.probe_distances.row(0), all.probe_distances.row(0) + 10));
  }
}

TEST_F(HandMadeCentroids, CentroidFormsAreMadeOnceAndFollowNewCentroids) {
  for (DistanceMetric metric : {DistanceMetric::SquaredEuclidean, DistanceMetric::Cosine}) {
    // Clearing the cache makes the first call under each metric build the forms. The second call
    // must reuse that same object and give identical distances.
    quantizers[0].query_forms = nullptr;
    const QuantizedQueries first = QuantizeQueries<true>(queries, quantizers, 2, metric, 0.0f);
    const CentroidForms* kept = quantizers[0].query_forms.get();
    ASSERT_NE(kept, nullptr);
    const QuantizedQueries again = QuantizeQueries<true>(queries, quantizers, 2, metric, 0.0f);
    EXPECT_EQ(quantizers[0].query_forms.get(), kept);
    EXPECT_EQ(again.centroid_ids, first.centroid_ids);
    EXPECT_EQ(again.probe_distances.data, first.probe_distances.data);
  }
  // New centroids in new storage: the forms are made again from them. Query A is now nearest to
  // the centroid at (0, 0.5), which was (1, 0) before.
  std::vector<Quantizer> moved = quantizers;
  // Only centroid 3 changes, from (1,0) to (0,0.5). The copy starts out holding the original's
  // cached forms, yet the result must come from the new values.
  moved[0].centroids = Array2D<float>({50, 50, 101, 100, -50, 0, 0, 0.5f, 0, -60, 0, 2, 60, -60, 30, 90, 100, 103, -80, 80}, 2);
  // With one probe, A now finds centroid 3 at 0.5² = 0.25, and B still finds centroid 1.
  const QuantizedQueries after = QuantizeQueries<true>(queries, moved, 1, DistanceMetric::SquaredEuclidean, 0.0f);
  EXPECT_EQ(after.centroid_ids, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(Row(after.probe_distances, 0), (std::vector<float>{0.25f}));
}

TEST_F(HandMadeCentroids, NoProbesOrNoClustersGiveEmptyRows) {
  // Zero probes: no centroid is listed, but every query still gets a row of zero columns.
  const QuantizedQueries none = QuantizeQueries<true>(queries, quantizers, 0, DistanceMetric::Cosine, 1.0f);
  EXPECT_TRUE(none.centroid_ids.empty());
  EXPECT_EQ(none.probes.rows, 2u);
  EXPECT_EQ(none.probes.cols, 0u);

  // A quantizer with no clusters at all: there is still one row per query, with no columns.
  const std::vector<Quantizer> empty{Quantizer{0, Array2D<float>(0, 2)}};
  const QuantizedQueries no_clusters = QuantizeQueries<true>(queries, empty, 4, DistanceMetric::Euclidean, 0.0f);
  EXPECT_TRUE(no_clusters.centroid_ids.empty());
  EXPECT_EQ(no_clusters.probes.rows, 2u);
  EXPECT_EQ(no_clusters.probes.cols, 0u);
  EXPECT_EQ(no_clusters.probe_distances.rows, 2u);
}

TEST_F(HandMadeCentroids, RefusesMissingQueriesUnknownMetricAndBadQuantizers) {
  // Zero queries are refused even with the flag false.
  ExpectThrowWith<std::invalid_argument>(
      [&] { QuantizeQueries<false>(Array2D<float>(0, 2), quantizers, 2, DistanceMetric::Cosine, 0.0f); },
      "No query embeddings provided.");
  // A metric value outside those handled is refused with a runtime_error rather than
  // invalid_argument.
  ExpectThrowWith<std::runtime_error>(
      [&] { QuantizeQueries<true>(queries, quantizers, 2, static_cast<DistanceMetric>(3), 0.0f); },
      "Unsupported distance metric.");
  ExpectThrowWith<std::invalid_argument>(
      [&] { QuantizeQueries<true>(queries, {}, 2, DistanceMetric::Cosine, 0.0f); }, "No quantizer provided.");
  ExpectThrowWith<std::invalid_argument>(
      [&] { QuantizeQueries<true>(Array2D<float>(1, 3), quantizers, 2, DistanceMetric::Cosine, 0.0f); },
      "Quantizer centroids do not match the vector dimension.");
}

TEST(QueryQuantization, EqualDistancesProbeTheFirstCentroids) {
  // Eight identical centroids tie at the same distance. The ties go to the lowest indices, so 0, 1
  // and 2 are chosen.
  const std::vector<Quantizer> same{MakeQuantizer(Array2D<float>(std::vector<float>(8 * 3, 1.0f), 3))};
  const QuantizedQueries probed =
      QuantizeQueries<false>(Array2D<float>({1, 2, 3}, 3), same, 3, DistanceMetric::SquaredEuclidean, 0.0f);
  EXPECT_EQ(probed.centroid_ids, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(QueryQuantization, ChoosesTheNearestCentroidsOnAnyNumberOfThreads) {
  const Array2D<float> queries = RandomMatrix(700, 24, 11);
  const std::vector<Quantizer> quantizers{MakeQuantizer(RandomMatrix(300, 24, 12))};
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean}) {
    for (float factor : {0.0f, 1.0f}) {
      // The same call on 1 and on 8 threads must agree bit for bit, for every metric and with
      // greedy both off and on.
      const auto run = [&] { return QuantizeQueries<true>(queries, quantizers, 7, metric, factor); };
      const QuantizedQueries single = WithThreads(1, run);
      const QuantizedQueries many = WithThreads(8, run);
      EXPECT_EQ(single.centroid_ids, many.centroid_ids);
      EXPECT_EQ(single.probes.data, many.probes.data);
      EXPECT_EQ(single.probe_distances.data, many.probe_distances.data);
      // With greedy factor 1 and 7 probes, each row here is 14 entries wide.
      ASSERT_EQ(single.probes.cols, factor == 0.0f ? 7u : 14u);
      for (uint64_t q = 0; q < queries.rows; ++q) {
        const std::vector<unsigned int> row = Row(single.probes, q);
        // Within a row no position repeats, each position indexes centroid_ids, and the distances
        // ascend.
        EXPECT_EQ(std::set<unsigned int>(row.begin(), row.end()).size(), row.size());
        EXPECT_LT(*std::max_element(row.begin(), row.end()), single.centroid_ids.size());
        EXPECT_TRUE(std::is_sorted(single.probe_distances.row(q), single.probe_distances.row(q) + row.size()));
      }
      if (factor != 0.0f) continue;
      // The probes are the 7 nearest of all 300 centroids.
      for (uint64_t q = 0; q < queries.rows; q += 37) {
        std::vector<float> all(300);
        for (uint64_t c = 0; c < 300; ++c) {
          const Span<const float> a{queries.row(q), 24}, b{quantizers[0].centroids.row(c), 24};
          const float squared = utils::ComputeDistance<DistanceMetric::SquaredEuclidean>(a, b);
          all[c] = metric == DistanceMetric::Cosine      ? utils::ComputeDistance<DistanceMetric::Cosine>(a, b)
                   : metric == DistanceMetric::Euclidean ? std::sqrt(squared)
                                                         : squared;
        }
        std::sort(all.begin(), all.end());
        // The tolerance is relative to the distance, with a floor of 1e-4, to allow for rounding
        // differences between this direct computation and the tested one.
        for (uint64_t j = 0; j < 7; ++j) EXPECT_NEAR(single.probe_distances.row(q)[j], all[j], 1e-4f * std::max(1.0f, all[j]));
      }
    }
  }
}

}  // namespace
}  // namespace ombrix::internal::cpu::quantization
