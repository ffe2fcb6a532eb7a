/*
 * Converts candidate id strings to the 64-bit hashes the kernels carry. After a kernel, it maps
 * each output slot hash back to its candidate through a hash-to-index table built once per call
 * over the candidate hashes.
 */
#include "gpu/id_hashes.h"

#include <functional>
#include <unordered_map>

namespace ombrix::internal::gpu::ranking {

uint64_t StringToHash(const std::string& id) { return std::_Hash_bytes(id.data(), id.size(), 0xc70f6907UL); }

std::vector<uint64_t> ConvertItemIDsToHashes(const std::vector<std::string>& ids) {
  std::vector<uint64_t> hashes;
  hashes.reserve(ids.size());
  for (const std::string& id : ids) hashes.push_back(StringToHash(id));
  return hashes;
}

void AssembleIds(const ombrix_encrypted_index::QueryResult& candidates, const std::vector<uint64_t>& candidate_hashes,
                 const std::vector<uint64_t>& output_hashes, bool with_metadata, QueryResults& results) {
  std::unordered_map<uint64_t, uint64_t> candidate_of;
  candidate_of.reserve(candidate_hashes.size());
  for (uint64_t i = 0; i < candidate_hashes.size(); ++i) candidate_of[candidate_hashes[i]] = i;

  // With top_k 0 the slot bound below is 0, so slot / k is never evaluated.
  const uint64_t k = results.top_k;
  // Slot s is rank s % k of query s / k: with k 10, slot 23 is rank 3 of query 2.
  for (uint64_t slot = 0; slot < output_hashes.size() && slot < results.num_queries * k; ++slot) {
    if (output_hashes[slot] == 0) continue;
    const auto found = candidate_of.find(output_hashes[slot]);
    if (found == candidate_of.end()) continue;
    const uint64_t i = found->second;
    const uint64_t query = slot / k;
    results.ids.data[slot] = candidates.item_ids[i];
    if (with_metadata) {
      std::vector<std::string>& texts = results.metadata[query];
      if (texts.size() < k) texts.resize(k);
      // A candidate index past the end of the metadata list leaves that text empty.
      if (i < candidates.metadata.size()) texts[slot % k] = candidates.metadata[i];
    }
  }
}

}  // namespace ombrix::internal::gpu::ranking
