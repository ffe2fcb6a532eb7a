// Construction, single-key operations, key listing and counting, configuration items and index
// deletion of PostgresKeystore. Map updates: postgres_map.cc; batches: postgres_batch.cc.
#include "backing_store/postgres_keystore.h"

#include <optional>
#include <stdexcept>

#include "backing_store/failure.h"
#include "backing_store/postgres_schema.h"
#include "backing_store/postgres_statement.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

// Name under which PrepareBatchInsert registers the upsert on the connection. PushItem runs it by
// this name, so it has to be prepared again on every new session, as Reconnect does.
constexpr const char* kBatchInsertStatement = "batch_insert_stmt";
// Length of either config item suffix: a dot and three letters. LoadConfigItem cuts this many
// characters from an item name to get the index name back.
constexpr size_t kConfigSuffixLength = 4;  // ".oei" / ".ovs"

// Builds the upsert for one table. A row with the same key and index_name pair has its value
// replaced; otherwise a row is inserted. The parameters are $1 key, $2 value and $3 store id,
// matching the arrays built in PushItem.
std::string UpsertStatement(const std::string& table_name) {
  return "INSERT INTO " + table_name +
         " (key, value, index_name) VALUES ($1, $2, $3) ON CONFLICT (key, index_name) DO UPDATE "
         "SET value = EXCLUDED.value, index_name = EXCLUDED.index_name;";
}

// Copies the first column of the first row into Bytes; callers check first that a row exists.
// GetItem and LoadConfigItem ask for binary results, so a bytea arrives as raw bytes and
// PQgetlength gives its exact size (a 5-byte value yields 5) with no text decoding.
Bytes FirstValue(const PGresult* result) {
  const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(result, 0, 0));
  return Bytes(data, data + PQgetlength(result, 0, 0));
}

}  // namespace

// Checks the configuration, connects, records the identity that every query uses, then readies the
// table for the store's role. If the connection fails, the handle is released and the error is
// thrown: BackendTimeoutError when the attempt timed out, runtime_error otherwise.
PostgresKeystore::PostgresKeystore(ombrix::DBConfig config, std::string index_name,
                                   const uint64_t& hashed_index_name, BackingStoreType role)
    : value_size_(8) {
  const std::string& connection_string =
      RequiredSetting(config.connection_string, kConnectionStringNotSet);
  table_name_ = RequiredSetting(config.table_name, kTableNameNotSet);
  // The table name is pasted into the text of every statement below rather than bound as a
  // parameter, so it is checked here, once.
  CheckPostgresTableName(table_name_);
  // libpq reads only what the check saw: a misread password would go to whichever host libpq took
  // from it, a NUL would drop the settings after it.
  CheckPostgresConnectionString(connection_string);
  conn_.reset(ConnectPostgres(connection_string).release());
  connection_string_ = connection_string;
  index_name_ = std::move(index_name);
  store_type_ = role;
  // The store id combines the hashed index name with the role. Every key query of this store
  // filters on it.
  hashed_index_name_ = PostgresStoreId(hashed_index_name, role);

  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    const std::string message =
        "Postgres connection error: " + ConnectFailureReason(connection_string, conn_.get());
    // Read before conn_.reset, because the reset discards the connection whose state tells whether
    // the attempt timed out.
    const bool timed_out = ConnectTimedOut(conn_.get());
    conn_.reset();
    Log().critical(message);
    if (timed_out) throw BackendTimeoutError(message);
    throw std::runtime_error(message);
  }
  // A config store keeps named items in a table of another shape and never uses the prepared
  // upsert, so it returns before preparing it.
  if (store_type_ == BackingStoreType::CONFIG) {
    EnsureConfigTableExists(conn_.get(), table_name_);
    return;
  }
  EnsureKeystoreTableExists(conn_.get(), table_name_);
  PrepareBatchInsert();
}

// Registers the three-parameter upsert under kBatchInsertStatement. A missing table is reported as
// IndexGoneError before the generic failure check runs.
void PostgresKeystore::PrepareBatchInsert() {
  PgResult prepared = Prepare(conn_.get(), kBatchInsertStatement, UpsertStatement(table_name_), 3);
  ThrowIfTableGone(prepared.get());
  if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
    LogErrorAndThrow("Failed to prepare batch insert statement: " + ConnectionError(conn_.get()));
  }
}

// Runs a statement outside any explicit transaction. A lost connection gets one reconnect and one
// rerun. A statement aborted by a conflict is then rerun for as long as ConflictRetry allows
// another pause. The last result is returned even if it is still aborted, and the caller's status
// check reports it. Only a dropped table becomes an exception here.
PgResult PostgresKeystore::RunFirst(const std::function<PgResult()>& statement) {
  PgResult result = statement();
  // If Reconnect fails without timing out, the first failed result is kept and the caller reports
  // it.
  if (PQstatus(conn_.get()) == CONNECTION_BAD && Reconnect()) result = statement();
  // A statement of its own transaction that the server aborted to break a deadlock (with a
  // concurrent batch write or deletion of the same rows) changed nothing: it runs again.
  ConflictRetry retry(conn_.get());
  while (AbortedForConflict(result.get())) {
    Log().warning("Postgres statement aborted by a conflict with another session, running it again: " +
                  ConnectionError(conn_.get()));
    // Once the retry budget is spent, the aborted result falls through to the caller's status
    // check.
    if (!retry.PauseBeforeNextRun()) break;
    result = statement();
  }
  ThrowIfTableGone(result.get());
  return result;
}

// Inside the open transaction, checks the guard entry and then the required entry, locking each
// that still holds its expected value. It throws IndexGoneError or RequiredEntryChangedError when
// one no longer does. Either entry may be unset, and an unset one is skipped.
void PostgresKeystore::LockWriteGuard() {
  if (guard_ && !LockEntryHolding(*guard_)) {
    Log().error(kIndexGoneMessage);
    throw IndexGoneError(kIndexGoneMessage);
  }
  if (required_ && !LockEntryHolding(*required_)) {
    throw RequiredEntryChangedError("The entry this write requires unchanged holds another value; nothing was written");
  }
}

// Returns whether the entry holds entry.expected, and locks the row when a value is expected. If
// expected is non-empty and the row matches, one row comes back: (1 == 0) != true gives true. If
// expected is empty and no row holds another value, zero rows come back: true != false gives true.
// If a row holds a different value, the result is false.
bool PostgresKeystore::LockEntryHolding(const WriteGuard& entry) {
  const std::string key_text = std::to_string(entry.key);
  // A guard always names an INDEX store, whatever the role of this store, and its table may differ
  // from this one.
  const std::string store_id = std::to_string(PostgresStoreId(entry.hashed_index_name, BackingStoreType::INDEX));
  // A guard that expects no value finds none; an absent row cannot be locked, so a statement
  // that must not run once one appears checks again itself (GuardedRemovalCondition).
  const bool expects_value = !entry.expected.empty();
  PgResult result = ExecParams(conn_.get(),
                               "SELECT 1 FROM " + entry.table_name + " WHERE key = $1 AND index_name = $2 AND " +
                                   (expects_value ? "value = $3 FOR SHARE;" : "value <> $3;"),
                               {PgParam::Text(key_text), PgParam::Text(store_id), PgParam::Binary(entry.expected)},
                               PgResultFormat::kText);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    ThrowIfTableGone(result.get());
    const std::string message = "Postgres guard check failed: " + ConnectionError(conn_.get());
    // A conflict abort is thrown as ConflictAbort so that RunGuarded rolls back and restarts the
    // whole transaction.
    if (AbortedForConflict(result.get())) throw ConflictAbort(message);
    LogErrorAndThrow(message);
  }
  return (PQntuples(result.get()) == 0) != expects_value;
}

// Runs the statement between BEGIN and COMMIT after checking the guards. With no guard, no
// required entry and the kWhenGuarded mode, RunFirst runs it alone instead. A conflict anywhere in
// the transaction rolls back and restarts from BEGIN while ConflictRetry allows. Any other
// exception rolls back and propagates.
PgResult PostgresKeystore::RunGuarded(const std::function<PgResult()>& statement, Transaction transaction) {
  if (!guard_ && !required_ && transaction == Transaction::kWhenGuarded) return RunFirst(statement);
  // The setting lasts as long as the transaction, begun in the same round trip.
  const char* begin_text =
      transaction == Transaction::kAlwaysByKey ? "BEGIN; SET LOCAL enable_seqscan = off;" : "BEGIN";
  ConflictRetry retry(conn_.get());
  for (;;) {
    // BEGIN goes through RunFirst, so a dropped connection is reconnected before the transaction
    // opens rather than in the middle of it.
    PgResult begin = RunFirst([&] { return Exec(conn_.get(), begin_text); });
    if (PQresultStatus(begin.get()) != PGRES_COMMAND_OK) {
      LogErrorAndThrow("Postgres BEGIN transaction error: " + ConnectionError(conn_.get()));
    }
    PgResult result;
    try {
      LockWriteGuard();
      result = statement();
      ThrowIfTableGone(result.get());
      if (AbortedForConflict(result.get())) throw ConflictAbort(ConnectionError(conn_.get()));
    } catch (const ConflictAbort& conflict) {
      Exec(conn_.get(), "ROLLBACK");
      // When no retry is left, the conflict is thrown as an ordinary error carrying its message.
      if (!retry.PauseBeforeNextRun()) LogErrorAndThrow(conflict.what());
      continue;
    } catch (...) {
      Exec(conn_.get(), "ROLLBACK");
      throw;
    }
    // Ends a failed transaction as a rollback; the caller reads the statement's failure.
    PgResult commit = Exec(conn_.get(), "COMMIT");
    if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) {
      LogErrorAndThrow("Postgres COMMIT transaction error: " + ConnectionError(conn_.get()));
    }
    return result;
  }
}

// TableMissing inspects the result. A dropped table means the index data is gone, and that is
// thrown as IndexGoneError, which callers can tell apart from a failed statement.
void PostgresKeystore::ThrowIfTableGone(const PGresult* result) const {
  if (!TableMissing(result)) return;
  Log().error("The PostgreSQL table " + table_name_ + " no longer exists: the index stored there is gone");
  throw IndexGoneError(kIndexGoneMessage);
}

// Resets the session in place with the same parameters. A plain failure returns false so that
// RunFirst keeps its failed result; a timeout throws BackendTimeoutError instead. On success, what
// was prepared on the old session is forgotten and the upsert is prepared again.
bool PostgresKeystore::Reconnect() {
  Log().warning("Postgres connection lost, reconnecting: " + ConnectionError(conn_.get()));
  PQreset(conn_.get());
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    // Connecting again would only wait once more: the operation ends with the timeout.
    if (ConnectTimedOut(conn_.get())) {
      LogErrorAndThrow<BackendTimeoutError>("Postgres connection error: " +
                                            ConnectFailureReason(connection_string_, conn_.get()));
    }
    Log().warning("Postgres reconnection failed: " + ConnectFailureReason(connection_string_, conn_.get()));
    return false;
  }
  // Prepared statements die with the old session, so these flags are cleared. That forces the
  // batch and swap statements to be prepared again before their next use.
  full_batch_prepared_ = false;
  full_swap_prepared_ = {};
  if (store_type_ != BackingStoreType::CONFIG) PrepareBatchInsert();
  Log().info("Postgres connection re-established");
  return true;
}

// Writes or replaces the value under key for this store through the prepared upsert. It runs
// inside a guarded transaction when a guard or required entry is set.
void PostgresKeystore::PushItem(const uint64_t& key, const Bytes& value) {
  const std::string key_text = std::to_string(key);
  const std::string store_id = std::to_string(hashed_index_name_);
  Log().info("Postgres push_item key: " + key_text);
  const PgParam parameter = PgParam::Binary(value);
  // Key and store id are sent as text, where libpq ignores the length and format is 0. The value
  // is sent as binary with an explicit length, so zero bytes inside it are kept.
  const char* values[] = {key_text.c_str(), parameter.data, store_id.c_str()};
  const int lengths[] = {0, parameter.length, 0};
  const int formats[] = {0, 1, 0};
  PgResult result = RunGuarded([&] {
    return ExecPrepared(conn_.get(), kBatchInsertStatement, 3, values, lengths, formats, PgResultFormat::kText);
  });
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogErrorAndThrow("Postgres put_item error: " + StatementError(result.get(), conn_.get()));
  }
  Log().info("Item successfully pushed to Postgres");
}

// Compare-and-set on one key. It writes value only when the stored value equals expected, and
// returns true when exactly one row changed.
bool PostgresKeystore::SwapItem(const uint64_t& key, const Bytes& expected, const Bytes& value) {
  const std::string key_text = std::to_string(key);
  const std::string store_id = std::to_string(hashed_index_name_);
  // One statement each: the row is locked between the comparison and the write.
  PgResult result = RunGuarded([&] {
    if (expected.empty()) {
      // A stored empty value reads as absent, and is replaced as absent.
      return ExecParams(conn_.get(),
                        "INSERT INTO " + table_name_ +
                            " AS stored (key, value, index_name) VALUES ($1, $2, $3) ON CONFLICT (key, index_name) "
                            "DO UPDATE SET value = EXCLUDED.value WHERE stored.value = ''::bytea;",
                        {PgParam::Text(key_text), PgParam::Binary(value), PgParam::Text(store_id)},
                        PgResultFormat::kText);
    }
    // The comparison sits in the WHERE clause. A missing row or a different stored value updates
    // zero rows, and the function then returns false.
    return ExecParams(conn_.get(),
                      "UPDATE " + table_name_ + " SET value = $2 WHERE key = $1 AND index_name = $3 AND value = $4;",
                      {PgParam::Text(key_text), PgParam::Binary(value), PgParam::Text(store_id),
                       PgParam::Binary(expected)},
                      PgResultFormat::kText);
  });
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogErrorAndThrow("Postgres put_item error: " + StatementError(result.get(), conn_.get()));
  }
  // PQcmdTuples gives the number of affected rows as text; "0" means the comparison did not match.
  return std::string(PQcmdTuples(result.get())) == "1";
}

// Returns the stored bytes for key, or an empty Bytes when no row exists. To a caller, an absent
// key and a stored empty value look the same.
Bytes PostgresKeystore::GetItem(const uint64_t& key) {
  Log().info("Getting item from Postgres");
  const std::string key_text = std::to_string(key);
  const std::string store_id = std::to_string(hashed_index_name_);
  PgResult result = RunFirst([&] {
    return ExecParams(
        conn_.get(), "SELECT value FROM " + table_name_ + " WHERE key = $1 AND index_name = $2;",
        {PgParam::Text(key_text), PgParam::Text(store_id)}, PgResultFormat::kBinary);
  });
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogErrorAndThrow("Postgres get_item error: " + ConnectionError(conn_.get()));
  }
  Bytes value;
  if (PQntuples(result.get()) > 0) value = FirstValue(result.get());
  Log().info("Item successfully retrieved from Postgres");
  return value;
}

// Removes the key's row for this store. Deleting an absent key still succeeds, with zero rows
// removed.
void PostgresKeystore::DeleteItem(const uint64_t& key) {
  Log().info("Deleting item from Postgres with key: " + std::to_string(key));
  const std::string sql = "DELETE FROM " + table_name_ + " WHERE key = '" + std::to_string(key) +
                          "' AND index_name = " + std::to_string(hashed_index_name_) + ";";
  PgResult result = RunGuarded([&] { return Exec(conn_.get(), sql); });
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogErrorAndThrow("Delete Failed: " + StatementError(result.get(), conn_.get()));
  }
  Log().info("Item successfully deleted from Postgres");
}

// Lists every key stored under this store id. StoredKeyOf parses each key column; rows it rejects
// are counted and skipped instead of failing the whole listing.
std::vector<uint64_t> PostgresKeystore::GetAllKeys() {
  Log().info("Getting all keys from Postgres");
  const std::string store_id = std::to_string(hashed_index_name_);
  PgResult result = RunFirst([&] {
    return ExecParams(conn_.get(), "SELECT key FROM " + table_name_ + " WHERE index_name = $1;",
                      {PgParam::Text(store_id)}, PgResultFormat::kText);
  });
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogErrorAndThrow("Failed to get all keys: " + ConnectionError(conn_.get()));
  }
  std::vector<uint64_t> keys;
  keys.reserve(PQntuples(result.get()));
  size_t passed_over = 0;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    const std::optional<uint64_t> key =
        StoredKeyOf(PQgetvalue(result.get(), row, 0), static_cast<size_t>(PQgetlength(result.get(), row, 0)));
    if (key) {
      keys.push_back(*key);
    } else {
      ++passed_over;
    }
  }
  if (passed_over != 0) {
    // Written outside this library: no item of the index is stored under such a key.
    Log().warning("The table " + table_name_ + " holds entries of this index whose keys are not item keys (" +
                  std::to_string(passed_over) + "): they were damaged outside this library and are passed over");
  }
  Log().info("Retrieved " + std::to_string(keys.size()) + " keys from Postgres");
  return keys;
}

// Counts the rows belonging to this index. For an index store, that is every row with its store
// id. For a config store, it is at most the two items named from the index name, so the result
// there is 0, 1 or 2.
uint64_t PostgresKeystore::GetTotalSize() {
  // A config table is keyed by item names: what the index holds there is its two items.
  const std::string sql =
      store_type_ == BackingStoreType::CONFIG
          ? "SELECT COUNT(*) FROM " + table_name_ + " WHERE index_name IN ($1, $2);"
          : "SELECT COUNT(*) FROM " + table_name_ +
                " WHERE index_name = " + std::to_string(hashed_index_name_) + ";";
  const std::string parameters_item = index_name_ + ".oei";
  const std::string configuration_item = index_name_ + ".ovs";
  PgResult result = RunFirst([&] {
    if (store_type_ != BackingStoreType::CONFIG) return Exec(conn_.get(), sql);
    return ExecParams(conn_.get(), sql,
                      {PgParam::Text(parameters_item), PgParam::Text(configuration_item)},
                      PgResultFormat::kText);
  });
  // COUNT always returns one row, so a result with no rows is treated as a failure alongside a bad
  // status.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) == 0) {
    LogErrorAndThrow("Failed to count items: " + ConnectionError(conn_.get()));
  }
  // The count arrives as decimal text because the text result format is used.
  return std::stoull(PQgetvalue(result.get(), 0, 0));
}

// Inserts or overwrites a named config item. Only a config store accepts this, and the role is
// checked before any query runs.
void PostgresKeystore::PushConfigItem(const std::string& name, const Bytes& value) {
  if (store_type_ != BackingStoreType::CONFIG) {
    LogErrorAndThrow<std::invalid_argument>("Cannot store config items in a non-config keystore");
  }
  PgResult result = RunFirst([&] {
    return ExecParams(conn_.get(),
                      "INSERT INTO " + table_name_ +
                          " (index_name, config) VALUES ($1, $2) ON CONFLICT (index_name) "
                          "DO UPDATE SET config = EXCLUDED.config;",
                      {PgParam::Text(name), PgParam::Binary(value)}, PgResultFormat::kText);
  });
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error("Postgres put_item error: " + ConnectionError(conn_.get()));
  }
}

// Compare-and-set for a config item. An empty expected means create only: ON CONFLICT DO NOTHING
// inserts nothing when the name already exists, and the function returns false. Otherwise the
// update needs the stored config to equal expected.
bool PostgresKeystore::SwapConfigItem(const std::string& name, const Bytes& expected,
                                      const Bytes& value) {
  if (store_type_ != BackingStoreType::CONFIG) {
    LogErrorAndThrow<std::invalid_argument>("Cannot store config items in a non-config keystore");
  }
  // One statement: the row is locked between the comparison and the write.
  PgResult result = RunFirst([&] {
    if (expected.empty()) {
      return ExecParams(conn_.get(),
                        "INSERT INTO " + table_name_ +
                            " (index_name, config) VALUES ($1, $2) ON CONFLICT DO NOTHING;",
                        {PgParam::Text(name), PgParam::Binary(value)}, PgResultFormat::kText);
    }
    return ExecParams(conn_.get(),
                      "UPDATE " + table_name_ + " SET config = $2 WHERE index_name = $1 AND config = $3;",
                      {PgParam::Text(name), PgParam::Binary(value), PgParam::Binary(expected)},
                      PgResultFormat::kText);
  });
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error("Postgres put_item error: " + ConnectionError(conn_.get()));
  }
  return std::string(PQcmdTuples(result.get())) == "1";
}

// EXISTS yields one boolean in text form, 't' or 'f', so its first character decides the answer.
bool PostgresKeystore::ConfigItemExists(const std::string& name) {
  PgResult result = RunFirst([&] {
    return ExecParams(
        conn_.get(), "SELECT EXISTS(SELECT 1 FROM " + table_name_ + " WHERE index_name = $1)",
        {PgParam::Text(name)}, PgResultFormat::kText);
  });
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogErrorAndThrow("PostgreSQL query error: " + ConnectionError(conn_.get()));
  }
  return PQntuples(result.get()) > 0 && PQgetvalue(result.get(), 0, 0)[0] == 't';
}

// Returns the bytes of a config item, and throws runtime_error when the name has no row.
Bytes PostgresKeystore::LoadConfigItem(const std::string& name) {
  PgResult result = RunFirst([&] {
    return ExecParams(conn_.get(), "SELECT config FROM " + table_name_ + " WHERE index_name = $1;",
                      {PgParam::Text(name)}, PgResultFormat::kBinary);
  });
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogErrorAndThrow("Postgres get_item error: " + ConnectionError(conn_.get()));
  }
  if (PQntuples(result.get()) != 1) {
    // The thrown text names the index: the item name without its ".oei"/".ovs" suffix.
    const std::string index = name.size() < kConfigSuffixLength
                                  ? name
                                  : name.substr(0, name.size() - kConfigSuffixLength);
    Log().error("Index name '" + name + "' does not exist in Postgres.");
    throw std::runtime_error("Index name '" + index + "' does not exist in Postgres.");
  }
  return FirstValue(result.get());
}

// Removes everything the index holds in this store. A config store deletes its two named items. An
// index store deletes the rows carrying its store id, first matching the column as given and then
// comparing it as a bigint.
void PostgresKeystore::DeleteIndex() {
  Log().info("Deleting index from Postgres");
  if (store_type_ == BackingStoreType::CONFIG) {
    const std::string parameters_item = index_name_ + ".oei";
    const std::string configuration_item = index_name_ + ".ovs";
    PgResult result = RunFirst([&] {
      return ExecParams(conn_.get(),
                        "DELETE FROM " + table_name_ + " WHERE index_name IN ($1, $2);",
                        {PgParam::Text(parameters_item), PgParam::Text(configuration_item)},
                        PgResultFormat::kText);
    });
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      LogErrorAndThrow("Failed to delete index: " + ConnectionError(conn_.get()));
    }
  } else {
    const std::string store_id = std::to_string(hashed_index_name_);
    // Computed once and added to both deletions, so each removal spares or withholds rows as the
    // guard requires.
    const std::string condition = GuardedRemovalCondition();
    PgResult rows = RunGuarded([&] {
      return ExecParams(conn_.get(), "DELETE FROM " + table_name_ + " WHERE index_name = $1" + condition + ";",
                        {PgParam::Text(store_id)}, PgResultFormat::kText);
    });
    if (PQresultStatus(rows.get()) != PGRES_COMMAND_OK) {
      LogErrorAndThrow("Failed to delete index (string representation): " +
                       StatementError(rows.get(), conn_.get()));
    }
    // Removes rows whose index_name matches only when read as a bigint. A failure here is only
    // logged as a warning, and the success message still follows.
    PgResult numeric_rows = RunGuarded([&] {
      return ExecParams(conn_.get(),
                        "DELETE FROM " + table_name_ + " WHERE index_name::bigint = $1" + condition + ";",
                        {PgParam::Text(store_id)}, PgResultFormat::kText);
    });
    if (PQresultStatus(numeric_rows.get()) != PGRES_COMMAND_OK) {
      Log().warning("Note: Failed to delete index numeric representation: " +
                    StatementError(numeric_rows.get(), conn_.get()));
    }
  }
  Log().info("Index successfully deleted from Postgres");
}

// Builds extra WHERE text for removals made under a guard; with no guard it is empty. If the guard
// expects no value, the deletion removes nothing once the guard key holds a non-empty value, a
// condition checked inside the statement itself. If the guard expects a value and lives in this
// same table and store, its own row is excluded from the deletion.
std::string PostgresKeystore::GuardedRemovalCondition() const {
  if (!guard_) return "";
  const std::string guard_key = "'" + std::to_string(guard_->key) + "'";
  const std::string guard_store = std::to_string(PostgresStoreId(guard_->hashed_index_name, BackingStoreType::INDEX));
  if (guard_->expected.empty()) {
    return " AND NOT EXISTS (SELECT 1 FROM " + guard_->table_name + " WHERE key = " + guard_key +
           " AND index_name = " + guard_store + " AND value <> ''::bytea)";
  }
  const bool holds_guard = guard_->table_name == table_name_ && guard_store == std::to_string(hashed_index_name_);
  return holds_guard ? " AND key <> " + guard_key : "";
}

// Deletes both config items of the index only while the parameters item still equals params, and
// returns whether it did. SELECT FOR UPDATE, inside a transaction forced by kAlways, keeps other
// sessions from changing that row between the comparison and the deletion.
bool PostgresKeystore::DeleteConfigItemsWhile(const Bytes& params) {
  const std::string parameters_item = index_name_ + ".oei";
  const std::string configuration_item = index_name_ + ".ovs";
  bool held = false;
  // The parameters row stays locked from the comparison to the removal.
  PgResult result = RunGuarded(
      [&] {
        PgResult locked = ExecParams(conn_.get(),
                                     "SELECT 1 FROM " + table_name_ + " WHERE index_name = $1 AND config = $2 FOR UPDATE;",
                                     {PgParam::Text(parameters_item), PgParam::Binary(params)}, PgResultFormat::kText);
        held = PQresultStatus(locked.get()) == PGRES_TUPLES_OK && PQntuples(locked.get()) == 1;
        // On no match, the SELECT result is returned, so nothing is deleted and held stays false.
        // That is why both PGRES_TUPLES_OK and PGRES_COMMAND_OK count as success below.
        if (!held) return locked;
        return ExecParams(conn_.get(), "DELETE FROM " + table_name_ + " WHERE index_name IN ($1, $2);",
                          {PgParam::Text(parameters_item), PgParam::Text(configuration_item)}, PgResultFormat::kText);
      },
      Transaction::kAlways);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    LogErrorAndThrow("Failed to delete index: " + StatementError(result.get(), conn_.get()));
  }
  return held;
}

// Replaces the value size, which the constructor sets to 8.
void PostgresKeystore::SetValueSize(const uint64_t& size) { value_size_ = size; }

}  // namespace ombrix_encrypted_index::internal::backing_store
