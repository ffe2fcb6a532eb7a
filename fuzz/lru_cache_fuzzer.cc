// The cluster cache under a fuzzed sequence of lookups, fetched clusters, ingests, top-ups and
// clears, against a model of what it may serve: a served cluster has exactly as many entries as
// its counter says, each of them an entry that was put or appended for that cluster, every
// cluster is listed once in the recency order, and the cache never holds more than its capacity.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "encrypted_index/lru_cache.h"
#include "fuzz_support.h"

namespace oei = ombrix_encrypted_index;

namespace {

constexpr uint32_t kClusters = 6;
constexpr uint64_t kPayloadSize = 4;

uint32_t Cluster(FuzzedDataProvider& data) {
  return data.ConsumeIntegralInRange<uint32_t>(0, kClusters - 1);
}

// The id of the n-th item of a cluster, however it reached the cache.
std::string Id(uint32_t cluster, uint32_t n) {
  return "c" + std::to_string(cluster) + "-" + std::to_string(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  LRUCache cache(data.ConsumeIntegralInRange<uint64_t>(0, 600));
  std::vector<uint32_t> counters(kClusters, 0);
  std::map<uint32_t, std::set<std::string>> known;  // every id ever given for a cluster
  int next_id = 0;

  while (data.remaining_bytes() > 0) {
    switch (data.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {  // a retrieval: look up, then offer the clusters that were not served
        std::vector<uint32_t> tokens;
        const size_t count = data.ConsumeIntegralInRange<size_t>(0, 4);
        for (size_t i = 0; i < count; ++i) tokens.push_back(Cluster(data));
        const CacheLookupResult lookup = cache.getBatch(tokens, counters);
        FUZZ_REQUIRE(lookup.hit_and_miss.size() == tokens.size());
        size_t served = 0;
        for (size_t i = 0; i < tokens.size(); ++i) {
          if (!lookup.hit_and_miss[i]) continue;
          const auto& entries = lookup.cache_hit.at(served++);
          FUZZ_REQUIRE(entries.size() == counters[tokens[i]]);
          for (const oei::Items& entry : entries) {
            FUZZ_REQUIRE(known[tokens[i]].count(entry.item_id) == 1);
          }
        }
        FUZZ_REQUIRE(served == lookup.cache_hit.size());
        for (uint32_t missed : lookup.cache_misses) {
          std::vector<oei::Items> fetched;
          for (uint32_t e = 0; e < counters[missed]; ++e) {
            oei::Items entry{Id(missed, e), std::vector<uint8_t>(kPayloadSize, 1),
                             data.ConsumeRandomLengthString(8)};
            known[missed].insert(entry.item_id);
            fetched.push_back(std::move(entry));
          }
          cache.putBatch(missed, fetched);
        }
        break;
      }
      case 1: {  // an ingest: count the batch, then append it
        oei::OmbrixQuantizedVector batch;
        const size_t count = data.ConsumeIntegralInRange<size_t>(0, 4);
        batch.payloads = ombrix::Array2D<uint8_t>(count, kPayloadSize);
        for (size_t i = 0; i < count; ++i) {
          const uint32_t cluster = Cluster(data);
          const std::string id = Id(cluster, counters[cluster]);
          batch.input_tokens.push_back(cluster);
          batch.item_ids.push_back(id);
          batch.metadata.push_back(std::to_string(next_id++));
          known[cluster].insert(id);
          ++counters[cluster];
        }
        cache.appendIngested(batch, counters);
        break;
      }
      case 2: {  // another process ingested: counters grow without this cache seeing the items
        const uint32_t cluster = Cluster(data);
        known[cluster].insert(Id(cluster, counters[cluster]));
        ++counters[cluster];
        break;
      }
      case 3:
        if (data.ConsumeBool()) cache.clear();
        break;
      case 4: {  // a top-up: the items counted since, maybe with the first one stored again
        const uint32_t cluster = Cluster(data);
        const std::optional<uint64_t> counted = cache.settledCount(cluster);
        if (!counted || *counted > counters[cluster]) break;
        std::vector<oei::Items> changed;
        const bool again = *counted != 0 && data.ConsumeBool();
        if (again) changed.push_back({Id(cluster, 0), std::vector<uint8_t>(kPayloadSize, 2), "again"});
        for (uint32_t e = static_cast<uint32_t>(*counted); e < counters[cluster]; ++e) {
          changed.push_back({Id(cluster, e), std::vector<uint8_t>(kPayloadSize, 3), ""});
        }
        const uint64_t replaced_at_least = data.ConsumeIntegralInRange<uint64_t>(0, 2);
        const bool applied = cache.topUp(cluster, counters[cluster], changed, replaced_at_least);
        FUZZ_REQUIRE(applied || !cache.settledCount(cluster));
        if (replaced_at_least > (again ? 1u : 0u)) FUZZ_REQUIRE(!applied);
        if (applied) FUZZ_REQUIRE(cache.getSingle(cluster).size() == counters[cluster]);
        break;
      }
    }
    const std::vector<uint32_t> order = cache.recency_order();
    FUZZ_REQUIRE(std::set<uint32_t>(order.begin(), order.end()).size() == order.size());
    FUZZ_REQUIRE(cache.current_size() <= cache.capacity());
  }
  return 0;
}
