// Listing the indexes whose configuration is stored in a Redis location: the index names behind
// the "<index name>.ovs" fields of the location's config hash. Each call opens and closes its own
// connection, so calls may run in parallel.
#pragma once

#include <string>
#include <vector>

#include "core/types.h"

namespace ombrix_encrypted_index {

// Index names in the order the server returns the hash's fields; empty when the hash is absent.
// The connection string is read as for the keystore, but TLS checks the server only unless
// "ssl_verify" reads as false (ListingVerifiesServer). Throws std::invalid_argument for a location
// without table name or connection string, a table name CheckRedisTableName refuses, a connection
// string ParseConnectionParams refuses, a connection string missing
// "host", "port" or "db", and a port or db that is not one (ParsePort, ParseDatabase; the
// messages name the field, never its value); std::runtime_error for connection, TLS, SELECT and
// HKEYS failures.
std::vector<std::string> ListRedisIndexes(const ombrix::DBConfig& location);

}  // namespace ombrix_encrypted_index
