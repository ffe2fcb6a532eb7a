// What the encrypted index core is opened from: the index name and key, the four backend
// locations and the client's settings; a new index adds its shape. Plain records that own their
// strings; the core reads them during construction only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/types.h"

namespace ombrix_encrypted_index {

struct BaseIndexConfig {
  std::string index_name;
  std::array<uint8_t, 32> index_key{};
  ombrix::DBConfig index_location;   // token entries, counter map, cluster metadata summaries
  ombrix::DBConfig config_location;  // "<index name>.oei" and "<index name>.ovs"
  ombrix::DBConfig items_location;   // sealed item contents
  ombrix::DBConfig data_location;    // sealed item records
  std::optional<int32_t> cpu_threads;    // OpenMP thread count of each operation; absent means 1, 0 keeps the caller's
  std::optional<uint8_t> gpu_operations;  // GPUConfig bits; absent means 0
  std::optional<uint64_t> max_cache_size;  // cluster-cache capacity in MiB; absent or 0 disables it
};

struct NewIndexConfig : BaseIndexConfig {
  int32_t tree_depth = 32;
  int32_t vocab_size = 1;
  uint64_t payload_size = 0;
};

struct ExistingIndexConfig : BaseIndexConfig {};

}  // namespace ombrix_encrypted_index
