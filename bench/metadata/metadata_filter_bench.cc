// Cost of metadata filtering: post-filtering evaluation over 100,000 retrieved candidates with a
// filter of three conditions (one "$regex", compiled once per pass), and pre-filtering evaluation
// over 4,096 clusters with summaries of three fields (buffers decoded on every query, as a query
// does after fetching them); and the marking of the candidates of 64 cached clusters of 470 items
// (30,000) with a "$in" of 1,000 values matching 3.3% and bounds matching 0.1%, from the clusters'
// columns, next to the same filter under a double "$not", which the columns leave to the evaluation
// of each item on the same cached columns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "metadata/candidate_filter.h"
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

constexpr uint32_t kCachedClusters = 64;
constexpr uint32_t kClusterItems = 470;

// Candidates of kCachedClusters clusters that point at their cached parsed forms, each item's
// metadata {"n": its number, "val": a uniform number in [0, 1)}, numbers dealt out at random.
struct CachedCandidates {
  ombrix_encrypted_index::QueryResult candidates;
  std::vector<std::shared_ptr<const void>> forms;
};

CachedCandidates CachedClusters() {
  CachedCandidates cached;
  std::mt19937_64 random(7);
  std::vector<uint32_t> numbers(kCachedClusters * kClusterItems);
  for (uint32_t i = 0; i < numbers.size(); ++i) numbers[i] = i;
  std::shuffle(numbers.begin(), numbers.end(), random);
  std::uniform_real_distribution<double> uniform(0, 1);
  cached.candidates.token_indices.push_back(0);
  for (uint32_t c = 0; c < kCachedClusters; ++c) {
    std::vector<ombrix_encrypted_index::Items> entries;
    for (uint32_t j = 0; j < kClusterItems; ++j) {
      const uint32_t n = numbers[c * kClusterItems + j];
      entries.push_back({std::to_string(n), {},
                         R"({"n": )" + std::to_string(n) + R"(, "val": )" + std::to_string(uniform(random)) + "}"});
      cached.candidates.item_ids.push_back(entries.back().item_id);
    }
    cached.candidates.token_indices.push_back(cached.candidates.item_ids.size());
    cached.forms.push_back(ParseClusterMetadata(entries));
    cached.candidates.metadata_forms.push_back(cached.forms.back().get());
  }
  return cached;
}

std::string InOfAThousand() {
  std::string filter = R"({"n": {"$in": [)";
  for (uint32_t i = 0; i < 1000; ++i) filter += (i == 0 ? "" : ", ") + std::to_string(i * 30);
  return filter + "]}}";
}

// `filter` as a double negation, which no column answers.
std::string NotNot(const std::string& filter) { return R"({"$not": {"$not": )" + filter + "}}"; }

void BM_MarkCachedCandidates(benchmark::State& state, const std::string& filters) {
  CachedCandidates cached = CachedClusters();
  const nlohmann::json filter = ValidateAndParseJsonString(filters);
  uint64_t passed = 0;
  for (auto _ : state) {
    FilterOperands operands;
    cached.candidates.filter_passed.clear();
    MarkFilterPassed(filter, cached.candidates, operands);
    passed = std::count(cached.candidates.filter_passed.begin(), cached.candidates.filter_passed.end(), 1);
    benchmark::DoNotOptimize(passed);
  }
  state.counters["passed"] = static_cast<double>(passed);
}
const std::string kRangeOneSided = R"({"val": {"$gte": 0.999}})";
const std::string kRangeTwoSided = R"({"$and": [{"val": {"$gte": 0.5}}, {"val": {"$lt": 0.501}}]})";
BENCHMARK_CAPTURE(BM_MarkCachedCandidates, in_1000_columns, InOfAThousand())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MarkCachedCandidates, in_1000_each_item, NotNot(InOfAThousand()))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MarkCachedCandidates, gte_columns, kRangeOneSided)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MarkCachedCandidates, gte_each_item, NotNot(kRangeOneSided))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MarkCachedCandidates, gte_lt_columns, kRangeTwoSided)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MarkCachedCandidates, gte_lt_each_item, NotNot(kRangeTwoSided))->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
