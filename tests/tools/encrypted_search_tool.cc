// Test tool: an encrypted IVF-Flat search end to end below the API layer, on memory stores.
// Ingests the base vectors untrained (every item in cluster 0, its vector as payload), searches
// exhaustively, trains the coarse quantizer on the stored vectors (or takes given centroids),
// re-ingests the items into their clusters, and searches again: quantize the queries, retrieve
// and decrypt the probed clusters, rank. Item ids are the base row numbers.
//
// Usage: encrypted_search_tool <folder> <dim> <n_lists> <n_probes> <top_k> <train_iters> <train_batch>
// The folder holds base.f32 and queries.f32 (raw float32 rows of <dim>) and, optionally,
// centroids.f32 (n_lists rows) to use instead of training.
// Output (stdout), JSON: {"untrained": [[ids]], "trained": [[ids]], "candidates_per_query": x,
//   "seconds": {"ingest": .., "train": .., "reingest": .., "query": ..}}.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cpu/embedding_quantization.h"
#include "cpu/kmeans.h"
#include "cpu/query_quantization.h"
#include "cpu/ranking.h"
#include "encrypted_index/client.h"

namespace {

using ombrix::Array2D;
using ombrix::DistanceMetric;
namespace quantization = ombrix::internal::cpu::quantization;
namespace ranking = ombrix::internal::cpu::ranking;

constexpr DistanceMetric kMetric = DistanceMetric::SquaredEuclidean;

Array2D<float> ReadRows(const std::filesystem::path& path, uint64_t dim) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<float> values(static_cast<uint64_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return Array2D<float>(std::move(values), dim);
}

// Payload bytes read back as the float rows they were written from.
Array2D<float> AsVectors(const Array2D<uint8_t>& payloads, uint64_t dim) {
  Array2D<float> vectors(payloads.rows, dim);
  if (payloads.cols != dim * sizeof(float)) throw std::runtime_error("payloads are not vectors of the dimension");
  std::memcpy(vectors.data.data(), payloads.data.data(), payloads.data.size());
  return vectors;
}

ombrix_encrypted_index::OmbrixQuantizedVector Batch(const Array2D<float>& base, std::vector<uint32_t> clusters) {
  ombrix_encrypted_index::OmbrixQuantizedVector batch;
  batch.input_tokens = std::move(clusters);
  batch.payloads = Array2D<uint8_t>(base.rows, base.cols * sizeof(float));
  std::memcpy(batch.payloads.data.data(), base.data.data(), batch.payloads.data.size());
  for (uint64_t r = 0; r < base.rows; ++r) batch.item_ids.push_back(std::to_string(r));
  return batch;
}

nlohmann::json Ids(const ombrix::QueryResults& results) {
  nlohmann::json rows = nlohmann::json::array();
  for (uint64_t q = 0; q < results.num_queries; ++q) {
    nlohmann::json row = nlohmann::json::array();
    for (uint64_t j = 0; j < results.counts[q]; ++j) row.push_back(std::stoll(results.ids.row(q)[j]));
    rows.push_back(row);
  }
  return rows;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: encrypted_search_tool <folder> <dim> <n_lists> <n_probes> <top_k> <train_iters> <train_batch>\n";
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    const uint64_t dim = std::stoull(argv[2]), n_lists = std::stoull(argv[3]), n_probes = std::stoull(argv[4]);
    const uint32_t top_k = static_cast<uint32_t>(std::stoul(argv[5]));
    Array2D<float> base = ReadRows(folder / "base.f32", dim);
    const Array2D<float> queries = ReadRows(folder / "queries.f32", dim);
    nlohmann::json out;

    ombrix_encrypted_index::NewIndexConfig config;
    config.index_name = "encrypted_search_tool";
    for (uint64_t i = 0; i < config.index_key.size(); ++i) config.index_key[i] = static_cast<uint8_t>(i * 7 + 3);
    config.index_location = config.config_location = config.items_location = config.data_location =
        ombrix::DBConfig(ombrix::Location::MEMORY);
    config.cpu_threads = 0;
    config.vocab_size = 1;
    config.payload_size = dim * sizeof(float);
    ombrix_encrypted_index::Client core(config);

    // Untrained: one cluster, exhaustive exact search.
    auto start = std::chrono::steady_clock::now();
    auto untrained_batch = Batch(base, std::vector<uint32_t>(base.rows, 0));
    core.AddItems(untrained_batch);
    out["seconds"]["ingest"] = SecondsSince(start);
    {
      std::vector<uint32_t> everything{0};
      const auto candidates = core.RetrieveNeighbors(everything);
      ombrix::internal::QuantizedQueries all_in_one;
      all_in_one.num_queries = queries.rows;
      all_in_one.centroid_ids = {0};
      all_in_one.probes = Array2D<unsigned int>(queries.rows, 1);
      out["untrained"] = Ids(ranking::RankIVFFlat(candidates, AsVectors(candidates.payloads, dim), all_in_one,
                                                  queries, top_k, kMetric, {}));
    }

    // Training on the stored vectors, then re-ingest into the clusters.
    start = std::chrono::steady_clock::now();
    std::vector<ombrix::internal::Quantizer> coarse;
    if (std::filesystem::exists(folder / "centroids.f32")) {
      Array2D<float> centroids = ReadRows(folder / "centroids.f32", dim);
      coarse.push_back({static_cast<int32_t>(centroids.rows), std::move(centroids)});
    } else {
      const auto& stored = core.RetrieveAllEmbeddings();
      Array2D<float> training = AsVectors(stored.payloads, dim);
      ombrix::internal::QuantizerConfig train_config{1, n_lists, std::stoull(argv[6]), std::stoull(argv[7]), 0.0};
      coarse = quantization::TrainQuantizers(training, train_config, kMetric);
    }
    out["seconds"]["train"] = SecondsSince(start);
    start = std::chrono::steady_clock::now();
    core.ResizeVocabulary(n_lists);
    const Array2D<unsigned int> clusters = quantization::QuantizeEmbeddings(base, coarse, kMetric);
    auto trained_batch = Batch(base, std::vector<uint32_t>(clusters.data.begin(), clusters.data.end()));
    core.AddItems(trained_batch);
    out["seconds"]["reingest"] = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    const auto quantized = quantization::QuantizeQueries<false>(queries, coarse, n_probes, kMetric, 0.0f);
    std::vector<uint32_t> probed = quantized.centroid_ids;
    const auto candidates = core.RetrieveNeighbors(probed);
    const auto results = ranking::RankIVFFlat(candidates, AsVectors(candidates.payloads, dim), quantized, queries,
                                              top_k, kMetric, {});
    out["seconds"]["query"] = SecondsSince(start);
    out["trained"] = Ids(results);
    uint64_t compared = 0;
    for (unsigned int position : quantized.probes.data) {
      compared += candidates.token_indices[position + 1] - candidates.token_indices[position];
    }
    out["candidates_per_query"] = static_cast<double>(compared) / queries.rows;
    std::cout << out.dump() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "encrypted_search_tool: " << e.what() << "\n";
    return 1;
  }
}
