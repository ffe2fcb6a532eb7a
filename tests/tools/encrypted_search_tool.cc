// Test tool: an encrypted IVF-Flat search end to end below the API layer, on memory stores.
// Ingests the base vectors untrained (every item in cluster 0, its vector as payload), searches
// exhaustively, reads every stored vector back, trains the coarse quantizer on them (or takes
// given centroids), lays the items out anew in their clusters as training an index does, and
// searches again: quantize the queries, retrieve and decrypt the probed clusters, rank. Item ids
// are the base row numbers. The base vectors are read and ingested a slice at a time, so that
// what the process holds after the ingest is the index and the queries.
//
// Usage: encrypted_search_tool <folder> <dim> <n_lists> <n_probes> <top_k> <train_iters> <train_batch>
// The folder holds base.f32 and queries.f32 (raw float32 rows of <dim>) and, optionally,
// centroids.f32 (n_lists rows) to use instead of training.
// Output (stdout), JSON: {"untrained": [[ids]], "trained": [[ids]], "candidates_per_query": x,
//   "seconds": {"ingest", "train", "reingest", "query"},
//   "memory_mib": {"ingest", "untrained_query", "train", "reingest", "query": peak resident size
//   of each step; "after_training": resident size once the index is laid out, and
//   "after_training_in_use" the heap bytes then in use; "peaks_reset": whether each peak is the
//   step's own (else the process's peak so far)}}.
#include <malloc.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "cpu/embedding_quantization.h"
#include "cpu/kmeans.h"
#include "cpu/query_quantization.h"
#include "cpu/ranking.h"
#include "encrypted_index/client.h"

namespace {

using ombrix::Array2D;
using ombrix::DistanceMetric;
using ombrix_encrypted_index::OmbrixQuantizedVector;
namespace quantization = ombrix::internal::cpu::quantization;
namespace ranking = ombrix::internal::cpu::ranking;

constexpr DistanceMetric kMetric = DistanceMetric::SquaredEuclidean;
// Base rows read and ingested at a time.
constexpr uint64_t kIngestRows = 50000;

// Reads float32 rows of `dim` from `in`, at most `max_rows` of them (all that are left when 0).
Array2D<float> ReadRows(std::ifstream& in, uint64_t dim, uint64_t max_rows = 0) {
  const auto here = in.tellg();
  in.seekg(0, std::ios::end);
  uint64_t rows = (static_cast<uint64_t>(in.tellg()) - static_cast<uint64_t>(here)) / (dim * sizeof(float));
  in.seekg(here);
  if (max_rows != 0) rows = std::min(rows, max_rows);
  Array2D<float> values(rows, dim);
  in.read(reinterpret_cast<char*>(values.data.data()), static_cast<std::streamsize>(values.data.size() * sizeof(float)));
  return values;
}

Array2D<float> ReadRows(const std::filesystem::path& path, uint64_t dim) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return ReadRows(in, dim);
}

// Payload bytes read back as the float rows they were written from; the payloads are released.
Array2D<float> TakeVectors(Array2D<uint8_t>& payloads, uint64_t dim) {
  if (payloads.cols != dim * sizeof(float)) throw std::runtime_error("payloads are not vectors of the dimension");
  Array2D<float> vectors(payloads.rows, dim);
  std::memcpy(vectors.data.data(), payloads.data.data(), payloads.data.size());
  payloads = Array2D<uint8_t>();
  return vectors;
}

// Vectors as payload rows; the vectors are released.
Array2D<uint8_t> TakePayloads(Array2D<float>& vectors) {
  Array2D<uint8_t> payloads(vectors.rows, vectors.cols * sizeof(float));
  std::memcpy(payloads.data.data(), vectors.data.data(), payloads.data.size());
  vectors = Array2D<float>();
  return payloads;
}

// Untrained ingest of the base rows, a slice at a time: cluster 0, ids the row numbers.
void IngestUntrained(ombrix_encrypted_index::Client& core, const std::filesystem::path& path, uint64_t dim) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  uint64_t first = 0;
  for (Array2D<float> rows = ReadRows(in, dim, kIngestRows); rows.rows != 0; rows = ReadRows(in, dim, kIngestRows)) {
    OmbrixQuantizedVector batch;
    batch.input_tokens.assign(rows.rows, 0);
    for (uint64_t r = 0; r < rows.rows; ++r) batch.item_ids.push_back(std::to_string(first + r));
    first += rows.rows;
    batch.payloads = TakePayloads(rows);
    core.AddItems(batch);
  }
}

// Peak and current resident size of this process, from /proc/self/status. Each peak reading
// starts the next step's peak anew where the kernel lets the process reset it.
class MemoryMeter {
 public:
  MemoryMeter() : resets_(Reset()) {}

  // The largest resident size since the last call, in MiB.
  double StepPeak() {
    const double peak = Read("VmHWM");
    resets_ = Reset() && resets_;
    return peak;
  }
  double Resident() const { return Read("VmRSS"); }
  // Bytes the allocator has handed out and not taken back, in MiB: the resident size less what
  // freed blocks still occupy.
  static double HeapInUse() {
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd) / (1 << 20);
  }
  bool resets() const { return resets_; }

 private:
  static bool Reset() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

  static double Read(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::stringstream text;
    text << status.rdbuf();
    std::smatch match;
    const std::string all = text.str();
    if (!std::regex_search(all, match, std::regex(field + R"(:\s+(\d+) kB)"))) return 0;
    return std::stod(match[1]) / 1024;
  }

  bool resets_;
};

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
    MemoryMeter memory;
    const std::filesystem::path folder = argv[1];
    const uint64_t dim = std::stoull(argv[2]), n_lists = std::stoull(argv[3]), n_probes = std::stoull(argv[4]);
    const uint32_t top_k = static_cast<uint32_t>(std::stoul(argv[5]));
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
    IngestUntrained(core, folder / "base.f32", dim);
    out["seconds"]["ingest"] = SecondsSince(start);
    out["memory_mib"]["ingest"] = memory.StepPeak();
    {
      std::vector<uint32_t> everything{0};
      auto candidates = core.RetrieveNeighbors(everything);
      ombrix::internal::QuantizedQueries all_in_one;
      all_in_one.num_queries = queries.rows;
      all_in_one.centroid_ids = {0};
      all_in_one.probes = Array2D<unsigned int>(queries.rows, 1);
      const Array2D<float> vectors = TakeVectors(candidates.payloads, dim);
      out["untrained"] = Ids(ranking::RankIVFFlat(candidates, vectors, all_in_one, queries, top_k, kMetric, {}));
    }
    out["memory_mib"]["untrained_query"] = memory.StepPeak();

    // Training on the stored vectors (the stored items are taken over from the core's read).
    start = std::chrono::steady_clock::now();
    OmbrixQuantizedVector stored = std::exchange(core.RetrieveAllEmbeddings(), OmbrixQuantizedVector{});
    Array2D<float> vectors = TakeVectors(stored.payloads, dim);
    std::vector<ombrix::internal::Quantizer> coarse;
    if (std::filesystem::exists(folder / "centroids.f32")) {
      Array2D<float> centroids = ReadRows(folder / "centroids.f32", dim);
      coarse.push_back({static_cast<int32_t>(centroids.rows), std::move(centroids)});
    } else {
      ombrix::internal::QuantizerConfig train_config{1, n_lists, std::stoull(argv[6]), std::stoull(argv[7]), 0.0};
      coarse = quantization::TrainQuantizers(vectors, train_config, kMetric);
    }
    out["seconds"]["train"] = SecondsSince(start);
    out["memory_mib"]["train"] = memory.StepPeak();

    // The new layout: every stored item in its cluster.
    start = std::chrono::steady_clock::now();
    Array2D<unsigned int> clusters = quantization::QuantizeEmbeddings(vectors, coarse, kMetric);
    stored.input_tokens = std::move(clusters.data);
    stored.payloads = TakePayloads(vectors);
    core.ReplaceLayout(stored, n_lists, dim * sizeof(float));
    stored = OmbrixQuantizedVector{};
    out["seconds"]["reingest"] = SecondsSince(start);
    out["memory_mib"]["reingest"] = memory.StepPeak();
    out["memory_mib"]["after_training"] = memory.Resident();
    out["memory_mib"]["after_training_in_use"] = MemoryMeter::HeapInUse();

    start = std::chrono::steady_clock::now();
    const auto quantized = quantization::QuantizeQueries<false>(queries, coarse, n_probes, kMetric, 0.0f);
    std::vector<uint32_t> probed = quantized.centroid_ids;
    auto candidates = core.RetrieveNeighbors(probed);
    const Array2D<float> candidate_vectors = TakeVectors(candidates.payloads, dim);
    const auto results =
        ranking::RankIVFFlat(candidates, candidate_vectors, quantized, queries, top_k, kMetric, {});
    out["seconds"]["query"] = SecondsSince(start);
    out["memory_mib"]["query"] = memory.StepPeak();
    out["memory_mib"]["peaks_reset"] = memory.resets();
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
