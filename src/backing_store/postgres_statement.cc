#include "backing_store/postgres_statement.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "backing_store/failure.h"
#include "backing_store/keystore.h"
#include "backing_store/postgres_read_timeout.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

using Clock = std::chrono::steady_clock;

// Whether TLS holds bytes already read from the socket that libpq has not taken yet: the socket
// shows nothing more to read, but they are there.
bool TlsBytesPending(PGconn* connection) {
  auto* tls = static_cast<SSL*>(PQsslStruct(connection, "OpenSSL"));
  return tls != nullptr && SSL_pending(tls) > 0;
}

// Waits until the connection's socket is ready for `events` (or failed); false when the deadline
// came first.
bool AwaitSocket(PGconn* connection, short events, Clock::time_point deadline) {
  if ((events & POLLIN) != 0 && TlsBytesPending(connection)) return true;
  pollfd socket{PQsocket(connection), events, 0};
  if (socket.fd < 0) return true;  // libpq reports the broken connection itself
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int ready = poll(&socket, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next libpq call reports the failure
  }
}

[[noreturn]] void ShutAfterTimeout(PGconn* connection) {
  // libpq reads the end of the stream at once and marks the connection broken.
  shutdown(PQsocket(connection), SHUT_RDWR);
  while (PQstatus(connection) == CONNECTION_OK && PQconsumeInput(connection) == 1) {
  }
  LogErrorAndThrow<BackendTimeoutError>("no reply from PostgreSQL within read_timeout (" +
                                        std::to_string(ReadTimeoutOf(connection)) +
                                        " s); whether the statement took effect is unknown");
}

}  // namespace

PgResult RunStatement(PGconn* connection, const std::function<int(PGconn*)>& send) {
  // Non-blocking, so that a large statement is sent piecewise as the server takes it, never
  // waiting for it inside libpq.
  if (PQstatus(connection) == CONNECTION_OK && !PQisnonblocking(connection)) PQsetnonblocking(connection, 1);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(ReadTimeoutOf(connection));
  if (send(connection) != 1) return PgResult();
  int flushed;
  while ((flushed = PQflush(connection)) == 1) {
    if (!AwaitSocket(connection, POLLIN | POLLOUT, deadline)) ShutAfterTimeout(connection);
    if (PQconsumeInput(connection) != 1) break;
  }
  PgResult kept;
  while (true) {
    while (flushed == 0 && PQisBusy(connection)) {
      if (!AwaitSocket(connection, POLLIN, deadline)) ShutAfterTimeout(connection);
      if (PQconsumeInput(connection) != 1) break;  // PQgetResult returns the failure at once
    }
    PgResult next(PQgetResult(connection));
    if (!next) return kept;
    if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) kept = std::move(next);
  }
}

PgResult Exec(PGconn* connection, const std::string& sql) {
  return RunStatement(connection, [&](PGconn* c) { return PQsendQuery(c, sql.c_str()); });
}

PgResult ExecParams(PGconn* connection, const std::string& sql, const std::vector<PgParam>& parameters,
                    PgResultFormat result_format) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const PgParam& parameter : parameters) {
    values.push_back(parameter.data);
    lengths.push_back(parameter.length);
    formats.push_back(parameter.format);
  }
  return ExecParamArrays(connection, sql, static_cast<int>(values.size()), values.data(), lengths.data(),
                         formats.data(), result_format);
}

PgResult ExecParamArrays(PGconn* connection, const std::string& sql, int count, const char* const* values,
                         const int* lengths, const int* formats, PgResultFormat result_format) {
  return RunStatement(connection, [&](PGconn* c) {
    return PQsendQueryParams(c, sql.c_str(), count, nullptr, values, lengths, formats,
                             static_cast<int>(result_format));
  });
}

PgResult Prepare(PGconn* connection, const char* name, const std::string& sql, int count) {
  return RunStatement(connection, [&](PGconn* c) { return PQsendPrepare(c, name, sql.c_str(), count, nullptr); });
}

PgResult ExecPrepared(PGconn* connection, const char* name, int count, const char* const* values,
                      const int* lengths, const int* formats, PgResultFormat result_format) {
  return RunStatement(connection, [&](PGconn* c) {
    return PQsendQueryPrepared(c, name, count, values, lengths, formats, static_cast<int>(result_format));
  });
}

}  // namespace ombrix_encrypted_index::internal::backing_store
