// A PostgreSQL or Redis server of one test's own, on a free loopback port, that the test may
// restart or stop under its clients without disturbing the shared servers of
// scripts/services.sh. Its data directory lives in a temporary directory removed with it; the
// Redis server keeps an append-only file, so its data survives a restart as PostgreSQL's does,
// unless it is started without persistence (then a restart loses everything).
//
// Not thread-safe; one test owns one server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "encrypted_index/client_fixture.h"

namespace ombrix_test {

class PrivateServer {
 public:
  enum class Persistence { kKeepsData, kNone };
  // Starts a server of `kind` (kPostgres or kRedis; kNone only for Redis); Running() tells
  // whether it came up.
  explicit PrivateServer(BackendKind kind, Persistence persistence = Persistence::kKeepsData);
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool Running() const { return running_; }
  // The connection string of the server, in the form the backend's keystore reads.
  std::string ConnectionString() const;
  // Shuts the server down (every client connection is closed) and starts it again on the same
  // port and data.
  void Restart();
  void Stop();
  void Start();

 private:
  BackendKind kind_;
  Persistence persistence_;
  int port_ = 0;
  std::filesystem::path dir_;
  bool running_ = false;
};

// A new index whose four stores are all on `server`, otherwise as NewConfig makes it.
ombrix_encrypted_index::NewIndexConfig NewConfigOn(const PrivateServer& server, BackendKind kind,
                                                   int32_t vocab_size, uint64_t payload_size);

}  // namespace ombrix_test
