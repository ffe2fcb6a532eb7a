#include "crypto/tokens.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/logger.h"
#include "crypto/log_and_throw.h"
#include "crypto/keccak_lanes.h"
#include "crypto/sha3.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

namespace sha3 = ombrix_encrypted_index::internal::cryptography;

// A team no larger than the groups of work it shares.
int TeamFor(uint64_t groups) {
  return static_cast<int>(std::clamp<uint64_t>(groups, 1, static_cast<uint64_t>(omp_get_max_threads())));
}

// Consecutive slots of one cluster walked by one path: each strand starts its path from the seed
// again (depth hashes), against about two node hashes per position along it.
constexpr uint64_t kStrandLength = 64;

// How many levels, counted from level 0 up, must be hashed again when the counter of a path
// changes by the bits of `diff`: level L reads bit (L mod 32).
uint32_t LevelsChangedBy(uint32_t diff, uint32_t depth) {
  for (uint32_t base = ((depth - 1) / 32) * 32;; base -= 32) {
    const uint32_t width = std::min<uint32_t>(32, depth - base);
    const uint32_t bits = width == 32 ? diff : diff & ((1u << width) - 1);
    if (bits != 0) return base + static_cast<uint32_t>(std::bit_width(bits));
    if (base == 0) return 0;
  }
}

// Up to kParallelHashes node paths walked side by side, so that their hashes go through the
// parallel permutation together. Each path keeps every level's node of its last counter and,
// for its next (higher) counter, hashes only the levels below the highest one whose bit differs:
// over counters in ascending order each tree node is hashed once, and every node is the one
// `cpu::GenerateNodeSHA3` gives. One per thread.
class NodePaths {
 public:
  explicit NodePaths(uint32_t depth) : depth_(depth) {
    for (std::vector<Bytes32>& nodes : nodes_) nodes.resize(depth + 1);
  }

  // Path p starts again from `seed`.
  void Start(int p, const Bytes32& seed) {
    nodes_[p][depth_] = seed;
    started_[p] = false;
  }

  // Moves paths 0 .. count-1 to counters[p]; Node(p) is then that counter's node.
  void Advance(const uint32_t* counters, int count) {
    uint32_t levels[sha3::cpu::kParallelHashes];
    uint32_t most = 0;
    for (int p = 0; p < count; ++p) {
      levels[p] = started_[p] ? LevelsChangedBy(counters[p] ^ counters_[p], depth_) : depth_;
      most = std::max(most, levels[p]);
      counters_[p] = counters[p];
      started_[p] = true;
    }
    // Every path ends on level 0 in the last step; a path with fewer levels joins later.
    Bytes32 inputs[sha3::cpu::kParallelHashes];
    int members[sha3::cpu::kParallelHashes];
    for (uint32_t step = 0; step < most; ++step) {
      const uint32_t level = most - 1 - step;
      int n = 0;
      for (int p = 0; p < count; ++p) {
        if (level >= levels[p]) continue;
        inputs[n] = nodes_[p][level + 1];
        inputs[n][0] ^= static_cast<uint8_t>((counters[p] >> (level % 32)) & 1u);
        members[n++] = p;
      }
      Bytes32 digests[sha3::cpu::kParallelHashes];
      sha3::cpu::SHA3Direct256Parallel(inputs, n, digests);
      for (int i = 0; i < n; ++i) nodes_[members[i]][level] = digests[i];
    }
  }

  const Bytes32& Node(int p) const { return nodes_[p][0]; }

  void Swap(int p, int q) {
    std::swap(nodes_[p], nodes_[q]);
    std::swap(counters_[p], counters_[q]);
    std::swap(started_[p], started_[q]);
  }

 private:
  uint32_t depth_;
  // nodes_[p][L]: after hashing levels depth-1 .. L; nodes_[p][depth]: the seed.
  std::array<std::vector<Bytes32>, sha3::cpu::kParallelHashes> nodes_;
  std::array<uint32_t, sha3::cpu::kParallelHashes> counters_{};
  std::array<bool, sha3::cpu::kParallelHashes> started_{};
};

// Consecutive slots [first, end) of one cluster, walked by one path. A slot is what the caller
// numbers: a position of a probed cluster, or an item in cluster order.
struct Strand {
  uint32_t cluster;  // centroid id
  uint64_t first;
  uint64_t end;
};

// Walks strands in groups of kParallelHashes, one path each, step by step in lockstep, and gives
// every slot its label and mask: store(slot, label, mask) (mask 0 without kWithMasks, which hashes
// the labels alone). `position(slot)` is the slot's counter;
// it ascends along a strand. Groups are shared out statically by one OpenMP loop; results never
// depend on the thread count.
template <bool kWithMasks = true, typename PositionOf, typename Store>
void HashStrands(const std::vector<Strand>& strands, const std::vector<SaltsAndSeeds>& salts_and_seeds,
                 uint32_t depth, const PositionOf& position, const Store& store) {
  constexpr int kWidth = sha3::cpu::kParallelHashes;
  const int64_t groups = static_cast<int64_t>((strands.size() + kWidth - 1) / kWidth);
#pragma omp parallel for schedule(static) num_threads(TeamFor(static_cast<uint64_t>(groups)))
  for (int64_t g = 0; g < groups; ++g) {
    const uint64_t first_strand = static_cast<uint64_t>(g) * kWidth;
    const int width = static_cast<int>(std::min<uint64_t>(kWidth, strands.size() - first_strand));
    const Strand* group = strands.data() + first_strand;
    NodePaths paths(depth);
    uint64_t longest = 0;
    for (int p = 0; p < width; ++p) {
      paths.Start(p, salts_and_seeds[group[p].cluster].seed);
      longest = std::max(longest, group[p].end - group[p].first);
    }
    // Strands still walking come first: a strand that ends hands its path to the last one still
    // walking, so the walking paths stay 0 .. walking-1.
    int order[kWidth];
    for (int p = 0; p < width; ++p) order[p] = p;
    int walking = width;
    for (uint64_t step = 0; step < longest; ++step) {
      uint32_t counters[kWidth];
      uint64_t slots[kWidth];
      const int n = walking;
      for (int p = 0; p < n; ++p) {
        slots[p] = group[order[p]].first + step;
        counters[p] = position(slots[p]);
      }
      paths.Advance(counters, n);
      Bytes32 inputs[2 * kWidth];
      for (int p = 0; p < n; ++p) {
        const Bytes32& salt = salts_and_seeds[group[order[p]].cluster].salt;
        const Bytes32& node = paths.Node(p);
        std::memcpy(inputs[p].data(), salt.data(), 16);  // label: salt[0..15] | node[0..15]
        std::memcpy(inputs[p].data() + 16, node.data(), 16);
        std::memcpy(inputs[kWidth + p].data(), salt.data() + 16, 16);  // mask: the upper halves
        std::memcpy(inputs[kWidth + p].data() + 16, node.data() + 16, 16);
      }
      uint64_t labels[kWidth];
      uint64_t masks[kWidth] = {};
      sha3::cpu::SHA3Direct64Parallel(inputs, n, labels);
      if constexpr (kWithMasks) sha3::cpu::SHA3Direct64Parallel(inputs + kWidth, n, masks);
      for (int p = 0; p < n; ++p) store(slots[p], labels[p], masks[p]);
      for (int p = walking; p-- > 0;) {
        const Strand& strand = group[order[p]];
        if (strand.first + step + 1 < strand.end) continue;
        --walking;
        if (p != walking) {
          std::swap(order[p], order[walking]);
          paths.Swap(p, walking);
        }
      }
    }
  }
}

std::vector<uint8_t> LittleEndianBytes(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

}  // namespace

void CheckCentroidIdsBelow(const std::vector<uint32_t>& centroid_ids, uint64_t limit,
                           const std::string& what) {
  for (uint32_t id : centroid_ids) {
    if (id >= limit) {
      LogAndThrow<std::out_of_range>("Centroid Id out of range of the " + what + ".\n" +
                                         "Centroid Id: " + std::to_string(id) + "\n" + "Size: " +
                                         std::to_string(limit),
                                     "Centroid Id out of range of the " + what + ".");
    }
  }
}

void CheckDepth(uint32_t depth, const std::string& thrown) {
  if (depth == 0) {
    LogAndThrow<std::invalid_argument>("The number of round should be at least 1.", thrown);
  }
}

void CheckIngestArguments(const std::vector<uint32_t>& centroid_ids, const std::vector<uint64_t>& data_keys,
                          uint64_t n_salts, uint32_t depth, const std::vector<uint32_t>& positions) {
  if (centroid_ids.size() != data_keys.size()) {
    LogAndThrow<std::invalid_argument>(
        std::string("The number of centroid Ids does not match the number item Ids.\n") +
            "Centroid Ids: " + std::to_string(centroid_ids.size()) +
            "\nItem Ids: " + std::to_string(data_keys.size()),
        "The number of centroid Ids does not match the number item Ids.");
  }
  CheckDepth(depth, "The number of round should be at least 1.");
  if (positions.size() != centroid_ids.size()) {
    LogAndThrow<std::invalid_argument>(
        "The number of positions does not match the number of centroid Ids.\nPositions: " +
            std::to_string(positions.size()) +
            "\nCentroid Ids: " + std::to_string(centroid_ids.size()),
        "The number of positions does not match the number of centroid Ids.");
  }
  CheckCentroidIdsBelow(centroid_ids, n_salts, "salts and seeds");
}

void CheckSeedCount(uint64_t n_centroid_ids, uint64_t n_salts) {
  if (n_salts < n_centroid_ids) {
    LogAndThrow<std::invalid_argument>(
        std::string("Number of centroid not matching the number of seeds.\n") +
            "Centroid Ids: " + std::to_string(n_centroid_ids) +
            " Seeds: " + std::to_string(n_salts),
        "Number of centroid not matching the number of seeds.");
  }
}

std::vector<SaltsAndSeeds> ComputeSaltsAndSeeds(const std::vector<uint32_t>& centroid_ids,
                                                const Bytes32& seed_key, const Bytes32& salt_key) {
  std::vector<SaltsAndSeeds> result;
  result.reserve(centroid_ids.size());
  for (uint32_t id : centroid_ids) {
    const std::vector<uint8_t> data = LittleEndianBytes(id);
    result.push_back({sha3::ComputeHMAC256(salt_key, data), sha3::ComputeHMAC256(seed_key, data)});
  }
  return result;
}

std::vector<SaltsAndSeeds> ComputeAllSaltsAndSeeds(uint64_t n, const Bytes32& seed_key,
                                                   const Bytes32& salt_key) {
  std::vector<uint32_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i);
  return ComputeSaltsAndSeeds(ids, seed_key, salt_key);
}

std::vector<uint32_t> CountCentroids(const std::vector<uint32_t>& centroid_ids,
                                     std::vector<uint32_t>& counter_map) {
  CheckCentroidIdsBelow(centroid_ids, counter_map.size(), "counter map");
  std::vector<uint32_t> positions(centroid_ids.size());
  for (size_t i = 0; i < centroid_ids.size(); ++i) {
    positions[i] = counter_map[centroid_ids[i]]++;
  }
  return positions;
}

std::vector<uint64_t> DecryptItemIdSHAs(const ombrix::Array2D<uint8_t>& values,
                                        const std::vector<uint64_t>& masks) {
  if (values.cols != 8) {
    LogAndThrow<std::invalid_argument>(std::string("Invalid encrypted item ID size\n") +
                                           "Expected: " + "8" + "\n" + "Actual: " +
                                           std::to_string(values.cols),
                                       "Invalid encrypted item ID size");
  }
  if (masks.size() < values.rows) {
    LogAndThrow<std::invalid_argument>("Fewer masks than encrypted item IDs.\nMasks: " +
                                           std::to_string(masks.size()) +
                                           "\nEncrypted item IDs: " + std::to_string(values.rows),
                                       "Fewer masks than encrypted item IDs.");
  }
  std::vector<uint64_t> keys;
  keys.reserve(values.rows);
  for (uint64_t r = 0; r < values.rows; ++r) {
    const uint8_t* row = values.row(r);
    uint64_t value = 0;
    for (int b = 7; b >= 0; --b) value = (value << 8) | row[b];
    keys.push_back(value ^ masks[r]);
  }
  return keys;
}

namespace cpu {

Bytes32 GenerateNodeSHA3(uint32_t counter, const Bytes32& seed, uint32_t depth) {
  Bytes32 node = seed;
  for (uint32_t level = depth; level-- > 0;) {
    node[0] ^= static_cast<uint8_t>((counter >> (level % 32)) & 1u);
    node = sha3::cpu::SHA3Direct256(node);
  }
  return node;
}

std::pair<uint64_t, uint64_t> GenerateKeyValueHash(const Bytes32& salt, const Bytes32& node) {
  Bytes32 mask_input;
  std::memcpy(mask_input.data(), salt.data() + 16, 16);
  std::memcpy(mask_input.data() + 16, node.data() + 16, 16);
  return {GenerateKeyHash(salt, node), sha3::cpu::SHA3Direct64(mask_input)};
}

uint64_t GenerateKeyHash(const Bytes32& a, const Bytes32& b) {
  Bytes32 label_input;
  std::memcpy(label_input.data(), a.data(), 16);
  std::memcpy(label_input.data() + 16, b.data(), 16);
  return sha3::cpu::SHA3Direct64(label_input);
}

void PerformHashing(const Bytes32& salt, const Bytes32& node, std::vector<uint64_t>& labels,
                    std::vector<uint64_t>& masks, uint64_t index) {
  const auto [label, mask] = GenerateKeyValueHash(salt, node);
  labels[index] = label;
  masks[index] = mask;
}

void PerformHashingXOR(const Bytes32& salt, const Bytes32& node, std::vector<uint64_t>& labels,
                       std::vector<uint64_t>& masked_keys, uint64_t index, uint64_t key) {
  const auto [label, mask] = GenerateKeyValueHash(salt, node);
  labels[index] = label;
  masked_keys[index] = key ^ mask;
}

EncryptedTokens IngestCentroids(const std::vector<uint32_t>& centroid_ids,
                                const std::vector<uint64_t>& data_keys,
                                const std::vector<SaltsAndSeeds>& salts_and_seeds, uint32_t depth,
                                const std::vector<uint32_t>& positions) {
  CheckIngestArguments(centroid_ids, data_keys, salts_and_seeds.size(), depth, positions);

  const uint64_t n = centroid_ids.size();
  EncryptedTokens tokens;
  tokens.labels.assign(n, 0);
  tokens.masked_keys.assign(n, 0);
  // Items by cluster, then by input order (their positions ascend within a cluster along a batch),
  // so that neighbouring positions share their paths.
  std::vector<uint64_t> by_cluster(n);
  for (uint64_t i = 0; i < n; ++i) by_cluster[i] = i;
  std::stable_sort(by_cluster.begin(), by_cluster.end(), [&](uint64_t a, uint64_t b) {
    return centroid_ids[a] != centroid_ids[b] ? centroid_ids[a] < centroid_ids[b] : positions[a] < positions[b];
  });
  std::vector<Strand> strands;
  for (uint64_t first = 0; first < n;) {
    const uint32_t cluster = centroid_ids[by_cluster[first]];
    uint64_t end = first + 1;
    while (end < n && end - first < kStrandLength && centroid_ids[by_cluster[end]] == cluster) ++end;
    strands.push_back({cluster, first, end});
    first = end;
  }
  HashStrands(
      strands, salts_and_seeds, depth, [&](uint64_t slot) { return positions[by_cluster[slot]]; },
      [&](uint64_t slot, uint64_t label, uint64_t mask) {
        const uint64_t i = by_cluster[slot];
        tokens.labels[i] = label;
        tokens.masked_keys[i] = data_keys[i] ^ mask;
      });
  return tokens;
}

QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& centroid_ids,
                                const std::vector<SaltsAndSeeds>& salts_and_seeds,
                                const std::vector<uint32_t>& counter_map, uint32_t depth) {
  CheckSeedCount(centroid_ids.size(), salts_and_seeds.size());
  CheckDepth(depth, "The number of round should be at lest 1.");
  QueryTokens tokens;
  if (centroid_ids.empty()) {
    GetLogger().warning("Empty input");
    return tokens;
  }
  CheckCentroidIdsBelow(centroid_ids, salts_and_seeds.size(), "salts and seeds");
  CheckCentroidIdsBelow(centroid_ids, counter_map.size(), "counter map");

  const int64_t clusters = static_cast<int64_t>(centroid_ids.size());
  tokens.offsets.resize(clusters + 1);
  tokens.offsets[0] = 0;
  for (int64_t t = 0; t < clusters; ++t) {
    tokens.offsets[t + 1] = tokens.offsets[t] + counter_map[centroid_ids[t]];
  }
  tokens.labels.assign(tokens.offsets[clusters], 0);
  tokens.masks.assign(tokens.offsets[clusters], 0);
  std::vector<Strand> strands;
  for (uint64_t t = 0; t < static_cast<uint64_t>(clusters); ++t) {
    for (uint64_t first = tokens.offsets[t]; first < tokens.offsets[t + 1]; first += kStrandLength) {
      strands.push_back({centroid_ids[t], first, std::min(tokens.offsets[t + 1], first + kStrandLength)});
    }
  }
  // A slot's position is its distance from its cluster's first slot.
  HashStrands(
      strands, salts_and_seeds, depth,
      [&](uint64_t slot) {
        const auto t = std::upper_bound(tokens.offsets.begin(), tokens.offsets.end(), slot) - 1;
        return static_cast<uint32_t>(slot - *t);
      },
      [&](uint64_t slot, uint64_t label, uint64_t mask) {
        tokens.labels[slot] = label;
        tokens.masks[slot] = mask;
      });
  return tokens;
}

namespace {

// The labels (and, kWithMasks, the masks) of positions first[t] .. end[t]-1 of cluster
// centroid_ids[t] for every t, range after range, with the ranges' offsets.
template <bool kWithMasks>
QueryTokens TokensOfRanges(const std::vector<uint32_t>& centroid_ids, const std::vector<uint32_t>& first,
                           const std::vector<uint32_t>& end, const std::vector<SaltsAndSeeds>& salts_and_seeds,
                           uint32_t depth) {
  CheckDepth(depth, "The number of round should be at least 1.");
  if (first.size() != centroid_ids.size() || end.size() != centroid_ids.size()) {
    LogAndThrow<std::invalid_argument>("Position ranges do not match the centroid Ids.",
                                       "Position ranges do not match the centroid Ids.");
  }
  CheckCentroidIdsBelow(centroid_ids, salts_and_seeds.size(), "salts and seeds");
  QueryTokens tokens;
  std::vector<uint64_t>& offsets = tokens.offsets;
  offsets.assign(centroid_ids.size() + 1, 0);
  for (size_t t = 0; t < centroid_ids.size(); ++t) {
    offsets[t + 1] = offsets[t] + (end[t] > first[t] ? end[t] - first[t] : 0);
  }
  tokens.labels.assign(offsets.back(), 0);
  if (kWithMasks) tokens.masks.assign(offsets.back(), 0);
  std::vector<Strand> strands;
  for (size_t t = 0; t < centroid_ids.size(); ++t) {
    for (uint64_t slot = offsets[t]; slot < offsets[t + 1]; slot += kStrandLength) {
      strands.push_back({centroid_ids[t], slot, std::min(offsets[t + 1], slot + kStrandLength)});
    }
  }
  // A slot's position counts on from its range's first position.
  HashStrands<kWithMasks>(
      strands, salts_and_seeds, depth,
      [&](uint64_t slot) {
        const size_t t = static_cast<size_t>(std::upper_bound(offsets.begin(), offsets.end(), slot) - offsets.begin() - 1);
        return static_cast<uint32_t>(first[t] + (slot - offsets[t]));
      },
      [&](uint64_t slot, uint64_t label, uint64_t mask) {
        tokens.labels[slot] = label;
        if (kWithMasks) tokens.masks[slot] = mask;
      });
  return tokens;
}

}  // namespace

std::vector<uint64_t> GenerateLabels(const std::vector<uint32_t>& centroid_ids, const std::vector<uint32_t>& first,
                                     const std::vector<uint32_t>& end,
                                     const std::vector<SaltsAndSeeds>& salts_and_seeds, uint32_t depth) {
  return TokensOfRanges<false>(centroid_ids, first, end, salts_and_seeds, depth).labels;
}

QueryTokens GenerateQueryTokenRanges(const std::vector<uint32_t>& centroid_ids, const std::vector<uint32_t>& first,
                                     const std::vector<uint32_t>& end,
                                     const std::vector<SaltsAndSeeds>& salts_and_seeds, uint32_t depth) {
  return TokensOfRanges<true>(centroid_ids, first, end, salts_and_seeds, depth);
}

}  // namespace cpu
}  // namespace ombrix_encrypted_index::internal::encrypted_index
