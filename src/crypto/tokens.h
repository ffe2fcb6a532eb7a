// Searchable-encryption tokens. The index store keeps, for every item, a 64-bit label (key) and
// the item's data key XOR a 64-bit mask (value); both come from a per-cluster salt and seed and
// from the item's position in its cluster. A query regenerates the labels and masks of every
// position of the probed clusters and unmasks the fetched values.
//
// Everything here is deterministic and keeps no state. The batch operations in cpu:: walk each
// cluster's positions along the node tree, so that positions sharing the upper levels of their
// paths hash those nodes once. They walk strands of consecutive positions, eight side by side
// through the parallel permutation (keccak_lanes.h), in groups shared out by one OpenMP loop
// (static schedule, a team no larger than the groups) that writes only pre-sized output slots:
// results never depend on the thread count. All other functions are sequential.
// Invalid arguments are logged at ERROR through the encrypted-index logger and then thrown.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"

namespace ombrix_encrypted_index::internal::encrypted_index {

using Bytes32 = std::array<uint8_t, 32>;

// Per-cluster derivation roots, held in a vector indexed by centroid id.
struct SaltsAndSeeds {
  Bytes32 salt;  // HMAC-SHA3-256(index-name key, centroid id): feeds labels and masks
  Bytes32 seed;  // HMAC-SHA3-256(index key, centroid id): root of the cluster's node tree
};

// Tokens of a batch of new items, one entry per item in input order.
struct EncryptedTokens {
  std::vector<uint64_t> labels;       // index-store keys
  std::vector<uint64_t> masked_keys;  // data key XOR mask: index-store values
};

// Tokens of the probed clusters of one retrieval: probed clusters in the given order, positions
// ascending within each. Cluster t occupies labels[offsets[t] .. offsets[t+1]-1].
struct QueryTokens {
  std::vector<uint64_t> labels;
  std::vector<uint64_t> masks;
  std::vector<uint64_t> offsets;  // T + 1 prefix sums for T probed clusters
};

// Salt = HMAC-SHA3-256(salt_key, id) and seed = HMAC-SHA3-256(seed_key, id) per centroid id, the
// id entering as its 4 little-endian bytes. One record per id, in list order.
std::vector<SaltsAndSeeds> ComputeSaltsAndSeeds(const std::vector<uint32_t>& centroid_ids,
                                                const Bytes32& seed_key, const Bytes32& salt_key);
// The same for the ids 0 .. n-1.
std::vector<SaltsAndSeeds> ComputeAllSaltsAndSeeds(uint64_t n, const Bytes32& seed_key,
                                                   const Bytes32& salt_key);

// Gives each new item its position (the current counter of its cluster) and advances the counter
// map, item by item in input order. Ids outside the counter map are refused with
// std::out_of_range before anything changes.
std::vector<uint32_t> CountCentroids(const std::vector<uint32_t>& centroid_ids,
                                     std::vector<uint32_t>& counter_map);

// Recovers data keys: each 8-byte row read little-endian, XOR the mask of the same index.
// Refuses a matrix that is not 8 columns wide, or fewer masks than rows (std::invalid_argument).
std::vector<uint64_t> DecryptItemIdSHAs(const ombrix::Array2D<uint8_t>& values,
                                        const std::vector<uint64_t>& masks);

// Argument checks of the token batch operations, shared by their CPU and GPU twins: each logs
// the full diagnostic at ERROR and then throws the short form.
// An id not below `limit`, the size of the per-cluster list named `what`: std::out_of_range.
void CheckCentroidIdsBelow(const std::vector<uint32_t>& centroid_ids, uint64_t limit, const std::string& what);
// Depth 0: std::invalid_argument with the text `thrown`.
void CheckDepth(uint32_t depth, const std::string& thrown);
// Ingestion: one data key and one position per id, depth at least 1, every id below n_salts.
void CheckIngestArguments(const std::vector<uint32_t>& centroid_ids, const std::vector<uint64_t>& data_keys,
                          uint64_t n_salts, uint32_t depth, const std::vector<uint32_t>& positions);
// Query tokens: no fewer salts records than probed ids (std::invalid_argument).
void CheckSeedCount(uint64_t n_centroid_ids, uint64_t n_salts);

namespace cpu {

// The node of a counter value: starting from the seed, for level depth-1 down to 0, XOR bit
// (level mod 32) of the counter into the low bit of byte 0, then hash with SHA3-256. Depth 0
// returns the seed.
Bytes32 GenerateNodeSHA3(uint32_t counter, const Bytes32& seed, uint32_t depth);

// (label, mask): label = SHA3-64(salt[0..15] | node[0..15]), mask = SHA3-64(salt[16..31] |
// node[16..31]).
std::pair<uint64_t, uint64_t> GenerateKeyValueHash(const Bytes32& salt, const Bytes32& node);
// The label alone.
uint64_t GenerateKeyHash(const Bytes32& a, const Bytes32& b);

// Store the label and the mask (or key XOR mask) at `index` of vectors that already hold it.
void PerformHashing(const Bytes32& salt, const Bytes32& node, std::vector<uint64_t>& labels,
                    std::vector<uint64_t>& masks, uint64_t index);
void PerformHashingXOR(const Bytes32& salt, const Bytes32& node, std::vector<uint64_t>& labels,
                       std::vector<uint64_t>& masked_keys, uint64_t index, uint64_t key);

// Labels and masked data keys of new items. Every id must be below salts_and_seeds.size() and
// there must be one position per id (std::out_of_range / std::invalid_argument otherwise).
EncryptedTokens IngestCentroids(const std::vector<uint32_t>& centroid_ids,
                                const std::vector<uint64_t>& data_keys,
                                const std::vector<SaltsAndSeeds>& salts_and_seeds, uint32_t depth,
                                const std::vector<uint32_t>& positions);

// Labels and masks of positions 0 .. counter_map[c]-1 of every probed cluster c. Every probed
// id must be below salts_and_seeds.size() and counter_map.size() (std::out_of_range otherwise).
QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& centroid_ids,
                                const std::vector<SaltsAndSeeds>& salts_and_seeds,
                                const std::vector<uint32_t>& counter_map, uint32_t depth);

// The labels of positions first[t] .. end[t]-1 of cluster centroid_ids[t] for every t, range after
// range (none where end[t] <= first[t]): the labels GenerateQueryTokens gives those positions,
// without hashing their masks. Every id must be below salts_and_seeds.size() (std::out_of_range
// otherwise); first and end hold one entry per id (std::invalid_argument otherwise).
std::vector<uint64_t> GenerateLabels(const std::vector<uint32_t>& centroid_ids, const std::vector<uint32_t>& first,
                                     const std::vector<uint32_t>& end,
                                     const std::vector<SaltsAndSeeds>& salts_and_seeds, uint32_t depth);

// The labels and masks of the same ranges, as GenerateQueryTokens gives them, with `offsets` the
// ranges' prefix sums (the same checks as GenerateLabels).
QueryTokens GenerateQueryTokenRanges(const std::vector<uint32_t>& centroid_ids, const std::vector<uint32_t>& first,
                                     const std::vector<uint32_t>& end,
                                     const std::vector<SaltsAndSeeds>& salts_and_seeds, uint32_t depth);

}  // namespace cpu
}  // namespace ombrix_encrypted_index::internal::encrypted_index
