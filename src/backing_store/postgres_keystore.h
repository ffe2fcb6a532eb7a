// PostgresKeystore: the Keystore of a PostgreSQL location. Each instance owns one libpq
// connection. Every role but CONFIG keeps its entries as rows of the location's keystore table,
// shared by all indexes and roles configured with that table and told apart by the store id
// (hashed index name + role, bit 63 cleared); the CONFIG role keeps named items in a config table.
// Keys travel as unsigned decimal text, values as binary parameters.
//
// A connection that the server closed (a restart, an idle timeout) is re-established once, when
// the first statement of the next operation finds it closed; that statement then runs again on
// the new connection. A connection lost inside a transaction fails that operation. Every statement
// is awaited for at most the connection string's read_timeout (postgres_statement.h); one that
// gets no answer in time throws BackendTimeoutError and leaves the connection closed, so that the
// next operation connects anew, and is never run again on its own; a connection that does not
// open within its connect timeout ends that operation with BackendTimeoutError too. The connection
// belongs to the process that opened it: in a forked child every operation throws (process_bound.h).
//
// A batch write takes its rows in the order of their key texts, the order of the table's index, so
// that concurrent batches over the same keys wait for one another rather than deadlock. A statement
// or batch transaction that the server aborts to break a deadlock or a serialization conflict runs
// again, with growing pauses, until the connection's statement timeout (ConflictRetry); one that
// finds its table dropped throws IndexGoneError: the index stored there is gone.
//
// A guarded store (GuardWrites) runs each write in a transaction that first takes a share lock on
// the guard's row (FOR SHARE) and finds it holding the expected value; removing or replacing that
// row therefore waits for the writes under way and refuses every later one. A guard that expects
// no value is checked in the transaction and again in the removal's own statement.
//
// Thread-safety: none; calls on one instance must not overlap. Separate instances (in one
// process or many) share the tables; PushMap serialises the map updates of one store with a
// transaction-scoped advisory lock keyed by its store id, so stores never wait on one another.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backing_store/keystore.h"
#include "backing_store/postgres_support.h"
#include "backing_store/process_bound.h"

namespace ombrix_encrypted_index::internal::backing_store {

class PostgresKeystore : public Keystore {
 public:
  // Connects with config.connection_string (any libpq connection string or URI), ensures the
  // table named by config.table_name and, except for CONFIG, prepares "batch_insert_stmt".
  // Throws std::bad_optional_access naming the field (MissingLocationSetting) when either field
  // is absent, before connecting; std::invalid_argument for a
  // table name that is not a plain identifier (before connecting), std::runtime_error for a
  // refused connection or a table that cannot be created or verified. No connection outlives a
  // failed construction.
  PostgresKeystore(ombrix::DBConfig config, std::string index_name,
                   const uint64_t& hashed_index_name, BackingStoreType role);

  void BatchPushItems(const std::vector<uint64_t>& keys,
                      const ombrix::Array2D<uint8_t>& values) override;
  void BatchPushVariable(const std::vector<uint64_t>& keys,
                         const std::vector<Bytes>& values) override;
  void PushItem(const uint64_t& key, const Bytes& value) override;
  // Never throws for a database failure but a dropped table (IndexGoneError) or a server that
  // did not answer in time (BackendTimeoutError): logs it at ERROR and returns false.
  bool PushMap(const uint64_t& map_key, const Bytes& map, const uint64_t& version_key,
               const uint64_t& expected_version) override;
  bool SwapItem(const uint64_t& key, const Bytes& expected, const Bytes& value) override;
  std::vector<uint8_t> BatchSwapVariable(const std::vector<uint64_t>& keys, const std::vector<Bytes>& expected,
                                         const std::vector<Bytes>& values) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(const uint64_t& key) override;
  // A failed query throws std::runtime_error with the server's reason; only an absent key reads
  // as empty.
  Bytes GetItem(const uint64_t& key) override;
  // A failed query throws std::runtime_error with the server's reason; only an absent map reads
  // as empty bytes at version 0.
  std::pair<Bytes, uint64_t> GetMap(const uint64_t& map_key, const uint64_t& version_key) override;
  // One statement, its subqueries under one snapshot.
  MapRead GetMapUnlessHeld(const uint64_t& map_key, const uint64_t& version_key, const HeldMap& held,
                           const std::vector<uint64_t>& keys) override;
  // Stored values are cut or zero-padded to value_size_.
  ombrix::Array2D<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  // One statement for the values and the entries.
  void PushConfigItem(const std::string& name, const Bytes& value) override;
  Bytes LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  bool SwapConfigItem(const std::string& name, const Bytes& expected, const Bytes& value) override;
  void DeleteIndex() override;
  bool DeleteConfigItemsWhile(const Bytes& params) override;
  // A config store counts the index's two configuration items. A failed query throws
  // std::runtime_error with the server's reason.
  uint64_t GetTotalSize() override;
  std::vector<uint64_t> GetAllKeys() override;
  void SetValueSize(const uint64_t& size) override;
  void GuardWrites(std::optional<WriteGuard> guard) override { guard_ = std::move(guard); }
  void RequireUnchanged(std::optional<WriteGuard> required) override { required_ = std::move(required); }

 protected:
  std::optional<std::vector<Bytes>> ReadVariableThenEntries(
      const std::vector<uint64_t>& keys, const std::function<void(const std::vector<ValueView>&)>& read,
      const IndexStoreEntries& after) override;

 private:
  // GetMap (nothing held, no keys), or GetMapUnlessHeld: one statement either way.
  MapRead ReadMap(const uint64_t& map_key, const uint64_t& version_key, const HeldMap& held,
                  const std::vector<uint64_t>& keys);
  using Row = std::span<const uint8_t>;
  // Parameter arrays of one statement, as libpq takes them.
  struct StatementParameters {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
  };

  // Runs the first statement of an operation. When it failed because the server had closed the
  // connection, reconnects once and runs it again; when the server aborted it for a conflict, runs
  // it again as ConflictRetry allows. A table that no longer exists throws IndexGoneError.
  PgResult RunFirst(const std::function<PgResult()>& statement);
  // Inside a transaction of a guarded store: takes a share lock on the guard's row; throws
  // IndexGoneError when it does not hold the expected value, ConflictAbort when the server
  // aborted the statement for a conflict. Then the same on the row required unchanged, throwing
  // RequiredEntryChangedError. Nothing on an unguarded store.
  void LockWriteGuard();
  // Takes a share lock on `entry`'s row while it holds the expected value (an entry expected
  // empty: finds none holding a value, with no lock, as an absent row cannot be locked); false
  // when it does not.
  bool LockEntryHolding(const WriteGuard& entry);
  // Whether a statement needs a transaction of its own where the store is not guarded.
  enum class Transaction {
    kWhenGuarded,
    kAlways,
    // Always, and the rows the statement names by key are reached through the primary key, not by
    // a scan of the whole table (shared by every store configured with it), which the planner
    // prefers for a thousand keys among a few hundred thousand rows. Only for statements on the
    // table alone, whose every plan is one pass over either the keys or the table.
    kAlwaysByKey,
  };
  // `statement` as RunFirst runs it; on a guarded store (or always, for kAlways) inside a
  // transaction that holds the guard's lock (LockWriteGuard), run again whole when the server
  // aborted it for a conflict. `statement` may run several statements of the transaction and
  // return the first that failed. The statement's result is returned after its transaction ended
  // (committed when it succeeded).
  PgResult RunGuarded(const std::function<PgResult()>& statement,
                      Transaction transaction = Transaction::kWhenGuarded);
  // What a DeleteIndex statement on this store adds to its condition under the guard: it keeps
  // the guard's entry where that lies in this store, and under a guard that expects no value it
  // removes nothing once the guard's entry holds one (checked in the statement itself, as no lock
  // can wait for a row that is not there). Empty on an unguarded store.
  std::string GuardedRemovalCondition() const;
  // Throws IndexGoneError (logged) when `result` failed because the table is gone.
  void ThrowIfTableGone(const PGresult* result) const;
  // Re-establishes the connection with its original parameters and prepares its statements
  // again; false (logged at WARNING) when the server cannot be reached, BackendTimeoutError
  // (logged at ERROR) when the connect timeout ran out.
  bool Reconnect();
  // Prepares "batch_insert_stmt" on the connection (every role but CONFIG).
  void PrepareBatchInsert();

  // A key and its value, of a batch write.
  using KeyedRow = std::pair<uint64_t, Row>;
  // Upserts `rows` (a repeated key takes its last row) in one transaction, in the order of their
  // key texts, at most 1000 rows per statement; any failure rolls the whole call back. A
  // transaction aborted for a conflict runs again.
  void PushRows(std::vector<KeyedRow> rows);
  // One such transaction of `rows` as they stand; ConflictAbort (rolled back) when the server
  // aborted it for a conflict.
  void PushRowsOnce(const std::vector<KeyedRow>& rows);
  void BeginBatchPushTransaction();
  void CommitBatchPushTransaction();
  void RollbackBatchPushTransaction();
  static void AddBatchPushParameters(std::string& statement, std::vector<std::string>& key_texts,
                                     StatementParameters& parameters, uint64_t key, Row value,
                                     const std::string& store_id_text, uint64_t row_number);
  void ExecuteBatchPushQuery(const std::string& statement, const StatementParameters& parameters);

  // The statements of a batch compare-and-set; each returns the key of every row it changed, first.
  // Added and replaced rows go through the table's arbiter index like any upsert: one index probe
  // per row, whatever the planner makes of the table.
  enum class SwapPart {
    kAdd,      // key, value per row: inserted, or written over a stored empty value
    // $1 the number L of expected bytes, then key, the expected bytes followed by the value per
    // row: written over a stored value whose first L bytes are the expected ones. A row found
    // absent is inserted instead, expected bytes and all: its length, returned second, tells it
    // apart, and the caller removes it before its transaction ends.
    kReplace,
    kRemove,   // key, expected bytes per row: deleted while it begins with the expected bytes
  };
  // The text of one statement of `part` for `rows` rows.
  std::string SwapPartStatement(SwapPart part, uint64_t rows) const;
  // One statement of `part` for `rows` (at most 1000), row i sending key_texts[i] and *sent[i]
  // (kReplace: expected_length bytes of it expected); a full 1000 rows run the part's statement
  // prepared once per connection.
  PgResult ExecuteSwapPart(SwapPart part, size_t expected_length, std::span<const size_t> rows,
                           const std::vector<std::string>& key_texts, const std::vector<const Bytes*>& sent);

  PgResult ConstructAndExecuteBatchGetQuery(const std::vector<uint64_t>& keys);
  // Runs the read `sql` as RunFirst does, results in binary; throws "Batch get failed: <reason>"
  // when it failed.
  PgResult ExecuteRead(const std::string& sql);
  // The (key, value) rows of `result`; rows whose third column is true go to `marked` instead,
  // when given.
  std::unordered_map<uint64_t, Bytes> ExtractKeyValueMap(const PGresult* result,
                                                         std::unordered_map<uint64_t, Bytes>* marked = nullptr) const;
  // Fetches the stored values of `keys` (one statement, absent keys missing from the map).
  std::unordered_map<uint64_t, Bytes> FetchValues(const std::vector<uint64_t>& keys);

  // "(<k1>, <k2>, ...)" of quoted decimal keys, for the batch read and delete statements.
  static std::string QuotedKeyList(const std::vector<uint64_t>& keys);

  uint64_t value_size_;
  ProcessBound<PgConnection> conn_;
  std::string connection_string_;  // as given, for the reasons of a failed reconnection
  std::string index_name_;
  uint64_t hashed_index_name_;
  std::string table_name_;
  BackingStoreType store_type_;
  // Whether the statement of a full 1000-row batch upsert is prepared on conn_.
  bool full_batch_prepared_ = false;
  // The same for the statements of full 1000-row parts of a batch compare-and-set (SwapPart).
  std::array<bool, 3> full_swap_prepared_{};
  std::optional<WriteGuard> guard_;  // none: writes are not guarded
  std::optional<WriteGuard> required_;  // none: no entry is required unchanged
};

}  // namespace ombrix_encrypted_index::internal::backing_store
