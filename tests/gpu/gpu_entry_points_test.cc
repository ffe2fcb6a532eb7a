// The GPU entry points on this machine, which has no device: arguments that the CPU twins refuse
// are refused before any device work, inputs that need no device work are answered on the host,
// and every call that reaches the device fails with the runtime's text for error 35.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "cpu/query_quantization.h"
#include "cpu/test_data.h"
#include "crypto/expect_logged_failure.h"
#include "encrypted_index/gpu_tokens.h"
#include "gpu/cuda_unavailable.h"
#include "gpu/quantization.h"
#include "gpu/ranking.h"

namespace ombrix::internal::gpu {
namespace {

using ombrix::testing::ExpectNoDriverError;
using ombrix::testing::ExpectThrowWith;
using ombrix::testing::MakeCandidates;
using ombrix::testing::MakeProbes;
using ombrix::testing::MakeQuantizer;
using ombrix::testing::RandomMatrix;

// Prefixes the thrown message must carry: rankers and token kernels fail at a launch, quantization
// at another runtime call.
constexpr const char* kLaunchError = "CUDA kernel launch error: ";
constexpr const char* kDeviceError = "CUDA error: ";
const DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean};
// An integer cast that every entry point must refuse as an unsupported metric before any device
// work.
const DistanceMetric kUnknownMetric = static_cast<DistanceMetric>(3);

class WithoutDevice : public ::testing::Test {
 protected:
  // Skipped where a device exists, since each test expects device work to fail.
  void SetUp() override {
    if (ombrix::testing::DeviceAvailable()) GTEST_SKIP() << "a CUDA device is present";
  }
};

// --- quantization ---------------------------------------------------------------------------------

using GpuQuantization = WithoutDevice;

TEST_F(GpuQuantization, TrainingChecksArgumentsThenNeedsTheDevice) {
  Array2D<float> vectors = RandomMatrix(64, 10, 1);
  // 10 columns do not divide evenly by the config's initial subquantizer count, so the dimension
  // check fires first; with 2 subquantizers each takes 5 columns.
  QuantizerConfig config{4, 8, 10, 0, 1e-4};
  ExpectThrowWith<std::invalid_argument>([&] { quantization::TrainQuantizers(vectors, config, kMetrics[0]); },
                                         "Vector dimension must be divisible by the number of subvectors.");
  config.n_subquantizers = 2;
  // The metric is checked after the dimension and before the device; every listed metric then gets
  // past the checks and fails on the device.
  ExpectThrowWith<std::runtime_error>([&] { quantization::TrainQuantizers(vectors, config, kUnknownMetric); },
                                      "Unsupported distance metric.");
  for (DistanceMetric metric : kMetrics) {
    ExpectNoDriverError(kDeviceError, [&] { quantization::TrainQuantizers(vectors, config, metric); });
  }
}

TEST_F(GpuQuantization, EmbeddingQuantizationChecksArgumentsThenNeedsTheDevice) {
  // Four quantizers of 2-column centroids expect 8 columns; 10 does not divide by 4.
  const std::vector<Quantizer> four(4, MakeQuantizer(RandomMatrix(8, 2, 2)));
  ExpectThrowWith<std::invalid_argument>(
      [&] { quantization::QuantizeEmbeddings(RandomMatrix(3, 10, 3), four, kMetrics[0]); },
      "Vector dimension must be divisible by the number of subvectors.");
  ExpectThrowWith<std::runtime_error>(
      [&] { quantization::QuantizeEmbeddings(RandomMatrix(3, 8, 3), four, kUnknownMetric); },
      "Unsupported distance metric.");
  // No rows needs no device yet still returns one column per quantizer.
  const Array2D<unsigned int> none = quantization::QuantizeEmbeddings(Array2D<float>(0, 8), four, kMetrics[1]);
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 4u);
  ExpectNoDriverError(kDeviceError,
                      [&] { quantization::QuantizeEmbeddings(RandomMatrix(3, 8, 3), four, kMetrics[1]); });
}

TEST_F(GpuQuantization, QueryQuantizationProbesAtMostTheClustersLikeTheCpuTwin) {
  const Array2D<float> queries = RandomMatrix(3, 4, 4);
  const std::vector<Quantizer> empty_coarse = {Quantizer{0, Array2D<float>(0, 4)}};
  const std::vector<Quantizer> coarse = {MakeQuantizer(RandomMatrix(5, 4, 5))};
  ExpectThrowWith<std::invalid_argument>(
      [&] { quantization::QuantizeQueries<true>(Array2D<float>(0, 4), coarse, 2, kMetrics[0], 0.0f); },
      "No query embeddings provided.");
  // No columns when nothing can be probed: no centroids, or no probes asked for.
  for (const auto& [quantizers, n_probes] : {std::pair{empty_coarse, uint64_t{3}}, std::pair{coarse, uint64_t{0}}}) {
    // The CPU twin also gives zero columns, while the GPU result keeps one row per query.
    const QuantizedQueries gpu = quantization::QuantizeQueries<true>(queries, quantizers, n_probes, kMetrics[2], 1.0f);
    const QuantizedQueries cpu =
        cpu::quantization::QuantizeQueries<true>(queries, quantizers, n_probes, kMetrics[2], 0.0f);
    EXPECT_EQ(gpu.probes.rows, 3u);
    EXPECT_EQ(gpu.probes.cols, cpu.probes.cols);
    EXPECT_EQ(gpu.probes.cols, 0u);
    EXPECT_EQ(gpu.probe_distances.cols, 0u);
    EXPECT_TRUE(gpu.centroid_ids.empty());
    // The false form is expected to return no distance rows at all, not just no columns.
    const QuantizedQueries plain =
        quantization::QuantizeQueries<false>(queries, quantizers, n_probes, kMetrics[2], 0.0f);
    EXPECT_EQ(plain.probes.cols, 0u);
    EXPECT_EQ(plain.probe_distances.rows, 0u);
  }
  ExpectThrowWith<std::runtime_error>(
      [&] { quantization::QuantizeQueries<false>(queries, coarse, 2, kUnknownMetric, 0.0f); },
      "Unsupported distance metric.");
  // Nine probes against five centroids is not refused; it gets past the checks and fails on the
  // device.
  ExpectNoDriverError(kDeviceError,
                      [&] { quantization::QuantizeQueries<true>(queries, coarse, 9, kMetrics[0], 0.0f); });
  ExpectNoDriverError(kDeviceError,
                      [&] { quantization::QuantizeQueries<false>(queries, coarse, 2, kMetrics[1], 0.0f); });
}

// --- ranking ----------------------------------------------------------------------------------------

// Two queries over three clusters of 3, 0 and 2 candidates, dimension 4.
class GpuRanking : public WithoutDevice {
 protected:
  // Five candidates in all, matching the 5 rows of vectors and codes.
  ombrix_encrypted_index::QueryResult candidates = MakeCandidates({3, 0, 2});
  // Query 0 probes clusters 0 and 1, query 1 probes clusters 2 and 0.
  QuantizedQueries probes = WithDistances(MakeProbes({{0, 1}, {2, 0}}, 3));
  Array2D<float> queries = RandomMatrix(2, 4, 6);
  Array2D<float> vectors = RandomMatrix(5, 4, 7);
  // Two subquantizers of 2 columns and 4 rows, so the PQ dimension is 4, matching queries, and
  // valid codes run from 0 to 3.
  std::vector<Quantizer> codebooks = std::vector<Quantizer>(2, MakeQuantizer(RandomMatrix(4, 2, 8)));
  Array2D<unsigned int> codes = Array2D<unsigned int>(5, 2);
  const std::vector<ResultFields> metadata = {ResultFields::METADATA};

  // Adds a distance matrix shaped like the probes; RankIVF refuses probes without one, as the last
  // check of the refusal test shows.
  static QuantizedQueries WithDistances(QuantizedQueries quantized) {
    quantized.probe_distances = Array2D<float>(quantized.probes.rows, quantized.probes.cols);
    return quantized;
  }
};

TEST_F(GpuRanking, InputsWithoutWorkGiveRowsWithoutColumns) {
  const ombrix_encrypted_index::QueryResult none = MakeCandidates({0, 0, 0});
  // Each entry lacks candidates, query rows or k, so none needs the device.
  const QueryResults results[] = {
      ranking::RankIVF(none, probes, 5),
      ranking::RankIVF(candidates, probes, 0),
      ranking::RankIVFFlat(none, Array2D<float>(0, 4), probes, queries, 5, kMetrics[0], metadata),
      ranking::RankIVFFlat(candidates, vectors, probes, Array2D<float>(0, 4), 5, kMetrics[0], metadata),
      ranking::RankIVFFlat(candidates, vectors, probes, queries, 0, kMetrics[0], metadata),
      ranking::RankIVFPQ(none, codes, probes, queries, codebooks, 5, kMetrics[1], metadata),
      ranking::RankIVFPQ(candidates, codes, probes, queries, codebooks, 0, kMetrics[1], metadata),
  };
  for (const QueryResults& result : results) {
    // num_queries stays 2 even where queries has no rows, so it follows the probes' two rows.
    EXPECT_EQ(result.num_queries, 2u);
    EXPECT_EQ(result.top_k, 0u);
    EXPECT_EQ(result.counts, (std::vector<uint32_t>{0, 0}));
  }
}

TEST_F(GpuRanking, RefusesWhatTheKernelsCannotServeBeforeAnyDeviceWork) {
  ExpectThrowWith<std::runtime_error>(
      [&] { ranking::RankIVFFlat(candidates, vectors, probes, queries, 5, kUnknownMetric, metadata); },
      "Unsupported distance metric.");
  ExpectThrowWith<std::runtime_error>(
      [&] { ranking::RankIVFPQ(candidates, codes, probes, queries, codebooks, 5, kUnknownMetric, metadata); },
      "Unsupported distance metric.");
  // 3-column vectors against 4-column queries.
  ExpectThrowWith<std::invalid_argument>(
      [&] { ranking::RankIVFFlat(candidates, RandomMatrix(5, 3, 1), probes, queries, 5, kMetrics[0], metadata); },
      "Query embedding dimension must match embedding dimension");
  // 4 vectors for 5 candidates.
  ExpectThrowWith<std::invalid_argument>(
      [&] { ranking::RankIVFFlat(candidates, RandomMatrix(4, 4, 1), probes, queries, 5, kMetrics[0], metadata); },
      "Matching IDs and embeddings have different sizes");
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        // 6-column queries against PQ dimension 4.
        ranking::RankIVFPQ(candidates, codes, probes, RandomMatrix(2, 6, 1), codebooks, 5, kMetrics[0], metadata);
      },
      "Query embedding dimension must match product quantizer dimension");
  // No codebooks gives PQ dimension 0, so the same message as a wrong query width.
  ExpectThrowWith<std::invalid_argument>(
      [&] { ranking::RankIVFPQ(candidates, codes, probes, queries, {}, 5, kMetrics[0], metadata); },
      "Query embedding dimension must match product quantizer dimension");
  Array2D<unsigned int> bad_codes = codes;
  bad_codes.data[3] = 4;  // codebooks have 4 rows
  ExpectThrowWith<std::invalid_argument>(
      [&] { ranking::RankIVFPQ(candidates, bad_codes, probes, queries, codebooks, 5, kMetrics[0], metadata); },
      "PQ codes do not match the product quantizer");
  QuantizedQueries stray = probes;
  // Clusters run from 0 to 2, so 3 is out of range for both rankers.
  stray.probes.data[1] = 3;  // no fourth cluster
  ExpectThrowWith<std::invalid_argument>(
      [&] { ranking::RankIVFFlat(candidates, vectors, stray, queries, 5, kMetrics[0], metadata); },
      "Probes do not match the retrieved candidates");
  ExpectThrowWith<std::invalid_argument>([&] { ranking::RankIVF(candidates, stray, 5); },
                                         "Probes do not match the retrieved candidates");
  // Probes built without distances.
  ExpectThrowWith<std::invalid_argument>([&] { ranking::RankIVF(candidates, MakeProbes({{0, 1}, {2, 0}}, 3), 5); },
                                         "Probe distances do not match the probes");
}

TEST_F(GpuRanking, RefusesKAboveHalfTheLargestBlock) {
  // 600 candidates in one probed cluster, so there are more candidates than k and only the k bound
  // refuses it.
  const ombrix_encrypted_index::QueryResult many = MakeCandidates({600});
  const QuantizedQueries one = MakeProbes({{0}}, 1);
  ExpectThrowWith<std::invalid_argument>(
      [&] { ranking::RankIVFFlat(many, RandomMatrix(600, 4, 1), one, queries, 513, kMetrics[0], metadata); },
      "top_k must be less than or equal to half the number of threads per block for bitonic sort to work "
      "correctly. Maximum supported top_k is 512");
}

TEST_F(GpuRanking, EveryRankerNeedsTheDevice) {
  // k = 3 passes every check, so the call reaches the launch and fails there.
  ExpectNoDriverError(kLaunchError, [&] { ranking::RankIVF(candidates, probes, 3); });
  for (DistanceMetric metric : kMetrics) {
    ExpectNoDriverError(kLaunchError,
                        [&] { ranking::RankIVFFlat(candidates, vectors, probes, queries, 3, metric, metadata); });
    // Called with no result fields, unlike the flat ranker's metadata.
    ExpectNoDriverError(kLaunchError,
                        [&] { ranking::RankIVFPQ(candidates, codes, probes, queries, codebooks, 3, metric, {}); });
  }
}

}  // namespace
}  // namespace ombrix::internal::gpu

// --- tokens -------------------------------------------------------------------------------------------

namespace ombrix_encrypted_index::internal::encrypted_index::gpu {
namespace {

using ombrix_test::ExpectLoggedFailure;

class GpuTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ombrix::testing::DeviceAvailable()) GTEST_SKIP() << "a CUDA device is present";
  }
  // Eight default-constructed entries; no call here returns tokens computed from them.
  const std::vector<encrypted_index::SaltsAndSeeds> salts = std::vector<encrypted_index::SaltsAndSeeds>(8);
};

TEST_F(GpuTokens, IngestionChecksTheCpuTwinsPreconditionsBeforeAnyLaunch) {
  // Two ids but one key.
  ExpectLoggedFailure<std::invalid_argument>(
      [&] { IngestCentroids({1, 2}, {10}, salts, 32, {0, 0}); },
      "The number of centroid Ids does not match the number item Ids.",
      "The number of centroid Ids does not match the number item Ids.\nCentroid Ids: 2\nItem Ids: 1");
  ExpectLoggedFailure<std::invalid_argument>(
      [&] { IngestCentroids({1, 2}, {10, 11}, salts, 32, {0}); },
      "The number of positions does not match the number of centroid Ids.",
      "The number of positions does not match the number of centroid Ids.\nPositions: 1\nCentroid Ids: 2");
  // 8 equals the salts size, one past the last valid id.
  ExpectLoggedFailure<std::out_of_range>([&] { IngestCentroids({1, 8}, {10, 11}, salts, 32, {0, 0}); },
                                         "Centroid Id out of range of the salts and seeds.",
                                         "Centroid Id out of range of the salts and seeds.\nCentroid Id: 8\nSize: 8");
  ExpectLoggedFailure<std::invalid_argument>([&] { IngestCentroids({1}, {10}, salts, 0, {0}); },
                                             "The number of round should be at least 1.",
                                             "The number of round should be at least 1.");
  // Empty inputs return empty tokens without a launch.
  const EncryptedTokens none = IngestCentroids({}, {}, salts, 32, {});
  EXPECT_TRUE(none.labels.empty());
  EXPECT_TRUE(none.masked_keys.empty());
  // Valid arguments get past the checks and fail at the launch.
  ombrix::testing::ExpectNoDriverError("CUDA kernel launch error: ",
                                       [&] { IngestCentroids({1, 7}, {10, 11}, salts, 32, {0, 3}); });
}

TEST_F(GpuTokens, QueryTokensCheckTheirArgumentsBeforeAnyLaunch) {
  const std::vector<uint32_t> counts = {0, 0, 0, 2, 0, 0, 0, 0};
  // Three ids against two salts is refused first.
  ExpectLoggedFailure<std::invalid_argument>(
      [&] { GenerateQueryTokens({0, 1, 2}, std::vector<encrypted_index::SaltsAndSeeds>(2), counts, 32); },
      "Number of centroid not matching the number of seeds.",
      "Number of centroid not matching the number of seeds.\nCentroid Ids: 3 Seeds: 2");
  ExpectLoggedFailure<std::invalid_argument>([&] { GenerateQueryTokens({3}, salts, counts, 0); },
                                             "The number of round should be at least 1.",
                                             "The number of round should be at least 1.");
  // Id 3 is valid for the 8 salts but past the 2-entry counter map.
  ExpectLoggedFailure<std::out_of_range>(
      [&] { GenerateQueryTokens({3}, salts, {0, 0}, 32); }, "Centroid Id out of range of the counter map.",
      "Centroid Id out of range of the counter map.\nCentroid Id: 3\nSize: 2");
  // Id 9 is past both the salts and the 8 counters, and the salts message is the one expected.
  ExpectLoggedFailure<std::out_of_range>([&] { GenerateQueryTokens({9}, salts, counts, 32); },
                                         "Centroid Id out of range of the salts and seeds.",
                                         "Centroid Id out of range of the salts and seeds.\nCentroid Id: 9\nSize: 8");
}

TEST_F(GpuTokens, QueryTokensWithoutPositionsNeedNoDevice) {
  const QueryTokens none = GenerateQueryTokens({}, salts, {}, 32);
  EXPECT_TRUE(none.labels.empty());
  EXPECT_TRUE(none.masks.empty());
  EXPECT_TRUE(none.offsets.empty());
  const QueryTokens empty_clusters = GenerateQueryTokens({1, 7}, salts, std::vector<uint32_t>(8, 0), 32);
  // Two ids give three offsets, all 0 because both counters are 0; nothing is launched.
  EXPECT_EQ(empty_clusters.offsets, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_TRUE(empty_clusters.labels.empty());
  ombrix::testing::ExpectNoDriverError("CUDA kernel launch error: ", [&] {
    // Centroid 3 has two positions, so tokens must come from the device.
    GenerateQueryTokens({3, 7}, salts, {0, 0, 0, 2, 0, 0, 0, 0}, 32);
  });
}

}  // namespace
}  // namespace ombrix_encrypted_index::internal::encrypted_index::gpu
