// Device side of the GPU rankers (gpu/ranking.h): each function copies its inputs to the device,
// launches one kernel with one block per query, waits, writes the per-slot distances and the
// per-query counts into `results` (already sized num_queries x K) and returns the slot hashes.
// Callers check every shape first (probes against offsets, matrix sizes, K against the block);
// these functions only check that the sizes fit the kernels' index types. Device buffers live
// for the call; no other state, so calls from several threads only wait for each other on the
// device. Errors: cuda_check.h.
#pragma once

#include <cstdint>
#include <vector>

#include "core/index_config.h"
#include "core/types.h"
#include "cpu/query_results.h"

namespace ombrix::internal::gpu::ranking {

struct CandidateWalk {
  const std::vector<uint64_t>& hashes;   // one per candidate
  const std::vector<uint64_t>& offsets;  // candidate range of each probed cluster, one more entry
  const Array2D<unsigned int>& probes;   // num_queries x n_probes positions in the offsets
};

// Slots in probe order, each with its cluster's probe distance; every probe of a query is taken.
std::vector<uint64_t> LaunchRankIVF(const CandidateWalk& walk, const Array2D<float>& probe_distances,
                                    QueryResults& results);

// The K nearest candidates by exact distance to the query rows.
template <DistanceMetric metric>
std::vector<uint64_t> LaunchRankIVFFlat(const CandidateWalk& walk, const Array2D<float>& queries,
                                        const Array2D<float>& vectors, QueryResults& results);

// The K nearest candidates by product-quantization distance: `codes` holds pq_dim codes per
// candidate, `codebooks` the pq_dim codebooks of n_codes rows of sub_dim floats one after another.
template <DistanceMetric metric>
std::vector<uint64_t> LaunchRankIVFPQ(const CandidateWalk& walk, const Array2D<float>& queries,
                                      const std::vector<uint32_t>& codes, const std::vector<float>& codebooks,
                                      uint64_t pq_dim, uint64_t n_codes, QueryResults& results);

}  // namespace ombrix::internal::gpu::ranking
