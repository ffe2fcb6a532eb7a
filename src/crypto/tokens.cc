#include "crypto/tokens.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/logger.h"
#include "crypto/log_and_throw.h"
#include "crypto/sha3.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

namespace sha3 = ombrix_encrypted_index::internal::cryptography;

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

  const int64_t n = static_cast<int64_t>(centroid_ids.size());
  EncryptedTokens tokens;
  tokens.labels.assign(n, 0);
  tokens.masked_keys.assign(n, 0);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) {
    const SaltsAndSeeds& cluster = salts_and_seeds[centroid_ids[i]];
    const Bytes32 node = GenerateNodeSHA3(positions[i], cluster.seed, depth);
    PerformHashingXOR(cluster.salt, node, tokens.labels, tokens.masked_keys, i, data_keys[i]);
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
  // One static loop over all positions of all probed clusters, so that every thread gets an equal
  // share however the positions are spread over clusters (a query probing one large cluster, as
  // on an untrained index, still uses the whole team). Slot i belongs to the probed cluster whose
  // range holds it; empty ranges are skipped by the search.
  const int64_t total = static_cast<int64_t>(tokens.offsets[clusters]);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < total; ++i) {
    const auto range = std::upper_bound(tokens.offsets.begin(), tokens.offsets.end(),
                                        static_cast<uint64_t>(i)) - 1;
    const SaltsAndSeeds& cluster = salts_and_seeds[centroid_ids[range - tokens.offsets.begin()]];
    const uint32_t position = static_cast<uint32_t>(static_cast<uint64_t>(i) - *range);
    const Bytes32 node = GenerateNodeSHA3(position, cluster.seed, depth);
    PerformHashing(cluster.salt, node, tokens.labels, tokens.masks, static_cast<uint64_t>(i));
  }
  return tokens;
}

}  // namespace cpu
}  // namespace ombrix_encrypted_index::internal::encrypted_index
