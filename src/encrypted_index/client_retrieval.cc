// The read path of a search: the probed clusters' labels are regenerated from the counter map,
// the masked item data keys stored under them fetched and unmasked, and the sealed records
// fetched and opened; clusters current in the cache are served from it instead.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "crypto/aes_gcm.h"
#include "encrypted_index/client.h"
#include "encrypted_index/gpu_tokens.h"
#include "encrypted_index/merge.h"

namespace ombrix_encrypted_index {

namespace {

namespace encrypted_index = internal::encrypted_index;

// Largest number of item data keys fetched from the data store in one request.
constexpr size_t kFetchRunKeys = 1000;
// Records fetched, then opened together in one parallel loop: few enough switches between the
// serial fetches and the thread team, while what is held at once stays bounded.
constexpr size_t kOpenChunkKeys = 10 * kFetchRunKeys;

// Each distinct key goes to the last cluster whose labels reach it (an id upserted again keeps
// its earlier token entry in its earlier cluster), so the ranges ascend and every key is fetched
// once. Fills `unique_keys` in range order and returns the clusters' offsets into it.
std::vector<uint64_t> AssignKeysToClusters(const std::vector<uint64_t>& keys,
                                           const std::vector<uint64_t>& label_offsets,
                                           std::vector<uint64_t>& unique_keys) {
  constexpr uint64_t kAssigned = ~uint64_t{0};
  const size_t clusters = label_offsets.size() - 1;
  std::unordered_map<uint64_t, uint64_t> owner;
  owner.reserve(keys.size());
  for (size_t c = 0; c < clusters; ++c) {
    for (uint64_t l = label_offsets[c]; l < label_offsets[c + 1]; ++l) owner[keys[l]] = c;
  }
  unique_keys.reserve(owner.size());
  std::vector<uint64_t> offsets(clusters + 1, 0);
  for (size_t c = 0; c < clusters; ++c) {
    for (uint64_t l = label_offsets[c]; l < label_offsets[c + 1]; ++l) {
      uint64_t& key_owner = owner.find(keys[l])->second;
      if (key_owner != c) continue;
      unique_keys.push_back(keys[l]);
      key_owner = kAssigned;
    }
    offsets[c + 1] = unique_keys.size();
  }
  return offsets;
}

// Cached clusters were filled by earlier retrievals, each on its own, so an id reached by two
// probed clusters can come back twice. Keeps its last occurrence, as a fetch of all of them does.
void KeepLastOccurrences(QueryResult& result) {
  const size_t n = result.item_ids.size();
  std::vector<bool> keep(n, true);
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  bool dropped = false;
  for (size_t i = n; i-- > 0;) {
    if (result.item_ids[i].empty() || seen.insert(result.item_ids[i]).second) continue;
    keep[i] = false;
    dropped = true;
  }
  if (!dropped) return;
  std::vector<uint64_t> kept_before(n + 1, 0);
  for (size_t i = 0; i < n; ++i) kept_before[i + 1] = kept_before[i] + (keep[i] ? 1 : 0);
  for (uint64_t& offset : result.token_indices) offset = kept_before[offset];
  const bool with_payloads = result.payloads.cols != 0 && result.payloads.rows == n;
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    if (kept != i) {
      result.item_ids[kept] = std::move(result.item_ids[i]);
      result.metadata[kept] = std::move(result.metadata[i]);
      if (with_payloads) {
        std::copy_n(result.payloads.row(i), result.payloads.cols, result.payloads.row(kept));
      }
    }
    ++kept;
  }
  result.item_ids.resize(kept);
  result.metadata.resize(kept);
  if (with_payloads) {
    result.payloads.rows = kept;
    result.payloads.data.resize(kept * result.payloads.cols);
  }
}

}  // namespace

QueryResult Client::RetrieveNeighbors(std::vector<uint32_t>& query_tokens) {
  CheckClusterIds(query_tokens, "Query token");
  LoadMap();
  GrowCounterMapToVocabulary();
  GetSaltsAndSeeds();
  logger->info("Generating query tokens for " + std::to_string(query_tokens.size()) +
               " query tokens");
  // Without a cache nothing is served or kept: the fetched clusters are already laid out in
  // query order, exactly as the merge would lay them out.
  if (cache.capacity() == 0 && !query_tokens.empty()) return FetchClusters(query_tokens);
  CacheLookupResult lookup = cache.getBatch(query_tokens, counter_map);

  QueryResult result;
  result.token_indices.assign(query_tokens.size() + 1, 0);
  QueryResult fetched;
  uint64_t num_results = lookup.cached_count;
  if (!lookup.cache_misses.empty()) {
    fetched = FetchClusters(lookup.cache_misses);
    num_results += fetched.item_ids.size();
  }
  logger->info("Merging results from cache hits and misses");
  MergeResults(query_tokens, lookup.hit_and_miss, lookup.cache_hit, lookup.cache_misses, fetched,
               num_results, payload_size_, lookup.token_offsets, result, cache);
  if (lookup.cached_count != 0 && query_tokens.size() > 1) KeepLastOccurrences(result);
  return result;
}

QueryResult Client::FetchClusters(const std::vector<uint32_t>& missed_clusters) {
  QueryResult fetched;
  logger->info("Generating query tokens for " + std::to_string(missed_clusters.size()) +
               " cache misses");
  const uint32_t depth = static_cast<uint32_t>(tree_depth_);
  const encrypted_index::QueryTokens tokens =
      ombrix::HasGPUBit(static_cast<ombrix::GPUConfig>(gpu_operations), ombrix::GPUConfig::QUERY)
          ? encrypted_index::gpu::GenerateQueryTokens(missed_clusters, salts_and_seeds,
                                                      counter_map, depth)
          : encrypted_index::cpu::GenerateQueryTokens(missed_clusters, salts_and_seeds,
                                                      counter_map, depth);
  if (tokens.labels.empty()) {
    fetched.token_indices.assign(missed_clusters.size() + 1, 0);
    logger->info("No valid encrypted tokens for cache misses - tokens were never ingested");
    return fetched;
  }
  logger->info("Retrieving encrypted hash IDs");
  const ombrix::Array2D<uint8_t> values = index_store->BatchGetItems(tokens.labels);
  logger->info("Decrypting Hash IDs");
  const std::vector<uint64_t> keys = encrypted_index::DecryptItemIdSHAs(values, tokens.masks);
  std::vector<uint64_t> unique_keys;
  fetched.token_indices = AssignKeysToClusters(keys, tokens.offsets, unique_keys);

  logger->info("Processing encrypted data for " + std::to_string(unique_keys.size()) +
               " items using streaming");
  fetched.item_ids.reserve(unique_keys.size());
  fetched.metadata.reserve(unique_keys.size());
  Bytes payload_bytes;
  payload_bytes.reserve(unique_keys.size() * payload_size_);
  for (size_t chunk = 0; chunk < unique_keys.size(); chunk += kOpenChunkKeys) {
    const size_t chunk_end = std::min(unique_keys.size(), chunk + kOpenChunkKeys);
    std::vector<Bytes> sealed;
    sealed.reserve(chunk_end - chunk);
    for (size_t begin = chunk; begin < chunk_end; begin += kFetchRunKeys) {
      const size_t end = std::min(chunk_end, begin + kFetchRunKeys);
      std::vector<Bytes> run =
          data_store->BatchGetVariable({unique_keys.begin() + begin, unique_keys.begin() + end});
      std::move(run.begin(), run.end(), std::back_inserter(sealed));
    }
    QueryResult parsed = encrypted_index::ParseMergedData(DecryptRecords(sealed), payload_size_);
    std::move(parsed.item_ids.begin(), parsed.item_ids.end(), std::back_inserter(fetched.item_ids));
    std::move(parsed.metadata.begin(), parsed.metadata.end(), std::back_inserter(fetched.metadata));
    payload_bytes.insert(payload_bytes.end(), parsed.payloads.data.begin(),
                         parsed.payloads.data.end());
  }
  if (!payload_bytes.empty() && payload_size_ != 0) {
    fetched.payloads = ombrix::Array2D<uint8_t>(std::move(payload_bytes), payload_size_);
  }
  return fetched;
}

std::vector<Client::Bytes> Client::DecryptRecords(const std::vector<Bytes>& sealed) const {
  const int64_t n = static_cast<int64_t>(sealed.size());
  std::vector<Bytes> opened(n);
  std::vector<std::string> errors(n);
  std::atomic<bool> failed{false};
  // Dynamic: a statically assigned share held up by a descheduled thread would stall the whole
  // loop on a busy machine. Each iteration writes only its own slot either way.
#pragma omp parallel for schedule(dynamic, 16)
  for (int64_t i = 0; i < n; ++i) {
    if (sealed[i].empty()) continue;
    try {
      opened[i] = internal::cryptography::Decrypt<Bytes>(sealed[i], data_key, errors[i]);
    } catch (const std::exception& e) {
      if (errors[i].empty()) errors[i] = e.what();
      failed.store(true, std::memory_order_relaxed);
    }
  }
  if (failed.load()) {
    const auto first = std::find_if(errors.begin(), errors.end(),
                                    [](const std::string& e) { return !e.empty(); });
    throw std::runtime_error("Decryption failed: " + *first);
  }
  return opened;
}

}  // namespace ombrix_encrypted_index
