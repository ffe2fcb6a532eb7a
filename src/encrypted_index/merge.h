// The last step of a retrieval: lays out the cached entries of served clusters and the fetched
// entries of missed clusters in one result, cluster after cluster in query-token order, and
// offers every fetched cluster to the cluster cache. Called by one thread, which must own the
// cache and the arguments for the duration; the entries are copied on its OpenMP team, with the
// same result for any team.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "encrypted_index/lru_cache.h"
#include "encrypted_index/records.h"

namespace ombrix_encrypted_index {

// Fills `merged_results` (item_ids, metadata and, with payload_size > 0, a num_results x
// payload_size payload matrix, allocated once) and its N + 1 `token_indices` offsets for N query
// tokens; records each token's end position in `token_offsets`; puts the fetched entries of
// every missed token into `cache`. `cache_miss_result.token_indices` holds one offset per missed
// token plus one. Inconsistent arguments are logged and reported as one std::runtime_error
// "Error in MergeResults: <reason> current_result_index: <n>"; the work done up to the failure
// (the cache included) stays.
void MergeResults(const std::vector<uint32_t>& query_tokens, const std::vector<bool>& hit_and_miss,
                  const std::vector<std::vector<Items>>& cache_hit,
                  const std::vector<uint32_t>& cache_misses, const QueryResult& cache_miss_result,
                  uint64_t num_results, uint64_t payload_size,
                  std::unordered_map<uint64_t, uint64_t>& token_offsets, QueryResult& merged_results,
                  LRUCache& cache);

// The same merge with each served token's entries and payload rows given as the cache's own
// (LRUCache::viewBatch): the entries are all read before the cache is changed. With
// `payloads_in_place`, when every served cluster and the fetched matrix hold rows of exactly
// `payload_size` bytes, the payload rows are not copied: `merged_results.payload_runs` points at
// them, its `payload_owners` keep the served rows alive, and the caller must keep
// `cache_miss_result.payloads` (its buffer, which may be moved) alive as long as the result.
// When, besides, every token is served, the ids and metadata are not copied either:
// `merged_results.entry_runs` points at the cached entries, valid until the cache next changes.
// The payload rows of a fetched cluster that the cache takes whole are read from the cache
// afterwards (its rows are among the owners in place), and the whole pages under them in a large
// `cache_miss_result.payloads` are handed back to the system: they read as zeros after the merge.
// Once copied, `cache_miss_result.item_ids` and `metadata` are let go (left empty). Served entries
// that their lookup hid (ServedCluster::hidden) are no result: read in place they keep their
// positions (their rows lie among the others), `merged_results.filter_passed` then holding one
// flag per position, unset at theirs, and their copied ids are left empty, as those of missing
// records are; copied, they are left out, and the result ends where its last entry is
// (`num_results` counts them).
void MergeResultsFromViews(const std::vector<uint32_t>& query_tokens,
                           const std::vector<bool>& hit_and_miss,
                           const std::vector<ServedCluster>& cache_hit,
                           const std::vector<uint32_t>& cache_misses,
                           QueryResult& cache_miss_result, uint64_t num_results,
                           uint64_t payload_size,
                           std::unordered_map<uint64_t, uint64_t>& token_offsets,
                           QueryResult& merged_results, LRUCache& cache, bool payloads_in_place = false);

}  // namespace ombrix_encrypted_index
