// Running statements on a PostgreSQL connection, each awaited for at most the connection's read
// timeout (postgres_read_timeout.h). libpq's own blocking calls (PQexec and its kin) would wait
// for ever on a server that accepts a connection and never answers; every statement goes through
// RunStatement instead, which sends it and waits for its results with a bounded poll.
//
// When the read timeout runs out, whether the server ran the statement is unknown, and its late
// answer could be taken for the answer to the next one. So the connection is shut at once: libpq
// finds it broken (PQstatus CONNECTION_BAD), the statement is never sent again, and the next
// operation that runs a statement on it connects anew (or fails, if the server cannot be reached).
//
// Thread-safety: as libpq's, one thread at a time per connection.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <string>
#include <vector>

#include "backing_store/postgres_support.h"

namespace ombrix_encrypted_index::internal::backing_store {

// Sends one statement with `send` (a PQsend* call on the connection, returning its status) and
// returns its result as PQexec would: the first failed result, else the last one; null when it
// could not be sent. Throws BackendTimeoutError ("no reply from PostgreSQL within read_timeout
// (N s); whether the statement took effect is unknown") when the statement is not sent and
// answered whole within the read timeout, having shut the connection as described above.
PgResult RunStatement(PGconn* connection, const std::function<int(PGconn*)>& send);

// The statements the keystores run, each through RunStatement: `sql` as it is (it may hold several
// statements), with parameters (types left to the server), prepared under `name`, or that prepared
// statement with parameters.
PgResult Exec(PGconn* connection, const std::string& sql);
PgResult ExecParams(PGconn* connection, const std::string& sql,
                    const std::vector<PgParam>& parameters, PgResultFormat result_format);
PgResult ExecParamArrays(PGconn* connection, const std::string& sql, int count, const char* const* values,
                         const int* lengths, const int* formats, PgResultFormat result_format);
PgResult Prepare(PGconn* connection, const char* name, const std::string& sql, int count);
PgResult ExecPrepared(PGconn* connection, const char* name, int count, const char* const* values,
                      const int* lengths, const int* formats, PgResultFormat result_format);

}  // namespace ombrix_encrypted_index::internal::backing_store
