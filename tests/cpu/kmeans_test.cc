#include "cpu/kmeans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

#include "core/logger.h"
#include "cpu/distance.h"
#include "cpu/embedding_quantization.h"
#include "cpu/matrix_view.h"
#include "test_data.h"

#if defined(__SANITIZE_ADDRESS__)
// A failed allocation returns null (and so reaches the code as std::bad_alloc) instead of
// stopping the process, as without the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace ombrix::internal::cpu::quantization {
namespace {

using ombrix::testing::ExpectThrowWith;
using ombrix::testing::PointsAround;
using ombrix::testing::RandomMatrix;

bool IsColumnOf(const arma::Mat<float>& points, const float* v) {
  for (arma::uword j = 0; j < points.n_cols; ++j) {
    if (std::equal(v, v + points.n_rows, points.colptr(j))) return true;
  }
  return false;
}

TEST(KMeansPlusPlus, EveryCentreIsAnInputPoint) {
  const Array2D<float> data = RandomMatrix(50, 3, 1);
  const arma::Mat<float> points = cpu::ViewColumns(data);
  for (unsigned long sample : {20ul, 50ul, 80ul}) {
    for (unsigned long k : {1ul, 7ul, 50ul}) {
      const arma::Mat<float> centres = KMeansPlusPlus<DistanceMetric::SquaredEuclidean>(points, k, sample);
      ASSERT_EQ(centres.n_rows, 3u);
      ASSERT_EQ(centres.n_cols, k);
      for (arma::uword c = 0; c < k; ++c) EXPECT_TRUE(IsColumnOf(points, centres.colptr(c)));
    }
  }
  // Seven distinct centres of seven distinct points, under either metric.
  const arma::Mat<float> cosine = KMeansPlusPlus<DistanceMetric::Cosine>(points.cols(0, 6), 7, 7);
  std::set<std::vector<float>> distinct;
  for (arma::uword c = 0; c < 7; ++c) distinct.insert(std::vector<float>(cosine.colptr(c), cosine.colptr(c) + 3));
  EXPECT_EQ(distinct.size(), 7u);
}

TEST(KMeansPlusPlus, RepeatsCentresWhenPointsRunOut) {
  const arma::Mat<float> zeros(4, 10, arma::fill::zeros);
  EXPECT_TRUE(arma::all(arma::vectorise(KMeansPlusPlus<DistanceMetric::SquaredEuclidean>(zeros, 5, 10)) == 0.0f));
  const arma::Mat<float> two = {{1.0f, 5.0f}};
  const arma::Mat<float> centres = KMeansPlusPlus<DistanceMetric::SquaredEuclidean>(two, 4, 2);
  EXPECT_EQ(centres.n_cols, 4u);
  EXPECT_TRUE(arma::all(arma::vectorise((centres == 1.0f) + (centres == 5.0f)) == 1));
  EXPECT_THROW(KMeansPlusPlus<DistanceMetric::Cosine>(arma::Mat<float>(3, 0), 2, 2), std::invalid_argument);
}

// Eight blob means far apart, 300 points around each.
class Blobs : public ::testing::Test {
 protected:
  Array2D<float> means = [] {
    Array2D<float> m = RandomMatrix(8, 16, 3);
    for (float& v : m.data) v *= 50.0f;
    return m;
  }();
  Array2D<float> points = PointsAround(means, 300, 0.2f, 4);

  // The distance from each mean to its nearest centroid.
  std::vector<float> MissPerMean(const Quantizer& q) const {
    std::vector<float> miss;
    for (uint64_t b = 0; b < means.rows; ++b) {
      float best = std::numeric_limits<float>::max();
      for (uint64_t c = 0; c < q.centroids.rows; ++c) {
        float s = 0;
        for (uint64_t d = 0; d < means.cols; ++d) s += std::pow(q.centroids.row(c)[d] - means.row(b)[d], 2.0f);
        best = std::min(best, std::sqrt(s));
      }
      miss.push_back(best);
    }
    return miss;
  }
};

TEST_F(Blobs, CentresLandOnWellSeparatedBlobMeans) {
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean}) {
    QuantizerConfig config{1, 8, 40, 256, 0.0};
    const std::vector<Quantizer> trained = TrainQuantizers(points, config, metric);
    ASSERT_EQ(trained.size(), 1u);
    EXPECT_EQ(trained[0].n_clusters, 8);
    EXPECT_EQ(trained[0].centroids.rows, 8u);
    EXPECT_EQ(trained[0].centroids.cols, 16u);
    for (float miss : MissPerMean(trained[0])) EXPECT_LT(miss, 0.5f);
  }
  // Cosine centres point the way of the means.
  QuantizerConfig config{1, 8, 40, 0, 0.0};
  const Quantizer cosine = TrainQuantizers(points, config, DistanceMetric::Cosine)[0];
  for (uint64_t b = 0; b < means.rows; ++b) {
    float best = 2.0f;
    for (uint64_t c = 0; c < 8; ++c) {
      best = std::min(best, utils::ComputeDistance<DistanceMetric::Cosine>({means.row(b), 16}, {cosine.centroids.row(c), 16}));
    }
    EXPECT_LT(best, 1e-3f);
  }
}

TEST_F(Blobs, FullPassesStopOnceAssignmentsSettleWithEveryCentreTheMeanOfItsPoints) {
  // 250 points per blob: no more than the passes assign per centre, so they assign all of them.
  Array2D<float> points = PointsAround(means, 250, 0.2f, 4);
  for (DistanceMetric metric : {DistanceMetric::SquaredEuclidean, DistanceMetric::Cosine}) {
    QuantizerConfig config{1, 8, 40, 256, 0.0};
    TrainingWork work;
    const Quantizer trained =
        metric == DistanceMetric::Cosine
            ? TrainQuantizersMetric<DistanceMetric::Cosine>(points, config, &work)[0]
            : TrainQuantizersMetric<DistanceMetric::SquaredEuclidean>(points, config, &work)[0];
    // Eight separated blobs settle within a few rounds, below the bound on passes.
    EXPECT_EQ(work.pass_points, points.rows);
    EXPECT_GE(work.full_passes, 1u);
    EXPECT_LE(work.full_passes, 10u);
    const Array2D<unsigned int> codes = QuantizeEmbeddings(points, {trained}, metric);
    std::vector<double> sums(8 * 16, 0.0);
    std::vector<uint64_t> sizes(8, 0);
    for (uint64_t r = 0; r < points.rows; ++r) {
      ++sizes[codes.data[r]];
      for (uint64_t d = 0; d < 16; ++d) sums[codes.data[r] * 16 + d] += points.row(r)[d];
    }
    for (uint64_t c = 0; c < 8; ++c) {
      ASSERT_GT(sizes[c], 0u);
      for (uint64_t d = 0; d < 16; ++d) {
        EXPECT_NEAR(trained.centroids.row(c)[d], sums[c * 16 + d] / sizes[c], 1e-3) << c << " " << d;
      }
    }
  }
}

TEST(TrainQuantizers, LloydPassesHaveABudgetAndAssignABoundedSample) {
  // Uniform noise into 32 centres does not settle to one change in 1,000 at once; 256 points per
  // centre are assigned out of the 12,000 (all of a smaller set). The mini-batch steps and the
  // passes together assign about ten passes' worth of points, with 2 to 8 passes.
  struct Case {
    uint64_t rows, iterations, points_per_pass, most_passes;
  };
  for (const Case& c : {Case{12000, 5, 32 * 256, 8}, Case{4000, 5, 4000, 8}, Case{1000, 20, 1000, 5},
                        Case{1000, 40, 1000, 2}, Case{1000, 200, 1000, 2}}) {
    Array2D<float> noise = RandomMatrix(c.rows, 16, 9);
    QuantizerConfig config{1, 32, c.iterations, 256, 0.0};
    for (DistanceMetric metric : {DistanceMetric::SquaredEuclidean, DistanceMetric::Cosine}) {
      TrainingWork work;
      if (metric == DistanceMetric::Cosine) {
        TrainQuantizersMetric<DistanceMetric::Cosine>(noise, config, &work);
      } else {
        TrainQuantizersMetric<DistanceMetric::SquaredEuclidean>(noise, config, &work);
      }
      EXPECT_EQ(work.pass_points, c.points_per_pass) << c.rows;
      EXPECT_GE(work.full_passes, 1u) << c.rows;
      EXPECT_LE(work.full_passes, c.most_passes) << c.rows << " " << c.iterations;
      EXPECT_EQ(work.mini_batch_assignments, c.iterations * 256u);
    }
  }
}

TEST_F(Blobs, ProductQuantizersCoverConsecutiveSubVectors) {
  QuantizerConfig config{4, 8, 20, 0, 0.0};
  // Sub-vector s of each blob mean has a centroid next to it.
  const auto covers_every_mean = [&](const std::vector<Quantizer>& trained) {
    for (uint64_t s = 0; s < 4; ++s) {
      for (uint64_t b = 0; b < means.rows; ++b) {
        float best = std::numeric_limits<float>::max();
        for (uint64_t c = 0; c < 8; ++c) {
          best = std::min(best, utils::ComputeDistance<DistanceMetric::Euclidean>({means.row(b) + 4 * s, 4},
                                                                                  {trained[s].centroids.row(c), 4}));
        }
        if (!(best < 0.5f)) return false;
      }
    }
    return true;
  };
  // Seeding is random and two blob means can lie close in a 4-wide sub-space, where k-means may
  // settle with one centroid between them now and then: one of three trainings must cover them all.
  bool covered = false;
  for (int attempt = 0; attempt < 3 && !covered; ++attempt) {
    const std::vector<Quantizer> trained = TrainQuantizers(points, config, DistanceMetric::SquaredEuclidean);
    ASSERT_EQ(trained.size(), 4u);
    for (uint64_t s = 0; s < 4; ++s) {
      EXPECT_EQ(trained[s].n_clusters, 8);
      EXPECT_EQ(trained[s].centroids.rows, 8u);
      ASSERT_EQ(trained[s].centroids.cols, 4u);
    }
    covered = covers_every_mean(trained);
  }
  EXPECT_TRUE(covered);
}

TEST_F(Blobs, WithoutIterationsTheSeedsAreTheResultAndTrainingsDiffer) {
  QuantizerConfig config{2, 5, 0, 0, 0.0};
  const std::vector<Quantizer> first = TrainQuantizers(points, config, DistanceMetric::SquaredEuclidean);
  const arma::Mat<float> all = cpu::ViewColumns(points);
  for (uint64_t s = 0; s < 2; ++s) {
    const arma::Mat<float> sub = all.rows(8 * s, 8 * s + 7);
    for (uint64_t c = 0; c < 5; ++c) EXPECT_TRUE(IsColumnOf(sub, first[s].centroids.row(c)));
  }
  bool differ = false;
  for (int attempt = 0; attempt < 5 && !differ; ++attempt) {
    differ = TrainQuantizers(points, config, DistanceMetric::SquaredEuclidean)[0].centroids.data != first[0].centroids.data;
  }
  EXPECT_TRUE(differ);
}

// Sixteen blob means drawn in [-20, 20]^32 and 300 points around each, at spread 0.5: the blobs lie
// hundreds of times further apart than their points, so every training gives each its own cluster.
class SixteenFarBlobs : public ::testing::Test {
 protected:
  static constexpr uint64_t kBlobs = 16;
  static constexpr uint64_t kPerBlob = 300;

  Array2D<float> means = [] {
    std::mt19937 generator(67);
    std::uniform_real_distribution<float> uniform(-20.0f, 20.0f);
    Array2D<float> m(kBlobs, 32);
    for (float& v : m.data) v = uniform(generator);
    return m;
  }();
  Array2D<float> points = PointsAround(means, kPerBlob, 0.5f, 68);

  // The blobs of which some point shares its cluster with another blob's point or its blob's
  // points are split between clusters; empty when every blob has a cluster of its own.
  std::string MixedBlobs(const Quantizer& trained) const {
    const Array2D<unsigned int> codes = QuantizeEmbeddings(points, {trained}, DistanceMetric::SquaredEuclidean);
    std::map<unsigned int, std::set<uint64_t>> blobs_of_cluster;
    std::map<uint64_t, std::set<unsigned int>> clusters_of_blob;
    for (uint64_t r = 0; r < points.rows; ++r) {
      blobs_of_cluster[codes.data[r]].insert(r / kPerBlob);
      clusters_of_blob[r / kPerBlob].insert(codes.data[r]);
    }
    std::string mixed;
    for (const auto& [blob, clusters] : clusters_of_blob) {
      bool shared = clusters.size() > 1;
      for (unsigned int c : clusters) shared = shared || blobs_of_cluster[c].size() > 1;
      if (shared) mixed += " " + std::to_string(blob);
    }
    return mixed;
  }
};

TEST_F(SixteenFarBlobs, EveryTrainingOnATeamOfEightGivesEachBlobItsOwnCluster) {
  const int callers_threads = omp_get_max_threads();
  omp_set_num_threads(8);
  // The settings of an index's training (two passes follow the mini-batch steps), and now and then
  // a short one (eight passes).
  for (int training = 0; training < 40; ++training) {
    QuantizerConfig config{1, kBlobs, training % 4 == 3 ? 5u : 100u, training % 4 == 3 ? 256u : 0u, 0.0};
    const Quantizer trained = TrainQuantizers(points, config, DistanceMetric::SquaredEuclidean)[0];
    EXPECT_EQ(MixedBlobs(trained), "") << "training " << training << ", " << config.max_iters << " steps";
  }
  omp_set_num_threads(callers_threads);
}

TEST(TrainQuantizers, FewerVectorsThanClustersWarnsAndStillTrains) {
  Array2D<float> points = RandomMatrix(6, 4, 5);
  QuantizerConfig config{1, 10, 3, 0, 0.0};
  ombrix::Logger::instance().configure(ombrix::LogLevel::WARNING, false, "");
  ::testing::internal::CaptureStderr();
  const std::vector<Quantizer> trained = TrainQuantizers(points, config, DistanceMetric::Cosine);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ombrix::Logger::instance().configure(ombrix::LogLevel::ERROR, false, "");
  EXPECT_NE(warned.find("][WARNING] Initialization sample size (6) is smaller than the number of clusters (10). "
                        "KMeans++ may fail to select enough unique centroids.\n"),
            std::string::npos)
      << warned;
  EXPECT_EQ(trained[0].centroids.rows, 10u);
}

TEST(TrainQuantizers, RefusesBadShapesBeforeAnyWork) {
  Array2D<float> points = RandomMatrix(6, 4, 5);
  Array2D<float> none(0, 4);
  const auto train = [&](Array2D<float>& v, QuantizerConfig config, DistanceMetric metric) {
    return [&v, config, metric]() mutable { TrainQuantizers(v, config, metric); };
  };
  const DistanceMetric l2 = DistanceMetric::SquaredEuclidean;
  ::testing::internal::CaptureStderr();
  ExpectThrowWith<std::invalid_argument>(train(points, {3, 10, 1, 0, 0.0}, l2),
                                         "Vector dimension must be divisible by the number of subvectors.");
  ExpectThrowWith<std::invalid_argument>(train(points, {0, 2, 1, 0, 0.0}, l2), "Number of subvectors must be at least 1.");
  ExpectThrowWith<std::invalid_argument>(train(points, {1, 0, 1, 0, 0.0}, l2),
                                         "Number of clusters must be between 1 and 2147483647.");
  ExpectThrowWith<std::invalid_argument>(train(points, {1, uint64_t{1} << 31, 1, 0, 0.0}, l2),
                                         "Number of clusters must be between 1 and 2147483647.");
  ExpectThrowWith<std::invalid_argument>(train(none, {1, 2, 1, 0, 0.0}, l2), "No training vectors provided.");
  ExpectThrowWith<std::runtime_error>(train(points, {1, 2, 1, 0, 0.0}, static_cast<DistanceMetric>(3)),
                                      "Unsupported distance metric.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(TrainQuantizers, OutOfMemoryInsideTheParallelSeedingReachesTheCaller) {
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = -1;
  overcommit >> mode;
  if (mode == 1) GTEST_SKIP() << "memory overcommit is unlimited here; a huge allocation would not fail";
  // Two codebooks of 2^31 - 1 centroids of 64 floats: 512 GiB each.
  Array2D<float> points = RandomMatrix(4, 128, 6);
  QuantizerConfig config{2, uint64_t{std::numeric_limits<int32_t>::max()}, 1, 0, 0.0};
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(TrainQuantizers(points, config, DistanceMetric::SquaredEuclidean), std::bad_alloc);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace ombrix::internal::cpu::quantization
