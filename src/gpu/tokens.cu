// GPU twins of the token batch operations (encrypted_index/gpu_tokens.h): one thread per ingested
// item or per query token, in blocks of 128, each deriving its node and hashes with the shared
// functions of token_hashing.h. The host checks the arguments with the CPU twins' checks before
// any device work.
#include <string>

#include "core/logger.h"
#include "crypto/tokens.h"
#include "encrypted_index/gpu_tokens.h"
#include "gpu/cuda_check.h"
#include "gpu/kernel_launch.cuh"
#include "gpu/token_hashing.h"

namespace ombrix_encrypted_index::internal::encrypted_index::gpu {
namespace {

using ombrix::internal::gpu::BlocksFor;
using ombrix::internal::gpu::CheckExecution;
using ombrix::internal::gpu::CheckLaunch;
using ombrix::internal::gpu::DeviceBuffer;
using ombrix::internal::gpu::LaunchKernel;

constexpr unsigned int kTokenThreads = 128;

__global__ void __launch_bounds__(kTokenThreads)
    IngestCentroidsKernel(const uint32_t* tokens, const uint64_t* data_keys, const SaltsAndSeeds* salts, uint32_t depth,
                          const uint32_t* positions, uint64_t* labels, uint64_t* masked_keys, uint64_t n) {
  const uint64_t i = static_cast<uint64_t>(blockIdx.x) * kTokenThreads + threadIdx.x;
  if (i >= n) return;
  const SaltsAndSeeds& cluster = salts[tokens[i]];
  uint8_t node[32];
  GenerateNodeSHA3(positions[i], cluster.seed, depth, node);
  PerformHashingXOR(cluster.salt, node, labels, masked_keys, i, data_keys[i]);
}

__global__ void __launch_bounds__(kTokenThreads)
    GenerateTokensKernel(const Rotations* rotations, const SaltsAndSeeds* salts, uint64_t* labels, uint64_t* masks,
                         uint32_t depth, uint64_t n) {
  const uint64_t t = static_cast<uint64_t>(blockIdx.x) * kTokenThreads + threadIdx.x;
  if (t >= n) return;
  const Rotations request = rotations[t];
  const SaltsAndSeeds& cluster = salts[request.centroid_id];
  uint8_t node[32];
  GenerateNodeSHA3(request.rotation, cluster.seed, depth, node);
  PerformHashing(cluster.salt, node, labels, masks, t);
}

// The salts table as device records, byte for byte.
DeviceBuffer<SaltsAndSeeds> CopySalts(const std::vector<encrypted_index::SaltsAndSeeds>& salts) {
  return DeviceBuffer<SaltsAndSeeds>(reinterpret_cast<const SaltsAndSeeds*>(salts.data()), salts.size());
}

// Waits for the device and copies both outputs back.
void FinishTokens(const DeviceBuffer<uint64_t>& labels, const DeviceBuffer<uint64_t>& second,
                  std::vector<uint64_t>& host_labels, std::vector<uint64_t>& host_second) {
  host_labels.resize(labels.size());
  host_second.resize(second.size());
  CheckExecution(cudaDeviceSynchronize());
  labels.CopyTo(host_labels.data());
  second.CopyTo(host_second.data());
}

}  // namespace

EncryptedTokens IngestCentroids(const std::vector<uint32_t>& centroid_ids, const std::vector<uint64_t>& data_keys,
                                const std::vector<encrypted_index::SaltsAndSeeds>& salts_and_seeds, uint32_t depth,
                                const std::vector<uint32_t>& positions) {
  CheckIngestArguments(centroid_ids, data_keys, salts_and_seeds.size(), depth, positions);
  EncryptedTokens tokens;
  const uint64_t n = centroid_ids.size();
  if (n == 0) return tokens;
  const unsigned int blocks = BlocksFor(n, kTokenThreads);
  DeviceBuffer<uint32_t> device_ids(centroid_ids.data(), n);
  DeviceBuffer<uint64_t> device_keys(data_keys.data(), n);
  DeviceBuffer<SaltsAndSeeds> device_salts = CopySalts(salts_and_seeds);
  DeviceBuffer<uint32_t> device_positions(positions.data(), n);
  DeviceBuffer<uint64_t> labels(n);
  DeviceBuffer<uint64_t> masked_keys(n);
  LaunchKernel(IngestCentroidsKernel, blocks, kTokenThreads, 0, device_ids.get(), device_keys.get(), device_salts.get(),
               depth, device_positions.get(), labels.get(), masked_keys.get(), n);
  FinishTokens(labels, masked_keys, tokens.labels, tokens.masked_keys);
  return tokens;
}

QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& centroid_ids,
                                const std::vector<encrypted_index::SaltsAndSeeds>& salts_and_seeds,
                                const std::vector<uint32_t>& counter_map, uint32_t depth) {
  CheckSeedCount(centroid_ids.size(), salts_and_seeds.size());
  CheckDepth(depth, "The number of round should be at least 1.");
  QueryTokens tokens;
  if (centroid_ids.empty()) {
    GetLogger().warning("Empty input");
    return tokens;
  }
  CheckCentroidIdsBelow(centroid_ids, salts_and_seeds.size(), "salts and seeds");
  CheckCentroidIdsBelow(centroid_ids, counter_map.size(), "counter map");

  tokens.offsets.assign(centroid_ids.size() + 1, 0);
  for (size_t j = 0; j < centroid_ids.size(); ++j) {
    tokens.offsets[j + 1] = tokens.offsets[j] + counter_map[centroid_ids[j]];
  }
  const uint64_t total = tokens.offsets.back();
  if (total == 0) {
    GetLogger().warning("No tokens to generate (count_map has no matching entries)");
    return tokens;
  }
  const unsigned int blocks = BlocksFor(total, kTokenThreads);
  std::vector<Rotations> rotations;
  rotations.reserve(total);
  for (uint32_t id : centroid_ids) {
    for (uint32_t k = 0; k < counter_map[id]; ++k) rotations.push_back({id, k});
  }
  DeviceBuffer<Rotations> device_rotations(rotations.data(), total);
  DeviceBuffer<SaltsAndSeeds> device_salts = CopySalts(salts_and_seeds);
  DeviceBuffer<uint64_t> labels(total);
  DeviceBuffer<uint64_t> masks(total);
  LaunchKernel(GenerateTokensKernel, blocks, kTokenThreads, 0, device_rotations.get(), device_salts.get(),
               labels.get(), masks.get(), depth, total);
  FinishTokens(labels, masks, tokens.labels, tokens.masks);
  return tokens;
}

}  // namespace ombrix_encrypted_index::internal::encrypted_index::gpu
