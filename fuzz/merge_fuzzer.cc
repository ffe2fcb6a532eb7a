// The merge of cached and fetched entries, against a model: for consistent arguments the merged
// result is the entries of each query token in token order (served ones from the cache, the
// others from the fetched result), the offsets mark where each token ends, and the cache then
// holds the readable entries of each fetched cluster. Arguments made inconsistent on purpose must
// fail with the merge's one error type and no memory fault.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "encrypted_index/merge.h"
#include "fuzz_support.h"

namespace oei = ombrix_encrypted_index;

namespace {

oei::Items MakeEntry(FuzzedDataProvider& data, uint64_t payload_size) {
  oei::Items entry;
  entry.item_id = data.ConsumeRandomLengthString(12);
  entry.payload = data.ConsumeBytes<uint8_t>(payload_size);
  entry.payload.resize(payload_size);
  entry.metadata = data.ConsumeRandomLengthString(12);
  return entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  const uint64_t payload_size = data.ConsumeIntegralInRange<uint64_t>(0, 8);
  const size_t tokens = data.ConsumeIntegralInRange<size_t>(0, 8);

  std::vector<uint32_t> query_tokens;
  std::vector<bool> hit_and_miss;
  std::vector<std::vector<oei::Items>> cache_hit;
  std::vector<uint32_t> cache_misses;
  oei::QueryResult fetched;
  fetched.token_indices.push_back(0);
  std::vector<oei::Items> fetched_entries;
  std::vector<std::vector<oei::Items>> expected(tokens);
  for (size_t t = 0; t < tokens; ++t) {
    query_tokens.push_back(static_cast<uint32_t>(t));  // distinct clusters
    const bool served = data.ConsumeBool();
    hit_and_miss.push_back(served);
    const size_t entries = data.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t e = 0; e < entries; ++e) expected[t].push_back(MakeEntry(data, payload_size));
    if (served) {
      cache_hit.push_back(expected[t]);
    } else {
      cache_misses.push_back(static_cast<uint32_t>(t));
      fetched_entries.insert(fetched_entries.end(), expected[t].begin(), expected[t].end());
      fetched.token_indices.push_back(fetched_entries.size());
    }
  }
  fetched.payloads = ombrix::Array2D<uint8_t>(fetched_entries.size(), payload_size);
  for (size_t k = 0; k < fetched_entries.size(); ++k) {
    fetched.item_ids.push_back(fetched_entries[k].item_id);
    fetched.metadata.push_back(fetched_entries[k].metadata);
    std::copy(fetched_entries[k].payload.begin(), fetched_entries[k].payload.end(),
              fetched.payloads.row(k));
  }
  uint64_t total = 0;
  for (const auto& list : expected) total += list.size();

  // Optionally spoil one argument: the merge must then fail cleanly.
  const int spoil = data.ConsumeIntegralInRange<int>(0, 9);
  if (spoil == 1 && total > 0) total -= 1;
  if (spoil == 2 && !fetched.item_ids.empty()) fetched.item_ids.pop_back();
  if (spoil == 3 && !fetched.metadata.empty()) fetched.metadata.pop_back();
  if (spoil == 4 && fetched.token_indices.size() > 1) fetched.token_indices.back() += 3;
  if (spoil == 5 && !hit_and_miss.empty()) hit_and_miss.pop_back();
  if (spoil == 6 && payload_size != 0 && fetched.payloads.rows != 0) {
    fetched.payloads.data.pop_back();
  }
  const bool spoiled = spoil >= 1 && spoil <= 6;

  LRUCache cache(1 << 20);
  std::unordered_map<uint64_t, uint64_t> offsets;
  oei::QueryResult merged;
  try {
    oei::MergeResults(query_tokens, hit_and_miss, cache_hit, cache_misses, fetched, total,
                      payload_size, offsets, merged, cache);
  } catch (const std::runtime_error&) {
    FUZZ_REQUIRE(spoiled);
    return 0;
  }
  if (spoiled) return 0;  // a spoil that changed nothing the merge reads

  FUZZ_REQUIRE(merged.token_indices.size() == tokens + 1);
  // No metadata list at all while no entry carries metadata; else one text per entry.
  FUZZ_REQUIRE(merged.metadata.empty() || merged.metadata.size() == total);
  uint64_t position = 0;
  for (size_t t = 0; t < tokens; ++t) {
    for (const oei::Items& entry : expected[t]) {
      FUZZ_REQUIRE(merged.item_ids[position] == entry.item_id);
      FUZZ_REQUIRE(*merged.metadata_of(t, position) == entry.metadata);
      if (payload_size != 0) {
        FUZZ_REQUIRE(std::equal(entry.payload.begin(), entry.payload.end(),
                           merged.payloads.row(position)));
      }
      ++position;
    }
    FUZZ_REQUIRE(merged.token_indices[t + 1] == position);
    FUZZ_REQUIRE(offsets.at(t) == position);
    if (!hit_and_miss[t]) {
      // A fetched cluster is cached with its readable entries, in order: a placeholder (an empty
      // id) is counted, not held.
      std::vector<std::string> readable;
      for (const oei::Items& entry : expected[t]) {
        if (!entry.item_id.empty()) readable.push_back(entry.item_id);
      }
      const auto& cached = cache.getSingle(static_cast<uint32_t>(t));
      FUZZ_REQUIRE(cached.size() == readable.size());
      for (size_t e = 0; e < cached.size(); ++e) FUZZ_REQUIRE(cached[e].item_id == readable[e]);
    }
  }
  return 0;
}
