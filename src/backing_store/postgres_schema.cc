/*
 * Makes sure the keystore and config tables exist with the columns the keystores expect, and lists
 * the indexes stored in a config table. Each Ensure function first asks information_schema whether
 * the table is there. It then either verifies the found table's columns or creates the table and
 * verifies it afterwards. Verification reads pg_attribute through to_regclass and compares the
 * columns against two fixed column maps, so a table of the other kind gets its own error.
 * ListPostgresIndexes checks its settings, opens a connection of its own and strips the ".ovs"
 * suffix from each stored index_name.
 */
#include "backing_store/postgres_schema.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "backing_store/failure.h"
#include "backing_store/keystore.h"
#include "backing_store/postgres_statement.h"
#include "backing_store/postgres_support.h"

namespace ombrix_encrypted_index {
namespace internal::backing_store {
namespace {

// SQLSTATEs of a CREATE TABLE that lost to another session creating the same table: 42P07 when
// the table was already there; when both ran at the same moment, the loser collides instead on the
// table's row type (42710) or on the catalog's unique index (23505) once the winner has committed.
bool CreatedConcurrently(const char* state) {
  // A null SQLSTATE (an error that carries no code) counts as a real failure, not a lost race.
  if (state == nullptr) return false;
  const std::string code = state;
  return code == "42P07" || code == "42710" || code == "23505";
}

// Runs an information_schema query whose WHERE clause names the table (and, for schema.table, its
// schema) as parameters; `select_and_where` ends just before the table-name comparison.
PgResult QueryInformationSchema(PGconn* connection, const std::string& select_and_where,
                                const std::string& closing, const std::string& table_name) {
  // FoldTableName lower-cases each unquoted part as the server stored it. For example, "App.Keys"
  // is compared as table_name = 'keys' AND table_schema = 'app'. Without a schema part, a table of
  // that name in any schema matches.
  const FoldedTableName folded = FoldTableName(table_name);
  std::string sql = select_and_where + "table_name = $1";
  std::vector<const char*> params = {folded.table.c_str()};
  if (folded.schema) {
    sql += " AND table_schema = $2";
    params.push_back(folded.schema->c_str());
  }
  sql += closing;
  // Lengths and formats are null, so every parameter is sent as NUL-terminated text.
  return ExecParamArrays(connection, sql, static_cast<int>(params.size()), params.data(), nullptr, nullptr,
                         PgResultFormat::kText);
}

// Column name -> type name (format_type, without modifiers).
using TableColumns = std::map<std::string, std::string>;

// Types are spelled as format_type reports them with a NULL modifier, so VARCHAR(255) reads as
// "character varying" with its length dropped.
const TableColumns kKeystoreColumns = {
    {"key", "character varying"}, {"value", "bytea"}, {"index_name", "bigint"}};
const TableColumns kConfigColumns = {{"index_name", "character varying"}, {"config", "bytea"}};

// Whether `columns` has every column of `expected`, each of its type.
bool HasColumns(const TableColumns& columns, const TableColumns& expected) {
  // Columns beyond those in `expected` are ignored; only a missing column or a differing type
  // fails.
  return std::all_of(expected.begin(), expected.end(), [&](const auto& column) {
    const auto found = columns.find(column.first);
    return found != columns.end() && found->second == column.second;
  });
}

bool TableExists(PGconn* connection, const std::string& table_name) {
  PgResult result = QueryInformationSchema(
      connection, "SELECT EXISTS (SELECT FROM information_schema.tables WHERE ", ");", table_name);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    const std::string server_message = ConnectionError(connection);
    Log().error("Failed to check if table exists: " + server_message);
    throw std::runtime_error(server_message);
  }
  // SELECT EXISTS yields one boolean row, which is "t" or "f" in text format.
  return PQntuples(result.get()) > 0 && PQgetvalue(result.get(), 0, 0)[0] == 't';
}

void CreateTable(PGconn* connection, const std::string& table_name, const std::string& columns,
                 bool config_table) {
  CheckPostgresTableName(table_name);
  const std::string sql = "CREATE TABLE " + table_name + " (" + columns + ");";
  PgResult result = Exec(connection, sql);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    // Losing the creation race to another session is only warned about. The column check below
    // still runs, so the winner's table must match too.
    if (!CreatedConcurrently(PQresultErrorField(result.get(), PG_DIAG_SQLSTATE))) {
      LogErrorAndThrow("Failed to create postgres table: " + ConnectionError(connection));
    }
    const std::string message = "Table " + table_name + " already exists.";
    Log().warning(message);
  }
  // Verification also runs after a successful create, through the same to_regclass lookup the
  // statements' unquoted name will use.
  VerifyIndexTableSchema(connection, table_name, config_table);
}

}  // namespace

void EnsureKeystoreTableExists(PGconn* connection, const std::string& table_name) {
  // The existence check and the create are separate statements. A table created in between is
  // handled by CreateTable's concurrent-creation path.
  if (TableExists(connection, table_name)) {
    VerifyIndexTableSchema(connection, table_name, false);
  } else {
    CreatePostgresTable(connection, table_name);
  }
}

void EnsureConfigTableExists(PGconn* connection, const std::string& table_name) {
  if (TableExists(connection, table_name)) {
    VerifyIndexTableSchema(connection, table_name, true);
  } else {
    CreateConfigTable(connection, table_name);
  }
}

void CreatePostgresTable(PGconn* connection, const std::string& table_name) {
  CreateTable(connection, table_name,
              "key VARCHAR(255), value BYTEA NOT NULL, index_name BIGINT NOT NULL, "
              "PRIMARY KEY (key, index_name)",
              false);
}

void CreateConfigTable(PGconn* connection, const std::string& table_name) {
  CreateTable(connection, table_name, "index_name VARCHAR(255) PRIMARY KEY, config BYTEA NOT NULL",
              true);
}

// to_regclass gives NULL for a name it cannot resolve, so no rows come back and the generic
// mismatch error below is thrown.
void VerifyIndexTableSchema(PGconn* connection, const std::string& table_name, bool config_table) {
  // The columns of the table that the unquoted name reaches, as the statements will.
  PgResult result = ExecParams(connection,
                               "SELECT attname, format_type(atttypid, NULL) FROM pg_attribute "
                               "WHERE attrelid = to_regclass($1) AND attnum > 0 AND NOT attisdropped;",
                               {PgParam::Text(table_name)}, PgResultFormat::kText);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogErrorAndThrow("Failed to verify schema for table " + table_name + ": " +
                     ConnectionError(connection));
  }
  TableColumns columns;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    columns.emplace(PQgetvalue(result.get(), row, 0), PQgetvalue(result.get(), row, 1));
  }
  const TableColumns& expected = config_table ? kConfigColumns : kKeystoreColumns;
  // This tells a table of the wrong kind apart from a malformed one. For example, a config
  // location pointed at a keystore table lacks "config" and has index_name as bigint, so it fails
  // kConfigColumns but matches kKeystoreColumns.
  const TableColumns& other_role = config_table ? kKeystoreColumns : kConfigColumns;
  if (HasColumns(columns, expected)) return;
  if (HasColumns(columns, other_role)) {
    LogErrorAndThrow(
        "Table " + table_name + " holds " +
        (config_table ? "the entries of an index, data or items location, not the configuration "
                        "items of a config location"
                      : "the configuration items of a config location, not the entries of an "
                        "index, data or items location") +
        ": the config location needs a PostgreSQL table of its own (a table_name that no other "
        "location uses)");
  }
  LogErrorAndThrow("Table " + table_name + " exists but does not match the expected schema.");
}

}  // namespace internal::backing_store

std::vector<std::string> ListPostgresIndexes(const ombrix::DBConfig& config) {
  using namespace internal::backing_store;
  // Both settings and their syntax are checked before any connection is attempted.
  if (!config.table_name)
    LogErrorAndThrow<std::invalid_argument>(kTableNameNotSet);
  if (!config.connection_string) {
    LogErrorAndThrow<std::invalid_argument>(
        "Database connection string is missing in the configuration.");
  }
  CheckPostgresTableName(*config.table_name);
  CheckPostgresConnectionString(*config.connection_string);

  PgConnection connection = ConnectPostgres(*config.connection_string);
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    const std::string message =
        "Failed to connect to PostgreSQL: " + ConnectFailureReason(*config.connection_string, connection.get());
    // A connect timeout throws BackendTimeoutError rather than the generic error, so callers can
    // tell the two apart.
    if (ConnectTimedOut(connection.get())) LogErrorAndThrow<BackendTimeoutError>(message);
    LogErrorAndThrow(message);
  }
  // Quoted per part, as the unquoted creation statement folded them.
  const FoldedTableName folded = FoldTableName(*config.table_name);
  const std::string relation =
      (folded.schema ? "\"" + *folded.schema + "\"." : std::string()) + "\"" + folded.table + "\"";
  const std::string sql = "SELECT index_name FROM " + relation + ";";
  PgResult result = Exec(connection.get(), sql);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    // A location where no index was ever created has no config table yet: it holds no index.
    if (TableMissing(result.get())) return {};
    LogErrorAndThrow("Failed to execute query: " + ConnectionError(connection.get()));
  }
  const std::string suffix = ".ovs";
  std::vector<std::string> names;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    const std::string item = PQgetvalue(result.get(), row, 0);
    // At least one character must precede the suffix, so "main.ovs" yields "main", while ".ovs"
    // alone and names without the suffix are skipped.
    if (item.size() > suffix.size() && item.ends_with(suffix)) {
      names.push_back(item.substr(0, item.size() - suffix.size()));
    }
  }
  return names;
}

}  // namespace ombrix_encrypted_index
