// The read timeout of a PostgreSQL connection. libpq knows no such setting and refuses keywords it
// does not know, so the connection string's "read_timeout" is taken out before libpq reads the
// string, in both of its forms: a "read_timeout=N" pair of a key=value string, or a
// "read_timeout=N" query parameter of a postgresql:// (postgres://) URI. Both are found as libpq
// itself splits the string (quotes, backslash escapes and percent-encoding included), so a
// "read_timeout=" inside another value (a password) is never taken for the setting. The opened
// connection then carries its timeout (AttachReadTimeout), which postgres_statement.h reads.
//
// Stateless; thread-safe.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>

#include "backing_store/timeout_seconds.h"

namespace ombrix_encrypted_index::internal::backing_store {

struct PostgresConnectionSettings {
  // The connection string without its read_timeout, byte for byte otherwise (a URI whose only
  // query parameter it was loses its '?'; a key=value string left with blanks alone is empty).
  std::string libpq_text;
  std::optional<int> read_timeout;  // seconds, when the string sets it

  int ReadTimeoutSeconds() const { return read_timeout.value_or(kDefaultReadTimeoutSeconds); }
};

// Splits `connection_string` as above. A string that libpq would refuse whatever its read_timeout
// (an unterminated quote, a pair without '=', a bad percent-encoding, a NUL) is returned whole,
// for libpq to refuse. A read_timeout that is not a whole number of seconds from 1 to
// kMaxTimeoutSeconds, or that is given twice, throws std::invalid_argument naming the key, never
// quoting a value.
PostgresConnectionSettings ReadPostgresConnectionSettings(const std::string& connection_string);

// Gives `connection` its read timeout, kept as libpq instance data for as long as the connection
// lives (a PQreset keeps it).
void AttachReadTimeout(PGconn* connection, int seconds);
// The read timeout attached to `connection`; kDefaultReadTimeoutSeconds when none is.
int ReadTimeoutOf(const PGconn* connection);

}  // namespace ombrix_encrypted_index::internal::backing_store
