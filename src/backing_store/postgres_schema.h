// The PostgreSQL tables behind the keystores, and the listing of the indexes kept in a config
// table. A non-config location is one keystore table (key VARCHAR(255), value BYTEA, index_name
// BIGINT store id, primary key (key, index_name)) shared by every store id written to it; a config
// location is one config table (index_name VARCHAR(255) primary key, config BYTEA) of named items.
// Table names must have passed CheckPostgresTableName (postgres_support.h).
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "core/types.h"

namespace ombrix_encrypted_index {
namespace internal::backing_store {

// Create the table when the existence check does not find it (see CreatePostgresTable), or
// verify the columns of the table found (VerifyIndexTableSchema).
void EnsureKeystoreTableExists(PGconn* connection, const std::string& table_name);
void EnsureConfigTableExists(PGconn* connection, const std::string& table_name);

// Create the table; one found created concurrently (SQLSTATE 42P07) is accepted with a WARNING.
// Either way the column types are verified afterwards. Other failures throw std::runtime_error.
void CreatePostgresTable(PGconn* connection, const std::string& table_name);
void CreateConfigTable(PGconn* connection, const std::string& table_name);

// Throws std::runtime_error unless the table that the name reaches has every column of its kind
// (a config table or a keystore table) with its type; other columns are ignored. A table of the
// other kind is named as such: the config location needs a table apart from the other locations.
void VerifyIndexTableSchema(PGconn* connection, const std::string& table_name, bool config_table);

}  // namespace internal::backing_store

// Names of the indexes whose index configuration ("<index name>.ovs") is stored in the config
// table of `config` (its table_name and connection_string), in the server's row order; none when
// that table does not exist yet. Opens and closes a connection of its own.
std::vector<std::string> ListPostgresIndexes(const ombrix::DBConfig& config);

}  // namespace ombrix_encrypted_index
