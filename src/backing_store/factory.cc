/*
 * Turns a DBConfig's backend location into a keystore and checks a location's settings before
 * anything connects. CreateKeystore first rejects location values outside the four enumerators. It
 * then lets BuildKeystore construct the keystore, so that a constructor's failure and location
 * None pass through one catch that logs them and rethrows them through ThrowReworded.
 */
#include "backing_store/factory.h"

#include <stdexcept>

#include "backing_store/failure.h"
#include "backing_store/memory_keystore.h"
#include "backing_store/postgres_keystore.h"
#include "backing_store/postgres_support.h"
#include "backing_store/redis_connection.h"
#include "backing_store/redis_keystore.h"
#include "backing_store/redis_layout.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

constexpr const char* kInvalidLocation = "Invalid location for backing store";

// Location None leaves the switch and reaches the throw. Since only CreateKeystore's try calls
// this, that std::invalid_argument is caught there and leaves as std::runtime_error.
std::unique_ptr<Keystore> BuildKeystore(ombrix::DBConfig& location, const std::string& index_name,
                                        const uint64_t& hashed_index_name,
                                        const BackingStoreType& role) {
  switch (location.location) {
    case ombrix::Location::REDIS:
      return std::make_unique<RedisKeystore>(location, index_name, hashed_index_name, role);
    case ombrix::Location::MEMORY:
      return std::make_unique<MemoryKeystore>(location, index_name, hashed_index_name, role);
    case ombrix::Location::POSTGRES:
      return std::make_unique<PostgresKeystore>(location, index_name, hashed_index_name, role);
    case ombrix::Location::NONE:
      break;
  }
  throw std::invalid_argument(kInvalidLocation);
}

}  // namespace

std::unique_ptr<Keystore> CreateKeystore(ombrix::DBConfig& location, const std::string& index_name,
                                         const uint64_t& hashed_index_name,
                                         const BackingStoreType& role) {
  // Only a value outside the four enumerators reaches default, such as a Location cast from an
  // integer no enumerator holds. It throws here, outside the try below, so it stays
  // std::invalid_argument.
  switch (location.location) {
    case ombrix::Location::REDIS:
    case ombrix::Location::MEMORY:
    case ombrix::Location::POSTGRES:
    case ombrix::Location::NONE:
      break;
    default:
      Log().critical(kInvalidLocation);
      throw std::invalid_argument(kInvalidLocation);
  }
  try {
    return BuildKeystore(location, index_name, hashed_index_name, role);
  } catch (const std::exception& e) {
    Log().critical(std::string("Failed to create backing store: ") + e.what());
    // ThrowReworded never returns, so no return follows the catch. A std::invalid_argument from
    // BuildKeystore comes out as std::runtime_error.
    ThrowReworded(e, e.what());
  }
}

void CheckLocationSettings(const ombrix::DBConfig& location) {
  try {
    switch (location.location) {
      case ombrix::Location::REDIS:
        // Redis checks the table name before the connection string and PostgreSQL the reverse, so
        // a location wrong in both reports the first check's failure.
        CheckRedisTableName(RequiredSetting(location.table_name, kTableNameNotSet));
        ValidateConnectionParams(ParseConnectionParams(RequiredSetting(location.connection_string, kRedisConnectionStringNotSet)));
        break;
      case ombrix::Location::POSTGRES:
        CheckPostgresConnectionString(RequiredSetting(location.connection_string, kConnectionStringNotSet));
        CheckPostgresTableName(RequiredSetting(location.table_name, kTableNameNotSet));
        break;
      default:
        break;
    }
  } catch (const std::invalid_argument&) {
    // A std::invalid_argument leaves unchanged; only other failures are rebuilt below, keeping
    // their what() text.
    throw;
  } catch (const std::exception& e) {  // a missing setting, a "db" that is no number
    throw std::invalid_argument(e.what());
  }
}

}  // namespace ombrix_encrypted_index::internal::backing_store
