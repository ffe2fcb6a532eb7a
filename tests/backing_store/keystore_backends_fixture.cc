/*
 * Lists the backends the keystore contract suite runs on, and turns one entry plus a store role
 * into the DBConfig a keystore is opened with. KeystoreBackends builds its table once, as a
 * function-local static, so every caller gets the same vector. BackendLocation picks the table
 * name by role.
 */
#include "backing_store/keystore_backends_fixture.h"

#include <vector>

namespace ombrix_test {

// Prints only the name, so gtest messages and parameter traces identify the backend.
std::ostream& operator<<(std::ostream& out, const KeystoreBackend& backend) {
  return out << backend.name;
}

const std::vector<KeystoreBackend>& KeystoreBackends() {
  // The Memory entry leaves server_variable and both table names empty, which BackendLocation
  // relies on.
  static const std::vector<KeystoreBackend> backends = {
      {.name = "Memory",
       .location = ombrix::Location::MEMORY,
       .keeps_config_items = false,
       .shared = false},
      {.name = "Postgres",
       .location = ombrix::Location::POSTGRES,
       .server_variable = "OMBRIX_TEST_POSTGRES",
       .store_table = "ombrix_contract_store",
       .config_table = "ombrix_contract_config"},
      {.name = "Redis",
       .location = ombrix::Location::REDIS,
       .server_variable = "OMBRIX_TEST_REDIS",
       .store_table = "ombrix_contract_store",
       .config_table = "ombrix_contract_config",
       .counts_map_entries = false},
      {.name = "RedisTls",
       .location = ombrix::Location::REDIS,
       .server_variable = "OMBRIX_TEST_REDIS_TLS",
       .store_table = "ombrix_contract_store",
       .config_table = "ombrix_contract_config",
       .counts_map_entries = false},
  };
  return backends;
}

ombrix::DBConfig BackendLocation(const KeystoreBackend& backend,
                                 ombrix_encrypted_index::BackingStoreType role,
                                 const std::optional<std::string>& connection_string) {
  // A backend without a server gets a bare location, and its table names and connection string are
  // ignored.
  if (backend.server_variable.empty()) return ombrix::DBConfig(backend.location);
  // Only CONFIG selects config_table; every other role (INDEX, DATA, ITEMS) gets store_table.
  const bool config = role == ombrix_encrypted_index::BackingStoreType::CONFIG;
  return ombrix::DBConfig(backend.location, config ? backend.config_table : backend.store_table,
                          connection_string);
}

}  // namespace ombrix_test
