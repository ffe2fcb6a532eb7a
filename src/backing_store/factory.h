// CreateKeystore: the one place where a backend location becomes a keystore. The encrypted index
// core calls it once per store role when it opens an index. Stateless; concurrent calls are
// independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backing_store/keystore.h"
#include "core/types.h"

namespace ombrix_encrypted_index::internal::backing_store {

// Builds the keystore that `location.location` names (Redis, Memory or Postgres). A failing
// keystore constructor, and location None, are logged at CRITICAL ("Failed to create backing
// store: <what>") and thrown as std::runtime_error(<what>) (BackendTimeoutError for a server that
// did not answer in time); any other location value is
// std::invalid_argument "Invalid location for backing store".
std::unique_ptr<Keystore> CreateKeystore(ombrix::DBConfig& location, const std::string& index_name,
                                         const uint64_t& hashed_index_name,
                                         const BackingStoreType& role);

// Refuses, before anything connects, a Redis or PostgreSQL location that no keystore could open:
// a table name or connection string it needs left out, a table name its backend refuses, a setting
// holding a NUL, a Redis connection string that does not read or names no host, a negative or
// malformed db or a port out of range, a PostgreSQL connection string that libpq would misread
// (CheckPostgresConnectionString). Throws std::invalid_argument with the text the keystore
// constructor would give. Other locations pass.
void CheckLocationSettings(const ombrix::DBConfig& location);

}  // namespace ombrix_encrypted_index::internal::backing_store
