// The object an application starts from: three backend locations (index tokens and records,
// index configurations, item contents), the API key, the CPU-thread and GPU settings and one
// telemetry aggregator shared with every index it creates or loads. It creates new indexes,
// opens existing ones and lists the indexes stored in a backend; it opens no backend connection
// itself (each index owns its own, and listing opens a short-lived one).
//
// Thread-safety: the client never changes after construction; CreateIndex and LoadIndex may run
// on several threads (the last one sets the process-wide logger of the index layer).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/index_config.h"
#include "core/logger.h"
#include "core/types.h"
#include "index/encrypted_index.h"
#include "index/memory_index_names.h"

namespace ombrix {

class Client {
 public:
  using Key = std::array<uint8_t, 32>;

  // Copies the locations (the data location is a copy of the index location), starts the
  // telemetry aggregator and sends its "init" event.
  Client(const std::string& api_key, const DBConfig& index_location, const DBConfig& config_location,
         const DBConfig& items_location, int cpu_threads, GPUConfig gpu_config);
  // The same; `working_dir` is handed to every index, which does not read it.
  Client(const std::string& api_key, const DBConfig& index_location, const DBConfig& config_location,
         const DBConfig& items_location, int cpu_threads, GPUConfig gpu_config,
         std::string& working_dir);
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int32_t cpu_threads() const { return cpu_threads_; }
  bool gpu_accelerate() const { return gpu_config_ != GPUConfig::NONE; }
  GPUConfig gpu_config() const { return gpu_config_; }

  // Creates a new index. Without a `logger` the process logger is used as it is configured. A `metric` replaces the configuration's metric (and creates the index
  // with n_lists 1). Argument errors (a name the config location cannot hold included, see
  // CheckIndexName) are std::invalid_argument; failures of the index construction are
  // std::runtime_error "Failed to create index: <what>", among them "Index name <name> already
  // exists" for a name that the config location holds: with a memory config location, a name of
  // an index this client created that is neither deleted nor destroyed.
  std::unique_ptr<EncryptedIndex> CreateIndex(std::string index_name, const Key& index_key,
                                              const IndexConfig& index_config,
                                              const std::optional<uint64_t>& max_cache_size,
                                              const std::optional<DistanceMetric>& metric,
                                              Logger* logger);
  // The same with an IVF-Flat configuration of unknown dimension, Euclidean metric, n_lists 1.
  std::unique_ptr<EncryptedIndex> CreateIndex(std::string index_name, const Key& index_key,
                                              const std::optional<uint64_t>& max_cache_size,
                                              const std::optional<DistanceMetric>& metric,
                                              Logger* logger);
  // Opens an existing index; refuses memory locations, an empty name and a name the config
  // location cannot hold (std::invalid_argument) before anything is read.
  std::unique_ptr<EncryptedIndex> LoadIndex(std::string index_name, const Key& index_key,
                                            const std::optional<uint64_t>& max_cache_size,
                                            Logger* logger);
  // Names of the indexes stored in the configuration location (PostgreSQL or Redis only).
  std::vector<std::string> ListIndexes();
  // Deletes the index stored under the name and key without loading it, whatever state it is in
  // (a name that a creation or deletion stopped half-way left unloadable included); refused as
  // LoadIndex refuses, except that only a memory config location is refused (an index whose other
  // locations are in memory kept its name and parameters, and perhaps its tokens and records, on
  // a server: those are removed), and fails as loading does when the name is not stored or the key
  // does not open its parameters.
  void DeleteIndex(std::string index_name, const Key& index_key, Logger* logger);

 private:
  enum class StoredIndexUse { kLoad, kDelete };
  // Refuses (std::invalid_argument) memory locations (for kDelete a memory config location only),
  // location settings no keystore could open (backing_store/factory.h), an empty name and a name
  // the config location cannot hold.
  void CheckStoredIndexArguments(const std::string& index_name, StoredIndexUse use) const;
  // Refuses (std::invalid_argument) location settings no keystore could open, before anything
  // connects (CheckLocationSettings of every location).
  void CheckLocations() const;
  // Both public constructors: copies the settings, starts the aggregator and sends the "init"
  // event inside the "Client" frame.
  Client(const std::string& api_key, const DBConfig& index_location, const DBConfig& config_location,
         const DBConfig& items_location, int cpu_threads, GPUConfig gpu_config,
         std::optional<std::string> working_dir);

  // The logger in use for an index operation, made the index layer's logger.
  static Logger& PrepareLogger(Logger* logger);
  // The core configuration fields every index of this client shares. Throws std::invalid_argument
  // for a max_cache_size whose size in bytes exceeds 64 bits.
  void FillLocations(ombrix_encrypted_index::BaseIndexConfig& config, const std::string& index_name,
                     const Key& index_key, const std::optional<uint64_t>& max_cache_size) const;

  DBConfig index_location_;
  DBConfig config_location_;
  DBConfig items_location_;
  DBConfig data_location_;
  std::string api_key_;
  int32_t cpu_threads_;
  GPUConfig gpu_config_;
  std::optional<std::string> working_dir_;
  std::shared_ptr<internal::TelemetryAggregator> telemetry_;
  internal::MemoryIndexNames memory_names_;
};

}  // namespace ombrix
