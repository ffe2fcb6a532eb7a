// Cost per entry of the two steps that lay out retrieved entries: parsing opened item records
// (ParseMergedData) and merging cached with fetched clusters (MergeResults, which also hands
// every fetched cluster to the cache). Entries: 16-byte ids, 128-byte payloads, 32-byte metadata.
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/item_codec.h"
#include "encrypted_index/merge.h"
#include "side_by_side.h"

namespace {

namespace codec = ombrix_encrypted_index::internal::encrypted_index;
using ombrix_encrypted_index::Items;
using ombrix_encrypted_index::QueryResult;

constexpr uint64_t kPayloadSize = 128;
constexpr uint64_t kTokens = 100;
constexpr uint64_t kEntriesPerToken = 100;
// Each of the 100 tokens owns 100 consecutive entries, so token t covers entries t * 100 to t *
// 100 + 99, 10,000 entries in all.
constexpr uint64_t kEntries = kTokens * kEntriesPerToken;

// Pads the id to 16 bytes with dots, so Id(7) gives "item-7" followed by ten dots; the longest id,
// "item-9999", is 9 characters and also fits.
std::string Id(uint64_t i) {
  std::string id = "item-" + std::to_string(i);
  id.resize(16, '.');
  return id;
}

// Builds one record per entry with CreateDataBuffers; an entry's cluster is i / 100, so entry 250
// goes to cluster 2, and its metadata is 32 '{' bytes.
codec::ByteVectors Records() {
  std::vector<std::string> ids;
  std::vector<uint32_t> clusters;
  codec::ByteVectors metadata;
  ombrix::Array2D<uint8_t> payloads(kEntries, kPayloadSize);
  for (uint64_t i = 0; i < kEntries; ++i) {
    ids.push_back(Id(i));
    clusters.push_back(static_cast<uint32_t>(i / kEntriesPerToken));
    metadata.emplace_back(32, '{');
  }
  return codec::CreateDataBuffers(ids, clusters, payloads, metadata, kPayloadSize);
}

void BM_ParseMergedData(benchmark::State& state) {
  const codec::ByteVectors records = Records();
  for (auto _ : state) {
    QueryResult parsed = codec::ParseMergedData(records, kPayloadSize);
    benchmark::DoNotOptimize(parsed.item_ids.data());
  }
  // Counting entries rather than iterations makes the reported rate entries per second.
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ParseMergedData)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Half of the tokens served from the cache, half fetched, alternating.
void BM_MergeResults(benchmark::State& state) {
  const codec::ByteVectors records = Records();
  std::vector<uint32_t> tokens(kTokens);
  std::vector<bool> flags(kTokens);
  std::vector<std::vector<Items>> hits;
  std::vector<uint32_t> misses;
  codec::ByteVectors fetched_records;
  std::vector<uint64_t> fetched_offsets = {0};
  // Parses every record once, outside timing, so the cache hits can be built from the parsed ids,
  // payload rows and metadata.
  const QueryResult all = codec::ParseMergedData(records, kPayloadSize);
  for (uint64_t t = 0; t < kTokens; ++t) {
    tokens[t] = static_cast<uint32_t>(t);
    // Even tokens are served from the cache and odd tokens are fetched; for token 3, records 300
    // to 399 are appended to fetched_records.
    flags[t] = t % 2 == 0;
    const uint64_t first = t * kEntriesPerToken;
    if (flags[t]) {
      std::vector<Items> entries;
      for (uint64_t k = first; k < first + kEntriesPerToken; ++k) {
        const uint8_t* row = all.payloads.row(k);
        entries.push_back({all.item_ids[k], {row, row + kPayloadSize}, all.metadata[k]});
      }
      hits.push_back(std::move(entries));
    } else {
      misses.push_back(tokens[t]);
      fetched_records.insert(fetched_records.end(), records.begin() + first,
                             records.begin() + first + kEntriesPerToken);
      // The offsets start at 0 and grow by 100 for each miss (0, 100, ..., 5000 for the 50
      // misses); they become the token_indices of the fetched result.
      fetched_offsets.push_back(fetched_records.size());
    }
  }
  QueryResult fetched = codec::ParseMergedData(fetched_records, kPayloadSize);
  fetched.token_indices = fetched_offsets;

  // A 1 GiB cache, cleared with timing paused, so that each iteration starts empty even though
  // MergeResults adds the fetched clusters to it.
  LRUCache cache(uint64_t{1} << 30);
  for (auto _ : state) {
    state.PauseTiming();
    cache.clear();
    QueryResult merged;
    // One boundary per token plus one: 101 zeros.
    merged.token_indices.assign(kTokens + 1, 0);
    std::unordered_map<uint64_t, uint64_t> offsets;
    state.ResumeTiming();
    ombrix_encrypted_index::MergeResults(tokens, flags, hits, misses, fetched, kEntries,
                                         kPayloadSize, offsets, merged, cache);
    benchmark::DoNotOptimize(merged.item_ids.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_MergeResults)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ombrix_bench::SideBySideReporter reporter;
  if (!ombrix_bench::RunAll(argc, argv, reporter)) return 1;
  // Both benchmarks use UseRealTime, so their names carry the "/real_time" suffix.
  for (const char* name : {"BM_ParseMergedData/real_time", "BM_MergeResults/real_time"}) {
    const double ns = reporter.Nanoseconds(name);
    // Divides by the 10,000 entries; the line is printed only when the reporter gave a positive
    // time for that name.
    if (ns > 0) std::printf("%s: %.1f ns per entry\n", name, ns / kEntries);
  }
  return 0;
}
