// Cost of metadata filtering: post-filtering evaluation over 100,000 retrieved candidates with a
// filter of three conditions (one "$regex", compiled once per pass), and pre-filtering evaluation
// over 4,096 clusters with summaries of three fields (buffers decoded on every query, as a query
// does after fetching them).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "metadata/filter_language.h"
#include "metadata/metadata_manager.h"
#include "metadata/summary_buffer.h"

namespace {

using namespace ombrix::internal;

constexpr std::size_t kCandidates = 100000;
constexpr uint32_t kClusters = 4096;
const char* const kColours[] = {"red", "green", "blue", "black", "white"};

const std::string kPostFilter =
    R"({"$and": [{"age": {"$gte": 30}}, {"color": {"$in": ["red", "blue"]}},)"
    R"( {"name": {"$regex": "^item-[0-9]*7$"}}]})";
const std::string kPreFilter =
    R"({"$and": [{"age": {"$gte": 85}}, {"color": {"$in": ["red", "blue"]}}, {"tag": "t17"}]})";

std::vector<std::string> CandidateMetadata() {
  std::vector<std::string> texts;
  texts.reserve(kCandidates);
  for (std::size_t i = 0; i < kCandidates; ++i) {
    texts.push_back(R"({"age": )" + std::to_string(i % 90) + R"(, "color": ")" + kColours[i % 5] +
                    R"(", "name": "item-)" + std::to_string(i) + R"("})");
  }
  return texts;
}

// Parse of every metadata text plus evaluation, as one post-filtering pass does.
void BM_PostFilteringParseAndEvaluate(benchmark::State& state) {
  const std::vector<std::string> texts = CandidateMetadata();
  const nlohmann::json filter = ValidateAndParseJsonString(kPostFilter);
  std::size_t kept = 0;
  for (auto _ : state) {
    const MetadataManager manager(texts);
    kept = manager.EvaluateFilter<true>(filter, true).size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["ns_per_candidate"] = benchmark::Counter(
      static_cast<double>(kCandidates), benchmark::Counter::kIsIterationInvariantRate |
                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_PostFilteringParseAndEvaluate)->Unit(benchmark::kMillisecond);

// Evaluation alone, on documents parsed once.
void BM_PostFilteringEvaluate(benchmark::State& state) {
  const MetadataManager manager(CandidateMetadata());
  const nlohmann::json filter = ValidateAndParseJsonString(kPostFilter);
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.EvaluateFilter<true>(filter, true));
  }
  state.counters["ns_per_candidate"] = benchmark::Counter(
      static_cast<double>(kCandidates), benchmark::Counter::kIsIterationInvariantRate |
                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_PostFilteringEvaluate)->Unit(benchmark::kMillisecond);

// Patterns that take a backtracking engine exponential time on a 100,000-character subject
// without a match; each iteration parses the document, compiles the pattern and searches once.
void BM_CatastrophicRegex(benchmark::State& state, const std::string& pattern) {
  const std::vector<std::string> texts = {R"({"x": ")" + std::string(100000, 'a') + R"(!"})"};
  const nlohmann::json filter =
      ValidateAndParseJsonString(R"({"x": {"$regex": ")" + pattern + R"("}})");
  for (auto _ : state) {
    const MetadataManager manager(texts);
    benchmark::DoNotOptimize(manager.EvaluateFilter<true>(filter, true));
  }
}
BENCHMARK_CAPTURE(BM_CatastrophicRegex, end_anchored, std::string("(a+)+$"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CatastrophicRegex, unanchored, std::string("(a+)+b"))
    ->Unit(benchmark::kMillisecond);

std::vector<SummaryBuffer> ClusterSummaries() {
  CentroidSummaries age, color, tag;
  for (uint32_t c = 0; c < kClusters; ++c) {
    age[c] = {c, static_cast<double>(c % 90), static_cast<double>(c % 90 + 5), {}};
    color[c] = {c, ombrix::kSummarySentinel, -ombrix::kSummarySentinel,
                {ComputeCRC32(kColours[c % 5]), ComputeCRC32(kColours[(c + 1) % 5])}};
    std::vector<uint32_t> tags;
    for (uint32_t t = 0; t < 8; ++t) tags.push_back(ComputeCRC32("t" + std::to_string((c + t) % 64)));
    tag[c] = {c, ombrix::kSummarySentinel, -ombrix::kSummarySentinel, tags};
  }
  std::vector<SummaryBuffer> buffers;
  const std::pair<const char*, const CentroidSummaries*> named[] = {{"age", &age}, {"color", &color}, {"tag", &tag}};
  for (const auto& [name, field] : named) {
    std::vector<flatbuffers::Offset<ombrix::metadata::MetadataCentroid>> offsets;
    ConvertStructMapToFlatBuffer(*field, name, offsets, buffers);
  }
  return buffers;
}

void BM_PreFilteringEvaluate(benchmark::State& state) {
  const std::vector<SummaryBuffer> buffers = ClusterSummaries();
  std::vector<uint32_t> clusters(kClusters);
  for (uint32_t c = 0; c < kClusters; ++c) clusters[c] = c;
  std::size_t passing = 0;
  for (auto _ : state) {
    const nlohmann::json filter = ValidateAndParseJsonString(kPreFilter);
    const std::vector<std::string> fields = GetUniqueMetadataKeys(filter);
    const MetadataManager manager(ConvertBufferToMapOfCentroidMap(fields, buffers), clusters);
    passing = manager.EvaluateFilter<false>(filter, true).size();
    benchmark::DoNotOptimize(passing);
  }
  state.counters["passing"] = static_cast<double>(passing);
}
BENCHMARK(BM_PreFilteringEvaluate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
