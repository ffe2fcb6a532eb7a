/*
 * Runs a PostgreSQL or Redis server for one test, in its own temporary directory and on a loopback
 * port chosen at construction. The constructor creates the directory and, for PostgreSQL,
 * initializes a cluster and appends listen settings before calling Start. The destructor calls
 * Stop and then removes the directory. Every server command goes through Run, which discards
 * output and reports only the exit status. running_ records whether the last Start came up, and
 * Stop does nothing while it is false.
 */
#include "encrypted_index/private_server_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace ombrix_test {
namespace {

constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin";

// A TCP port that is free on 127.0.0.1 right now.
int FreePort() {
  // The address is zero-filled, so the port asked for is 0 and the kernel assigns one, which
  // getsockname reads back before the socket is closed.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

// Output and errors are discarded; the result is true only when the shell exits with status 0.
bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// PostgreSQL refuses to run as root: as root, its programs run as the postgres user.
std::string AsPostgresOwner(const std::string& command) {
  return getuid() == 0 ? "runuser -u postgres -- " + command : command;
}

std::string PgCtl(const std::filesystem::path& dir, const std::string& action) {
  return AsPostgresOwner(std::string(kPostgresBin) + "/pg_ctl -D " + (dir / "data").string() +
                         " -l " + (dir / "server.log").string() + " -w -t 60 -m fast " + action);
}

}  // namespace

PrivateServer::PrivateServer(BackendKind kind, Persistence persistence)
    : kind_(kind), persistence_(persistence), port_(FreePort()) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a mutable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-private.XXXXXX").string();
  dir_ = mkdtemp(pattern.data());
  // Other users may enter and read the directory, which the postgres user needs when commands run
  // through runuser.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  if (kind_ == BackendKind::kPostgres) {
    if (getuid() == 0) Run("chown postgres: " + dir_.string());
    const std::string data = (dir_ / "data").string();
    if (!Run(AsPostgresOwner(std::string(kPostgresBin) + "/initdb -D " + data +
                             " -U postgres -A trust -E UTF8 --locale=C"))) {
      // Start is never reached, so running_ stays false and Running() reports the failed setup.
      return;
    }
    // The settings are appended after the generated ones. The empty socket directory leaves only
    // the TCP port to connect through.
    std::ofstream(data + "/postgresql.conf", std::ios::app)
        << "\nlisten_addresses = '127.0.0.1'\nport = " << port_
        << "\nunix_socket_directories = ''\nfsync = off\n";
  }
  Start();
}

PrivateServer::~PrivateServer() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string PrivateServer::ConnectionString() const {
  const std::string port = std::to_string(port_);
  return kind_ == BackendKind::kPostgres
             ? "host=127.0.0.1 port=" + port + " user=postgres dbname=postgres"
             : "host:127.0.0.1,port:" + port + ",db:0";
}

void PrivateServer::Start() {
  if (kind_ == BackendKind::kPostgres) {
    // pg_ctl's -w waits up to 60 seconds for startup, so its exit status alone decides running_.
    running_ = Run(PgCtl(dir_, "start"));
    return;
  }
  running_ = Run("redis-server --bind 127.0.0.1 --port " + std::to_string(port_) +
                 " --daemonize yes --save '' " +
                 (persistence_ == Persistence::kKeepsData ? "--appendonly yes --appendfsync always"
                                                          : "--appendonly no") +
                 " --dir " +
                 dir_.string() + " --pidfile " + (dir_ / "redis.pid").string() + " --logfile " +
                 (dir_ / "redis.log").string());
  // Redis daemonizes before it accepts connections, so up to 100 pings, 50 ms apart, wait for an
  // answer before giving up.
  for (int attempt = 0; running_ && attempt < 100; ++attempt) {
    if (Run("redis-cli -h 127.0.0.1 -p " + std::to_string(port_) + " ping")) return;
    usleep(50000);
  }
  running_ = false;
}

void PrivateServer::Stop() {
  // A server that failed to start is never stopped, so the destructor is harmless after a failed
  // setup.
  if (!running_) return;
  if (kind_ == BackendKind::kPostgres) {
    Run(PgCtl(dir_, "stop"));
  } else {
    // SHUTDOWN waits for the append-only file and for the server to close every connection.
    Run("redis-cli -h 127.0.0.1 -p " + std::to_string(port_) + " shutdown");
    // Polls for up to 100 checks of 50 ms for the pid file to disappear as the server exits, so a
    // following Start can reuse the port.
    for (int attempt = 0; attempt < 100 && std::filesystem::exists(dir_ / "redis.pid"); ++attempt) {
      usleep(50000);
    }
  }
  running_ = false;
}

void PrivateServer::Restart() {
  Stop();
  Start();
}

ombrix_encrypted_index::NewIndexConfig NewConfigOn(const PrivateServer& server, BackendKind kind,
                                                   int32_t vocab_size, uint64_t payload_size) {
  auto config = NewConfig(kind, FreshIndexName("private"), RandomKey(), vocab_size, payload_size);
  // Index, config, items and data stores all get the same connection string.
  for (ombrix::DBConfig* location : {&config.index_location, &config.config_location,
                                     &config.items_location, &config.data_location}) {
    location->connection_string = server.ConnectionString();
  }
  return config;
}

}  // namespace ombrix_test
