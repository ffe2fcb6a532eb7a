// Item ids on the GPU: the ranking kernels see 64-bit hashes of the candidate ids, never the id
// strings, and 0 marks an empty slot. After a kernel the host maps each output hash back to its
// candidate and fills the result's ids (and metadata). Pure functions; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/query_results.h"
#include "encrypted_index/records.h"

namespace ombrix::internal::gpu::ranking {

// The standard library's string hash (std::_Hash_bytes, seed 0xc70f6907) of the id's bytes.
uint64_t StringToHash(const std::string& id);
// One hash per id, in order.
std::vector<uint64_t> ConvertItemIDsToHashes(const std::vector<std::string>& ids);

// Fills results.ids (and, with `with_metadata`, results.metadata) from the kernel's output hashes,
// num_queries x results.top_k of them: a slot whose hash names a candidate gets that candidate's
// id and metadata text (a later candidate with the same hash wins); empty slots (hash 0) and
// unknown hashes stay empty. With metadata, a query's list is extended to top_k texts once one of
// its slots holds a candidate.
void AssembleIds(const ombrix_encrypted_index::QueryResult& candidates, const std::vector<uint64_t>& candidate_hashes,
                 const std::vector<uint64_t>& output_hashes, bool with_metadata, QueryResults& results);

}  // namespace ombrix::internal::gpu::ranking
