// The versioned map of PostgresKeystore: compare-and-set under a transaction-scoped advisory
// lock keyed by the store id, and the matching read (with other rows of the store beside it, in one
// statement). The version row holds the version as 8 little-endian bytes.
#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/failure.h"
#include "backing_store/postgres_keystore.h"
#include "backing_store/postgres_statement.h"
#include "backing_store/postgres_support.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

// The version test and both writes in one statement: $1 map key, $2 map bytes, $3 store id,
// $4 version key, $5 expected version, $6 new version (both 8 bytes little-endian).
std::string AtomicMapUpdateStatement(const std::string& t) {
  // One statement so that the test and both writes see the same rows. version_check yields one
  // row: with no version row for the store it matches only when $5 is eight zero bytes (version
  // 0), otherwise only when the stored version equals $5. The map is upserted only on a match, and
  // the version only when the map upsert returned a row. For expected 0 with no rows stored, the
  // map and version 1 are written and both columns read true; for expected 2 over a stored 3,
  // nothing is written and both read false.
  return "WITH version_check AS (  SELECT     CASE       WHEN NOT EXISTS (SELECT 1 FROM " + t +
         " WHERE key = $4 AND index_name = $3)       THEN ($5 = '\\x0000000000000000'::bytea)  "
         "     ELSE EXISTS (        SELECT 1 FROM " +
         t +
         "         WHERE key = $4 AND index_name = $3 AND value = $5      )     END as "
         "version_matches), map_upsert AS (  INSERT INTO " +
         t +
         " (key, value, index_name)   SELECT $1, $2, $3   FROM version_check   WHERE "
         "version_matches = true   ON CONFLICT (key, index_name) DO UPDATE SET     value = "
         "EXCLUDED.value,     index_name = EXCLUDED.index_name   WHERE EXISTS (SELECT 1 FROM "
         "version_check WHERE version_matches = true)   RETURNING 1), version_upsert AS (  INSERT "
         "INTO " +
         t +
         " (key, value, index_name)   SELECT $4, $6, $3   FROM version_check   WHERE "
         "version_matches = true AND EXISTS (SELECT 1 FROM map_upsert)   ON CONFLICT (key, "
         "index_name) DO UPDATE SET     value = EXCLUDED.value,     index_name = "
         "EXCLUDED.index_name   WHERE EXISTS (SELECT 1 FROM version_check WHERE version_matches = "
         "true)   RETURNING 1) SELECT   EXISTS (SELECT 1 FROM version_upsert) as success,   "
         "(SELECT version_matches FROM version_check) as version_ok;";
}

// Runs a transaction-control statement; a status other than `expected` throws `prefix` + error.
void RunControl(PGconn* connection, const char* sql, ExecStatusType expected,
                const std::string& failure_prefix) {
  // On a mismatch the message comes from the connection's last error, not from the result.
  PgResult result = Exec(connection, sql);
  if (PQresultStatus(result.get()) != expected) {
    throw std::runtime_error(failure_prefix + ConnectionError(connection));
  }
}

// Column `column` of the first row, in text format, where PostgreSQL writes booleans as 't' or
// 'f'. The caller must have checked that a row exists.
bool IsTrue(const PGresult* result, int column) { return PQgetvalue(result, 0, column)[0] == 't'; }

}  // namespace

// Returns true only when the map and version expected_version + 1 were committed together. A
// version mismatch and most failures return false, with nothing written.
bool PostgresKeystore::PushMap(const uint64_t& map_key, const Bytes& map,
                               const uint64_t& version_key, const uint64_t& expected_version) {
  Log().info("Postgres push_map expected_version: " + std::to_string(expected_version));
  const uint64_t new_version = expected_version + 1;
  // A failed BEGIN shows in the statements that follow.
  RunFirst([&] { return Exec(conn_.get(), "BEGIN"); });
  // Any exception from here on rolls the transaction back, which also releases the advisory lock.
  try {
    {
      // SET TRANSACTION must come before any other statement of the transaction, so it directly
      // follows BEGIN.
      PgResult isolation = Exec(conn_.get(), "SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
      if (PQresultStatus(isolation.get()) != PGRES_COMMAND_OK) {
        LogErrorAndThrow("Failed to set isolation level: " + ConnectionError(conn_.get()));
      }
    }
    // SET LOCAL lasts only until this transaction ends, so waits for the advisory lock and the
    // guard row are cut off after 3000 ms.
    RunControl(conn_.get(), "SET LOCAL statement_timeout = '3000'", PGRES_COMMAND_OK,
               "Failed to set timeout: ");
    // Passed as bigint; the store id has bit 63 cleared, so its decimal text fits the signed type.
    const std::string store_id = std::to_string(hashed_index_name_);
    {
      // Per store: updates of other indexes (and locks taken by other applications on small
      // keys) never wait for this one.
      PgResult lock = ExecParams(conn_.get(), "SELECT pg_advisory_xact_lock($1::bigint)",
                                 {PgParam::Text(store_id)}, PgResultFormat::kText);
      // The lock is held until COMMIT or ROLLBACK, so two PushMap calls on one store run their
      // check and writes one after the other.
      if (PQresultStatus(lock.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error("Failed to acquire lock: " + ConnectionError(conn_.get()));
      }
    }
    // Taken after the advisory lock, inside the same transaction, so a guard's removal waits for
    // this update or makes it fail.
    LockWriteGuard();

    const std::string map_key_text = std::to_string(map_key);
    const std::string version_key_text = std::to_string(version_key);
    // For example, expected 3 is compared as its 8 little-endian bytes, and 4 is written on
    // success.
    const Bytes expected_bytes = EncodeVersion(expected_version);
    const Bytes new_bytes = EncodeVersion(new_version);
    bool success = false;
    bool version_ok = false;
    {
      PgResult update = ExecParams(conn_.get(), AtomicMapUpdateStatement(table_name_),
                                   {PgParam::Text(map_key_text), PgParam::Binary(map),
                                    PgParam::Text(store_id), PgParam::Text(version_key_text),
                                    PgParam::Binary(expected_bytes), PgParam::Binary(new_bytes)},
                                   PgResultFormat::kText);
      // Checked before the generic status test, so a dropped table throws IndexGoneError rather
      // than runtime_error.
      ThrowIfTableGone(update.get());
      if (PQresultStatus(update.get()) != PGRES_TUPLES_OK || PQntuples(update.get()) == 0) {
        throw std::runtime_error("Failed to execute atomic update: " +
                                 ConnectionError(conn_.get()));
      }
      // Column 0 tells whether the version row was written, column 1 whether the check matched.
      success = IsTrue(update.get(), 0);
      version_ok = IsTrue(update.get(), 1);
    }
    if (!version_ok) {
      Log().warning("Version mismatch detected: expected " + std::to_string(expected_version));
    }
    // Committed even on a mismatch, where nothing was written; this ends the transaction and
    // releases the lock.
    RunControl(conn_.get(), "COMMIT", PGRES_COMMAND_OK, "Commit failed: ");
    if (!success) {
      Log().warning("Version check failed, no update performed. Expected: " +
                    std::to_string(expected_version));
      return false;
    }
    Log().info("Map and version successfully updated to version " + std::to_string(new_version));
    return true;
  } catch (const std::exception& e) {
    // Its result is ignored: the connection only has to leave the failed transaction.
    Exec(conn_.get(), "ROLLBACK");
    // Neither comes right by trying again: a gone index stays gone, and a server that did not
    // answer would be waited for once more.
    if (dynamic_cast<const IndexGoneError*>(&e) != nullptr || dynamic_cast<const BackendTimeoutError*>(&e) != nullptr) {
      throw;
    }
    // Every other failure is reported like a version mismatch, as false.
    Log().error(std::string("Failed to update map: ") + e.what());
    return false;
  }
}

std::pair<Bytes, uint64_t> PostgresKeystore::GetMap(const uint64_t& map_key,
                                                    const uint64_t& version_key) {
  // Nothing held and no extra keys, so only the map and version rows are read, with the map's
  // value always sent in full.
  MapRead read = ReadMap(map_key, version_key, HeldMap(), {});
  return {std::move(read.map), read.version};
}

Keystore::MapRead PostgresKeystore::GetMapUnlessHeld(const uint64_t& map_key, const uint64_t& version_key,
                                                     const HeldMap& held, const std::vector<uint64_t>& keys) {
  return ReadMap(map_key, version_key, held, keys);
}

Keystore::MapRead PostgresKeystore::ReadMap(const uint64_t& map_key, const uint64_t& version_key,
                                            const HeldMap& held, const std::vector<uint64_t>& keys) {
  Log().info("Getting map from Postgres");
  CheckValueStamps(held, keys.size());
  const std::string map_key_text = std::to_string(map_key);
  const std::string version_key_text = std::to_string(version_key);
  const std::string store_id = std::to_string(hashed_index_name_);
  const Bytes held_version = EncodeVersion(held.version);
  // Parameters $1 to $5, in the order the statement below numbers them; held rows follow from $6.
  std::vector<PgParam> parameters = {PgParam::Text(map_key_text), PgParam::Text(version_key_text),
                                     PgParam::Text(store_id), PgParam::Binary(held.stamp),
                                     PgParam::Binary(held_version)};
  // The keys of the values held, each beside its stamp: ($6, $7), ($8, $9), ...
  std::vector<std::string> held_key_texts;
  held_key_texts.reserve(keys.size());  // no text moves while libpq holds pointers to it
  std::string held_rows;
  // Only values with a non-empty stamp are listed. With stamps for keys[0] and keys[2],
  // parameters.size() starts at 5, giving "($6::varchar, $7::bytea), ($8::varchar, $9::bytea)".
  for (size_t i = 0; i < held.value_stamps.size(); ++i) {
    if (held.value_stamps[i].empty()) continue;
    held_key_texts.push_back(std::to_string(keys[i]));
    const std::string first = std::to_string(parameters.size() + 1);
    const std::string second = std::to_string(parameters.size() + 2);
    held_rows += (held_rows.empty() ? "($" : ", ($") + first + "::varchar, $" + second + "::bytea)";
    parameters.push_back(PgParam::Text(held_key_texts.back()));
    parameters.push_back(PgParam::Binary(held.value_stamps[i]));
  }
  // The map key, the version key and the caller's keys go in one IN list, so all of them are read
  // under one snapshot.
  std::vector<uint64_t> read_keys = {map_key, version_key};
  read_keys.insert(read_keys.end(), keys.begin(), keys.end());
  // The map row is sent without its value when the stored version and the map's leading bytes are
  // the ones held; so is any other row whose value begins with the stamp held of it.
  const std::string held_value =
      held_rows.empty() ? std::string()
                        : " OR EXISTS (SELECT 1 FROM (VALUES " + held_rows +
                              ") AS held_values (key, stamp) WHERE held_values.key = entry.key AND "
                              "substring(entry.value from 1 for length(held_values.stamp)) = held_values.stamp)";
  // The inner query flags a row as held, and the outer one then drops its value. The map row is
  // held when a non-empty stamp $4 matches the map's leading bytes and the stored version equals
  // $5; any other row is held when it begins with its own stamp. Rows of other stores are excluded
  // by index_name = $3, and absent keys yield no row.
  const std::string sql =
      "SELECT key, CASE WHEN held THEN NULL ELSE value END, held FROM (SELECT entry.key, entry.value, (entry.key = "
      "$1 AND length($4::bytea) > 0 AND substring(entry.value from 1 for length($4::bytea)) = $4::bytea AND EXISTS "
      "(SELECT 1 FROM " + table_name_ + " WHERE key = $2 AND index_name = $3 AND value = $5::bytea))" + held_value +
      " AS held FROM " + table_name_ + " AS entry WHERE entry.index_name = $3 AND entry.key IN " +
      QuotedKeyList(read_keys) + ") entries";
  // Binary results: the key arrives as the bytes ParseStoredKey takes, and the flag as a single
  // byte.
  PgResult result = RunFirst([&] { return ExecParams(conn_.get(), sql, parameters, PgResultFormat::kBinary); });
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogErrorAndThrow("Failed to get map: " + ConnectionError(conn_.get()));
  }
  MapRead read;
  read.values.resize(keys.size());
  read.held_values.resize(keys.size());
  const PGresult* rows = result.get();
  // Rows come in no set order, so each is placed by its key rather than by its position.
  for (int row = 0; row < PQntuples(rows); ++row) {
    const uint64_t key =
        ParseStoredKey(PQgetvalue(rows, row, 0), static_cast<size_t>(PQgetlength(rows, row, 0)), table_name_);
    const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(rows, row, 1));
    const Bytes value = PQgetisnull(rows, row, 1) ? Bytes() : Bytes(data, data + PQgetlength(rows, row, 1));
    // A binary boolean is one byte, nonzero for true.
    const bool held_row = PQgetvalue(rows, row, 2)[0] != 0;
    if (key == map_key) {
      read.unchanged = held_row;
      read.map = value;
    } else if (key == version_key) {
      // A version row of any length but 8 reads as kUnreadableMapVersion; with no version row,
      // read.version keeps its initial value.
      read.version = value.size() == 8 ? DecodeVersion(value) : kUnreadableMapVersion;
      Log().info("Retrieved version: " + std::to_string(read.version));
    } else {
      // Every position holding this key gets the value, so a key repeated in `keys` is filled at
      // each of its places.
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != key) continue;
        read.values[i] = value;
        read.held_values[i] = held_row;
      }
    }
  }
  Log().info("Map and version successfully retrieved from Postgres");
  return read;
}

}  // namespace ombrix_encrypted_index::internal::backing_store
