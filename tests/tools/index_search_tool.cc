// Benchmark tool: trained IVF-Flat search through the index API (ombrix::EncryptedIndex on memory
// stores) with given centroids, for the comparison with FAISS in bench/index_faiss_compare.py.
// Creates a trained index from the centroids, upserts the base vectors (ids are row numbers),
// then queries: once on a cold cluster cache, then warm.
//
// Usage: index_search_tool <folder> <dim> <n_probes> <top_k> <warm_repeats>
// The folder holds base.f32, queries.f32 and centroids.f32 (raw float32 rows of <dim>).
// Output (stdout), JSON: {"found": [[ids]], "seconds": {"upsert", "cold_query", "warm_query"}}
// with query times for the whole query batch (warm: the best of the repeats).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "index/encrypted_index.h"

namespace {

using ombrix::Array2D;

Array2D<float> ReadRows(const std::filesystem::path& path, uint64_t dim) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<float> values(static_cast<uint64_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return Array2D<float>(std::move(values), dim);
}

template <typename Action>
double Seconds(Action&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc != 6) throw std::invalid_argument("usage: index_search_tool <folder> <dim> <n_probes> <top_k> <repeats>");
    const std::filesystem::path folder = argv[1];
    const uint64_t dim = std::stoull(argv[2]);
    const uint64_t n_probes = std::stoull(argv[3]);
    const uint64_t top_k = std::stoull(argv[4]);
    const int repeats = std::stoi(argv[5]);
    const Array2D<float> base = ReadRows(folder / "base.f32", dim);
    Array2D<float> queries = ReadRows(folder / "queries.f32", dim);
    Array2D<float> centroids = ReadRows(folder / "centroids.f32", dim);

    ombrix::IndexIVFFlat config(dim);
    config.metric = ombrix::DistanceMetric::SquaredEuclidean;
    config.n_lists(centroids.rows);
    const ombrix::DBConfig memory(ombrix::Location::MEMORY);
    ombrix_encrypted_index::NewIndexConfig core;
    core.index_name = "faiss_compare";
    core.index_key.fill(3);
    core.index_location = core.config_location = core.items_location = core.data_location = memory;
    core.cpu_threads = 0;
    core.gpu_operations = 0;
    core.max_cache_size = 4096;
    core.vocab_size = static_cast<int32_t>(centroids.rows);
    core.payload_size = dim * sizeof(float);
    ombrix::internal::QuantizerModels models;
    models.coarse.push_back({static_cast<int32_t>(centroids.rows), std::move(centroids)});
    std::optional<std::string> working_dir;
    ombrix::Logger& logger = ombrix::Logger::instance();
    ombrix::EncryptedIndex index(core.index_name, core.index_key, config, core, models, true, working_dir, logger,
                                 nullptr);

    std::vector<std::string> ids(base.rows);
    for (uint64_t r = 0; r < base.rows; ++r) ids[r] = std::to_string(r);
    const double upsert = Seconds([&] {
      Array2D<float> vectors = base;
      index.Upsert(ids, vectors, {}, {});
    });
    ombrix::QueryParams params;
    params.top_k = top_k;
    params.n_probes = n_probes;
    ombrix::QueryResults results;
    const double cold = Seconds([&] { results = index.Query(queries, params); });
    double warm = 1e30;
    for (int r = 0; r < repeats; ++r) warm = std::min(warm, Seconds([&] { results = index.Query(queries, params); }));

    nlohmann::json found = nlohmann::json::array();
    for (uint64_t q = 0; q < results.num_queries; ++q) {
      std::vector<int64_t> row;
      for (uint32_t j = 0; j < results.counts[q]; ++j) row.push_back(std::stoll(results.ids.row(q)[j]));
      found.push_back(row);
    }
    std::cout << nlohmann::json{{"found", found},
                                {"seconds", {{"upsert", upsert}, {"cold_query", cold}, {"warm_query", warm}}}}
                     .dump()
              << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "index_search_tool: " << e.what() << std::endl;
    return 1;
  }
}
