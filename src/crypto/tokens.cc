#include "crypto/tokens.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/logger.h"
#include "crypto/log_and_throw.h"
#include "crypto/sha3.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

namespace sha3 = ombrix_encrypted_index::internal::cryptography;

// Consecutive positions of a cluster handed to a thread at once: each run starts its path from
// the seed again (depth hashes), against about two hashes per position along the run.
constexpr uint64_t kPositionsPerRun = 256;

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

// The node of a cluster's counters along the tree: every level's node of the last counter is
// kept, so that the next counter hashes only the levels below the highest one whose bit
// differs. Over counters in ascending order each tree node is hashed once, and every node is the
// one `cpu::GenerateNodeSHA3` gives. One per thread.
class NodePath {
 public:
  NodePath(const Bytes32& seed, uint32_t depth) : depth_(depth), nodes_(depth + 1) { nodes_[depth] = seed; }

  const Bytes32& Node(uint32_t counter) {
    const uint32_t levels = started_ ? LevelsChangedBy(counter ^ counter_, depth_) : depth_;
    for (uint32_t level = levels; level-- > 0;) {
      Bytes32 node = nodes_[level + 1];
      node[0] ^= static_cast<uint8_t>((counter >> (level % 32)) & 1u);
      nodes_[level] = sha3::cpu::SHA3Direct256(node);
    }
    counter_ = counter;
    started_ = true;
    return nodes_[0];
  }

 private:
  uint32_t depth_;
  std::vector<Bytes32> nodes_;  // nodes_[L]: after hashing levels depth-1 .. L; nodes_[depth]: the seed
  uint32_t counter_ = 0;
  bool started_ = false;
};

// A team no larger than the runs of work it shares.
int TeamFor(uint64_t runs) {
  return static_cast<int>(std::clamp<uint64_t>(runs, 1, static_cast<uint64_t>(omp_get_max_threads())));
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
  const int64_t runs = static_cast<int64_t>((n + kPositionsPerRun - 1) / kPositionsPerRun);
#pragma omp parallel for schedule(static) num_threads(TeamFor(static_cast<uint64_t>(runs)))
  for (int64_t r = 0; r < runs; ++r) {
    const uint64_t end = std::min<uint64_t>(n, (r + 1) * kPositionsPerRun);
    uint64_t first = r * kPositionsPerRun;
    while (first < end) {
      const uint32_t cluster_id = centroid_ids[by_cluster[first]];
      const SaltsAndSeeds& cluster = salts_and_seeds[cluster_id];
      NodePath path(cluster.seed, depth);
      for (; first < end && centroid_ids[by_cluster[first]] == cluster_id; ++first) {
        const uint64_t i = by_cluster[first];
        PerformHashingXOR(cluster.salt, path.Node(positions[i]), tokens.labels, tokens.masked_keys, i,
                          data_keys[i]);
      }
    }
  }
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
  // Runs of consecutive positions of one cluster, shared out statically: the whole team works on
  // a query probing one large cluster (as on an untrained index) too.
  struct Run {
    uint64_t cluster;  // probed position
    uint64_t first;    // slot of its first position
    uint64_t end;
  };
  std::vector<Run> runs;
  for (uint64_t t = 0; t < static_cast<uint64_t>(clusters); ++t) {
    for (uint64_t first = tokens.offsets[t]; first < tokens.offsets[t + 1]; first += kPositionsPerRun) {
      runs.push_back({t, first, std::min(tokens.offsets[t + 1], first + kPositionsPerRun)});
    }
  }
  const int64_t n_runs = static_cast<int64_t>(runs.size());
#pragma omp parallel for schedule(static) num_threads(TeamFor(runs.size()))
  for (int64_t r = 0; r < n_runs; ++r) {
    const Run& run = runs[r];
    const SaltsAndSeeds& cluster = salts_and_seeds[centroid_ids[run.cluster]];
    NodePath path(cluster.seed, depth);
    for (uint64_t i = run.first; i < run.end; ++i) {
      const auto position = static_cast<uint32_t>(i - tokens.offsets[run.cluster]);
      PerformHashing(cluster.salt, path.Node(position), tokens.labels, tokens.masks, i);
    }
  }
  return tokens;
}

}  // namespace cpu
}  // namespace ombrix_encrypted_index::internal::encrypted_index
