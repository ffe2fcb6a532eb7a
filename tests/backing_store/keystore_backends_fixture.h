// The backends that the keystore contract suite runs on. Each entry says how to reach a location
// of that backend and where its behaviour legitimately differs. Adding a backend is one entry in
// KeystoreBackends() (keystore_backends_fixture.cc).
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "backing_store/keystore.h"
#include "core/types.h"

namespace ombrix_test {

struct KeystoreBackend {
  std::string name;  // test-name suffix
  ombrix::Location location;
  // Environment variable holding the connection string; empty for a backend without a server.
  std::string server_variable;
  // Table (PostgreSQL) or hash (Redis) names of the locations used by the suite.
  std::string store_table;
  std::string config_table;
  // Whether configuration items are kept (the memory keystore ignores them).
  bool keeps_config_items = true;
  // Whether GetTotalSize counts the map and version entries written by PushMap.
  bool counts_map_entries = true;
  // Whether two keystores opened on the same location share their entries.
  bool shared = true;
};

std::ostream& operator<<(std::ostream& out, const KeystoreBackend& backend);

const std::vector<KeystoreBackend>& KeystoreBackends();

// The location of `backend` for `role` (the config table for CONFIG), with `connection_string`
// (unused by the memory backend).
ombrix::DBConfig BackendLocation(const KeystoreBackend& backend,
                                 ombrix_encrypted_index::BackingStoreType role,
                                 const std::optional<std::string>& connection_string);

}  // namespace ombrix_test
