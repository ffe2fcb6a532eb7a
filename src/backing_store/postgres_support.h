// Small pieces shared by the PostgreSQL keystore and the PostgreSQL index listing: ownership of
// libpq handles, the check that keeps table names from changing statements, and the masking of
// passwords in connection strings before they are shown anywhere.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/timeout_seconds.h"

namespace ombrix_encrypted_index::internal::backing_store {

struct PGresultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
// A statement result, released when it goes out of scope.
using PgResult = std::unique_ptr<PGresult, PGresultDeleter>;

struct PGconnDeleter {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
// A connection, closed when it goes out of scope.
using PgConnection = std::unique_ptr<PGconn, PGconnDeleter>;

// One statement parameter: text (format 0) or binary bytes of exact length (format 1). Never a
// null pointer, so an empty value is a zero-length value and not SQL NULL.
struct PgParam {
  const char* data;
  int length;
  int format;

  static PgParam Text(const std::string& text) { return {text.c_str(), 0, 0}; }
  static PgParam Binary(const std::vector<uint8_t>& bytes) {
    return {bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data()),
            static_cast<int>(bytes.size()), 1};
  }
};

enum class PgResultFormat : int { kText = 0, kBinary = 1 };

// libpq's current error message for the connection (a null connection gives an empty text).
std::string ConnectionError(PGconn* connection);
// Why `result` failed: its own error message, which outlasts the statements run after it (the
// rollback of its transaction clears the connection's), else the connection's.
std::string StatementError(const PGresult* result, PGconn* connection);

// The SQLSTATE of a failed statement's result; empty for a success or a null result.
std::string SqlState(const PGresult* result);
// Whether the server aborted the statement to break a deadlock or a serialization conflict: run
// again (its transaction again, inside one), it may succeed.
bool AbortedForConflict(const PGresult* result);
// Whether the statement failed because its table does not exist (any more).
bool TableMissing(const PGresult* result);

// Paces the runs of a statement or transaction that the server aborted for a conflict
// (AbortedForConflict) with sessions writing the same rows: pauses drawn at random, so that those
// sessions do not meet again at once, and growing from about 10 ms to 1 s, for as long as the
// connection's statement_timeout allows from the construction on (kConflictRetryLimit when the
// connection sets none). The connection must be outside a transaction whenever a pause begins.
// Thread-safety: one object per operation, used by the thread that runs it.
class ConflictRetry {
 public:
  explicit ConflictRetry(PGconn* connection);
  // Sleeps before the next run and returns true; returns false (without sleeping) when that run
  // would begin after the time limit.
  bool PauseBeforeNextRun();

 private:
  PGconn* connection_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // read at the first pause
  std::chrono::milliseconds step_;
};
inline constexpr std::chrono::seconds kConflictRetryLimit{60};

// Raised inside a transaction for a statement that AbortedForConflict: the caller rolls back and
// may run the transaction again.
class ConflictAbort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens a connection as PQconnectdb does, waiting at most kPostgresConnectTimeoutSeconds for the
// server (to accept it and to answer until the connection is ready) unless the connection string
// sets its own libpq connect_timeout. The connection string's read_timeout (postgres_read_timeout.h)
// is taken out before libpq reads it and attached to the connection; the string must have passed
// CheckPostgresConnectionString.
inline constexpr int kPostgresConnectTimeoutSeconds = kDefaultConnectTimeoutSeconds;
PgConnection ConnectPostgres(const std::string& connection_string);
// The connect timeout in force for `connection_string`, in seconds, as text.
std::string ConnectTimeoutOf(const std::string& connection_string);

// Why `connection`, opened with `connection_string`, failed, safe to show, without libpq's closing
// newline (a connect timeout that ran out is named with its seconds): when libpq cannot read
// the connection string, or would misread its password, its explanation may quote part of the
// password, so a fixed text is given instead; otherwise every value that MaskConnectionPassword
// would not show is replaced in libpq's explanation by the text it shows instead.
std::string ConnectFailureReason(const std::string& connection_string, PGconn* connection);
// Whether `connection` failed to open because its connect timeout ran out.
bool ConnectTimedOut(PGconn* connection);

// An item key as a keystore table stores it: its canonical decimal text (digits only, no sign,
// blank or leading zero, at most 2^64 - 1). Any other text is a damaged entry: std::runtime_error
// naming the table and the entry's key (shown only when it is short and plain).
uint64_t ParseStoredKey(const char* text, size_t length, const std::string& table_name);
// The item key of such a text; none for any other text.
std::optional<uint64_t> StoredKeyOf(const char* text, size_t length);

// Refuses (std::invalid_argument), before anything connects, a connection string that libpq would
// read otherwise than it is written: one holding a NUL (libpq reads up to it, so settings after it,
// sslmode among them, would be dropped), one that libpq cannot parse once its read_timeout is taken
// out, one whose password it would misread (PasswordMisread); and one whose read_timeout is not
// a timeout (ReadPostgresConnectionSettings).
void CheckPostgresConnectionString(const std::string& connection_string);

// Table names are written into statements as they are, so only plain SQL identifiers are
// accepted: letters, digits and underscores, not starting with a digit, at most 63 bytes, or
// `schema.table` of two such parts, the first of which is not a reserved word (IsReservedWord)
// nor a temporary schema (pg_temp, pg_temp_<number>, in any case). Anything else throws
// std::invalid_argument.
void CheckPostgresTableName(const std::string& table_name);

// Whether the lower-case `word` is one that PostgreSQL reserves: unquoted, it cannot name a table
// or a schema ("user", "select", ...).
bool IsReservedWord(const std::string& word);

// An accepted table name as the server stores it: unquoted identifiers are folded to lower case.
struct FoldedTableName {
  std::optional<std::string> schema;
  std::string table;
};
FoldedTableName FoldTableName(const std::string& table_name);

// The connection string with its password replaced by "********", in key=value form (both the
// key=value and the URI form are read), its read_timeout last when it sets one. A value that does not read as what its field holds (see
// shown_value.h: a port that is not a number, a user name with blanks or '=', options) is shown as
// '(not shown: malformed)'. A text that libpq cannot parse, or whose password it would misread
// (see PasswordMisread), is not shown at all.
std::string MaskConnectionPassword(const std::string& connection_string);

// Whether libpq would take part of a URI's password for another field: it ends the user
// information at the first '@' and the host at the first '/', so an unescaped '@' in the password
// moves its tail into the host, and an unescaped '/' moves it into the database name. Such a
// string is neither shown nor used to connect (the user information and host never hold '@', and
// a database name with '@' is taken for one of these).
bool PasswordMisread(const std::string& connection_string);

}  // namespace ombrix_encrypted_index::internal::backing_store
