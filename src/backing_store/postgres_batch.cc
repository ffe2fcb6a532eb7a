// Batch writes, reads and deletes of PostgresKeystore. A write is one transaction of multi-row
// upserts (at most 1000 rows per statement), and so is a compare-and-set (SwapPart); a read or
// delete is one statement for all keys.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "backing_store/batch_checks.h"
#include "backing_store/failure.h"
#include "backing_store/postgres_keystore.h"
#include "backing_store/postgres_statement.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

// Each row binds 3 parameters, so a full statement binds 3000.
constexpr uint64_t kRowsPerStatement = 1000;
// Reserved up front so that no key text moves while libpq holds pointers to it.
constexpr size_t kReservedKeyTexts = 2000;
// Any failure not listed in PushRowsOnce's catch reaches the caller with this text only; the
// original message is logged nowhere.
const char* const kRollbackMessage = "Error executing Batch Push. Rolling back transaction.";
// Full statements (kRowsPerStatement rows) all have the same text: the connection prepares it
// once, so the server parses it once instead of once per 1000 rows.
const char* const kFullBatchStatement = "batch_push_full_stmt";
// Indexed by static_cast<size_t>(SwapPart), so the order of these names must follow the enum's
// values.
const char* const kFullSwapStatements[] = {"batch_swap_add_full_stmt", "batch_swap_replace_full_stmt",
                                           "batch_swap_remove_full_stmt"};

// The place of a key among the others in the order of their decimal texts ("10" before "9"), as
// the table's index on the key texts orders them, without writing the texts out: the key's digits
// followed by zeros up to 20 digits, then its number of digits (a prefix comes first).
std::pair<unsigned __int128, int> KeyTextPlace(uint64_t key) {
  // Worked example: key 9 gives (9×10^19, 1) and key 10 gives (1×10^19, 2), so "10" sorts before
  // "9". Keys 1 and 10 both pad to 10^19, and the digit count 1 < 2 puts "1" first. uint64 has at
  // most 20 digits, so the padded value fits in 128 bits.
  int digits = 1;
  for (uint64_t rest = key; rest >= 10; rest /= 10) ++digits;
  unsigned __int128 padded = key;
  for (int i = digits; i < 20; ++i) padded *= 10;
  return {padded, digits};
}

std::string UpsertTail() {
  // A row with the same key and store id gets its value replaced instead of a second row being
  // added.
  return " ON CONFLICT (key, index_name) DO UPDATE SET value = EXCLUDED.value, index_name = "
         "EXCLUDED.index_name;";
}

// The value found for each key, in the order of `keys` (not found: empty).
std::vector<Bytes> ValuesInOrder(const std::vector<uint64_t>& keys, const std::unordered_map<uint64_t, Bytes>& found) {
  std::vector<Bytes> values(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Missing keys keep empty Bytes, and a repeated key gets its own copy at each position.
    if (auto it = found.find(keys[i]); it != found.end()) values[i] = it->second;
  }
  return values;
}

}  // namespace

void PostgresKeystore::BatchPushItems(const std::vector<uint64_t>& keys,
                                      const ombrix::Array2D<uint8_t>& values) {
  Log().info("Pushing " + std::to_string(keys.size()) + " items to Postgres");
  CheckFixedWidthBatch(keys, values, value_size_);
  std::vector<KeyedRow> rows;
  rows.reserve(keys.size());
  // Each Row refers to the bytes of row i of values; PushRows reorders them and removes repeated
  // keys.
  for (uint64_t i = 0; i < keys.size(); ++i) rows.emplace_back(keys[i], Row(values.row(i), values.cols));
  PushRows(std::move(rows));
}

void PostgresKeystore::BatchPushVariable(const std::vector<uint64_t>& keys,
                                         const std::vector<Bytes>& values) {
  Log().info("Pushing " + std::to_string(keys.size()) + " items to Postgres");
  CheckBatchKeysGiven(keys);
  if (values.size() != keys.size()) LogErrorAndThrow("Mismatch between number of keys and values");
  std::vector<KeyedRow> rows;
  rows.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Empty values are left out of the batch, so they neither clear nor delete an existing row.
    if (!values[i].empty()) rows.emplace_back(keys[i], Row(values[i]));
  }
  PushRows(std::move(rows));
}

void PostgresKeystore::PushRows(std::vector<KeyedRow> rows) {
  // Equal keys keep their input order, so that the last row of a repeated key comes last.
  std::vector<std::pair<std::pair<unsigned __int128, int>, size_t>> places;
  places.reserve(rows.size());
  // The input index is the tie-breaker in the sort, which keeps equal keys in their input order.
  for (size_t i = 0; i < rows.size(); ++i) places.emplace_back(KeyTextPlace(rows[i].first), i);
  std::sort(places.begin(), places.end());
  std::vector<KeyedRow> ordered;
  ordered.reserve(places.size());
  for (size_t i = 0; i < places.size(); ++i) {
    // Only the last row of a repeated key is kept. Postgres refuses an ON CONFLICT DO UPDATE that
    // touches the same row twice in one statement. For example, keys [9, 10, 9] become [10, 9],
    // and 9 takes the value from input index 2.
    const bool repeated_later = i + 1 < places.size() && places[i + 1].first == places[i].first;
    // Rows go to the database in key-text order, the order every batch write uses, so two batches
    // never take the same rows in opposite orders.
    if (!repeated_later) ordered.push_back(rows[places[i].second]);
  }
  ConflictRetry retry(conn_.get());
  while (true) {
    try {
      // Each run is a whole new transaction that resends all rows.
      PushRowsOnce(ordered);
      return;
    } catch (const ConflictAbort& conflict) {
      // Rolled back whole: the batch runs again, unless it kept meeting other sessions' writes.
      if (!retry.PauseBeforeNextRun()) LogErrorAndThrow(std::string(kRollbackMessage) + " " + conflict.what());
    }
  }
}

void PostgresKeystore::PushRowsOnce(const std::vector<KeyedRow>& rows) {
  BeginBatchPushTransaction();
  try {
    // Taken inside the transaction, before any row is written.
    LockWriteGuard();
    const std::string store_id_text = std::to_string(hashed_index_name_);
    const std::string head = "INSERT INTO " + table_name_ + " (key, value, index_name) VALUES ";
    auto next = rows.begin();
    while (next != rows.end()) {
      std::string statement = head;
      // Reserved for up to 2000 texts while a statement holds at most 1000 rows, so push_back
      // never reallocates and the c_str pointers in parameters stay valid.
      std::vector<std::string> key_texts;
      key_texts.reserve(kReservedKeyTexts);
      StatementParameters parameters;
      for (uint64_t row = 0; row < kRowsPerStatement && next != rows.end(); ++row, ++next) {
        AddBatchPushParameters(statement, key_texts, parameters, next->first, next->second,
                               store_id_text, row);
      }
      statement += UpsertTail();
      ExecuteBatchPushQuery(statement, parameters);
    }
    // Commit comes only after every statement, so the batch is stored whole or not at all. A
    // failed COMMIT also lands in the catch below, which rolls back.
    CommitBatchPushTransaction();
  } catch (const std::exception& e) {
    RollbackBatchPushTransaction();
    // These go on as they are: a gone index, a conflict the caller runs the batch again for, a
    // server that did not answer, about which the caller must learn that the outcome is unknown,
    // and a required entry that changed, which the caller judges.
    if (dynamic_cast<const IndexGoneError*>(&e) != nullptr || dynamic_cast<const ConflictAbort*>(&e) != nullptr ||
        dynamic_cast<const BackendTimeoutError*>(&e) != nullptr ||
        dynamic_cast<const RequiredEntryChangedError*>(&e) != nullptr) {
      throw;
    }
    // All other failures, including a failed COMMIT, reach the caller as this one generic message.
    LogErrorAndThrow(kRollbackMessage);
  }
  Log().info("Items successfully pushed to Postgres");
}

void PostgresKeystore::BeginBatchPushTransaction() {
  PgResult result = RunFirst([&] { return Exec(conn_.get(), "BEGIN"); });
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogErrorAndThrow("Postgres BEGIN transaction error: " + ConnectionError(conn_.get()));
  }
}

void PostgresKeystore::CommitBatchPushTransaction() {
  PgResult result = Exec(conn_.get(), "COMMIT");
  // The result status is checked only after COMMIT; no row is visible to others until it succeeds.
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogErrorAndThrow("Postgres COMMIT transaction error: " + ConnectionError(conn_.get()));
  }
}

// The ROLLBACK result is not checked, so a failed rollback is not reported.
void PostgresKeystore::RollbackBatchPushTransaction() { Exec(conn_.get(), "ROLLBACK"); }

void PostgresKeystore::AddBatchPushParameters(std::string& statement,
                                              std::vector<std::string>& key_texts,
                                              StatementParameters& parameters, uint64_t key,
                                              Row value, const std::string& store_id_text,
                                              uint64_t row_number) {
  key_texts.push_back(std::to_string(key));
  // An empty value still needs a non-null pointer, because libpq sends a null pointer as SQL NULL.
  const char* value_data = value.empty() ? "" : reinterpret_cast<const char*>(value.data());
  parameters.values.insert(parameters.values.end(),
                           {key_texts.back().c_str(), value_data, store_id_text.c_str()});
  // Key and store id are text parameters (length ignored, format 0); the value is binary (format
  // 1) with its exact length.
  parameters.lengths.insert(parameters.lengths.end(), {0, static_cast<int>(value.size()), 0});
  parameters.formats.insert(parameters.formats.end(), {0, 1, 0});
  if (row_number != 0) statement += ", ";
  // Row n uses $3n+1 through $3n+3. For example, row 2 adds "($7, $8, $9)" after ", ".
  const uint64_t first = 3 * row_number + 1;
  statement += "($" + std::to_string(first) + ", $" + std::to_string(first + 1) + ", $" +
               std::to_string(first + 2) + ")";
}

void PostgresKeystore::ExecuteBatchPushQuery(const std::string& statement,
                                             const StatementParameters& parameters) {
  const int count = static_cast<int>(parameters.values.size());
  PgResult result;
  // Only a statement of exactly kRowsPerStatement rows, that is 3000 parameters, uses the prepared
  // text; shorter last statements are sent and parsed each time.
  if (count == 3 * kRowsPerStatement) {
    if (!full_batch_prepared_) {
      result = Prepare(conn_.get(), kFullBatchStatement, statement, 0);
      // When PREPARE fails, the flag stays false and result holds that failure, which the status
      // check below then reports.
      full_batch_prepared_ = PQresultStatus(result.get()) == PGRES_COMMAND_OK;
    }
    if (full_batch_prepared_) {
      result = ExecPrepared(conn_.get(), kFullBatchStatement, count, parameters.values.data(),
                            parameters.lengths.data(), parameters.formats.data(), PgResultFormat::kText);
    }
  } else {
    result = ExecParamArrays(conn_.get(), statement, count, parameters.values.data(), parameters.lengths.data(),
                             parameters.formats.data(), PgResultFormat::kText);
  }
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    ThrowIfTableGone(result.get());
    const std::string message = "Postgres query execution failed: " + ConnectionError(conn_.get());
    // A conflict is thrown as ConflictAbort and passed on by PushRowsOnce, so that PushRows can
    // run the batch again.
    if (AbortedForConflict(result.get())) {
      Log().warning(message);
      throw ConflictAbort(message);
    }
    LogErrorAndThrow(message);
  }
}

std::string PostgresKeystore::QuotedKeyList(const std::vector<uint64_t>& keys) {
  // Keys are written as quoted literals because the key column holds text. For example, {7, 12}
  // becomes "('7', '12')".
  std::string list = "(";
  // Reserves 24 characters per key: up to 20 digits, 2 quotes and ", ".
  list.reserve(keys.size() * 24 + 2);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) list += ", ";
    list += "'" + std::to_string(keys[i]) + "'";
  }
  return list + ")";
}

PgResult PostgresKeystore::ConstructAndExecuteBatchGetQuery(const std::vector<uint64_t>& keys) {
  return ExecuteRead("SELECT key, value FROM " + table_name_ + " WHERE key IN " + QuotedKeyList(keys) +
                     " AND index_name = " + std::to_string(hashed_index_name_) + ";");
}

PgResult PostgresKeystore::ExecuteRead(const std::string& sql) {
  PgResult result = RunFirst([&] {
    // The result is requested in binary format, so column 1 is the value's raw bytes.
    return ExecParamArrays(conn_.get(), sql, 0, nullptr, nullptr, nullptr, PgResultFormat::kBinary);
  });
  // Any status other than rows returned, an empty result included, fails the read.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    const std::string message = "Batch get failed: " + ConnectionError(conn_.get());
    result.reset();
    LogErrorAndThrow(message);
  }
  return result;
}

std::unordered_map<uint64_t, Bytes> PostgresKeystore::ExtractKeyValueMap(
    const PGresult* result, std::unordered_map<uint64_t, Bytes>* marked) const {
  std::unordered_map<uint64_t, Bytes> values;
  const int count = PQntuples(result);
  values.reserve(count);
  for (int row = 0; row < count; ++row) {
    // Column 0 is the key text, turned into a number by ParseStoredKey.
    const uint64_t key = ParseStoredKey(PQgetvalue(result, row, 0),
                                        static_cast<size_t>(PQgetlength(result, row, 0)), table_name_);
    const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(result, row, 1));
    // Column 2 is read only when marked is given. In the binary result, a boolean TRUE is a
    // non-zero first byte.
    const bool is_marked = marked != nullptr && PQgetvalue(result, row, 2)[0] != 0;
    (is_marked ? *marked : values)[key] = Bytes(data, data + PQgetlength(result, row, 1));
  }
  return values;
}

std::unordered_map<uint64_t, Bytes> PostgresKeystore::FetchValues(
    const std::vector<uint64_t>& keys) {
  PgResult result = ConstructAndExecuteBatchGetQuery(keys);
  return ExtractKeyValueMap(result.get());
}

ombrix::Array2D<uint8_t> PostgresKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  Log().info("Getting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) {
    Log().warning("No keys provided for batch retrieval");
    return {};
  }
  // Zero-filled, so keys with no row come back as zero rows.
  Bytes flat(FixedWidthBatchBytes(keys.size(), value_size_), 0);
  const std::unordered_map<uint64_t, Bytes> found = FetchValues(keys);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = found.find(keys[i]);
    if (it == found.end()) continue;
    // Shorter values are zero-padded, longer ones cut to the row width.
    std::memcpy(flat.data() + i * value_size_, it->second.data(),
                std::min<uint64_t>(value_size_, it->second.size()));
  }
  Log().info("Items successfully retrieved from Postgres");
  return ombrix::Array2D<uint8_t>(std::move(flat), value_size_);
}

std::vector<Bytes> PostgresKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) {
  Log().info("Getting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) {
    Log().warning("No keys provided for batch retrieval");
    return {};
  }
  // The map is put back into the order of keys, with empty Bytes where no row came back.
  std::vector<Bytes> values = ValuesInOrder(keys, FetchValues(keys));
  Log().info("Items successfully retrieved from Postgres");
  return values;
}

std::optional<std::vector<Bytes>> PostgresKeystore::ReadVariableThenEntries(
    const std::vector<uint64_t>& keys, const std::function<void(const std::vector<ValueView>&)>& read,
    const IndexStoreEntries& after) {
  // One statement: both parts read under one snapshot, so the entries no earlier than the values.
  std::string sql;
  // With no keys, only the entries part is queried.
  if (!keys.empty()) {
    sql = "SELECT key, value, FALSE FROM " + table_name_ + " WHERE key IN " + QuotedKeyList(keys) +
          " AND index_name = " + std::to_string(hashed_index_name_) + " UNION ALL ";
  }
  // The third column is TRUE for these rows, which is how ExtractKeyValueMap tells them from the
  // values part.
  sql += "SELECT key, value, TRUE FROM " + after.table_name + " WHERE key IN " + QuotedKeyList(after.keys) +
         " AND index_name = " + std::to_string(PostgresStoreId(after.hashed_index_name, BackingStoreType::INDEX)) +
         ";";
  const PgResult result = ExecuteRead(sql);
  std::unordered_map<uint64_t, Bytes> found_after;
  const std::vector<Bytes> values = ValuesInOrder(keys, ExtractKeyValueMap(result.get(), &found_after));
  // read gets views of the local copies in values, which exist only until this method returns.
  read(std::vector<ValueView>(values.begin(), values.end()));
  // The entries come back in the order of after.keys, with empty Bytes where none was found.
  return ValuesInOrder(after.keys, found_after);
}

std::vector<uint8_t> PostgresKeystore::BatchSwapVariable(const std::vector<uint64_t>& keys,
                                                         const std::vector<Bytes>& expected,
                                                         const std::vector<Bytes>& values) {
  CheckSwapBatch(keys, expected, values);
  std::vector<uint8_t> swapped(keys.size(), 0);
  // An empty batch sends no statement and returns an empty result.
  if (keys.empty()) return swapped;
  // Rows are taken in the order of their key texts, as every batch write takes them, part by part
  // (replaced rows by the number of their expected bytes).
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return KeyTextPlace(keys[a]) < KeyTextPlace(keys[b]); });
  // The map runs the parts in SwapPart order. Replaces are grouped by expected length because a
  // replace statement binds that length once, as $1, for all of its rows.
  std::map<std::pair<SwapPart, size_t>, std::vector<size_t>> parts;
  for (size_t i : order) {
    // An empty expected means add, an empty value means remove, and anything else means replace.
    const SwapPart part = expected[i].empty() ? SwapPart::kAdd
                          : values[i].empty()   ? SwapPart::kRemove
                                                : SwapPart::kReplace;
    parts[{part, part == SwapPart::kReplace ? expected[i].size() : 0}].push_back(i);
  }
  std::vector<std::string> key_texts(keys.size());
  // Maps a returned key text back to its index. The string_views point into key_texts, which is
  // not resized afterwards. emplace keeps the first occurrence, so a repeated key's result is
  // credited to its first index.
  std::unordered_map<std::string_view, size_t> position;
  position.reserve(keys.size());
  std::vector<Bytes> proposed(keys.size());  // of a replaced row: its expected bytes, then its value
  std::vector<const Bytes*> sent(keys.size());  // what each row sends besides its key
  for (size_t i = 0; i < keys.size(); ++i) {
    key_texts[i] = std::to_string(keys[i]);
    position.emplace(key_texts[i], i);
    // An add sends the new value and a remove sends the expected bytes. A replace sends expected
    // followed by value, which its statement splits at $1 bytes.
    sent[i] = expected[i].empty() ? &values[i] : values[i].empty() ? &expected[i] : &proposed[i];
    if (sent[i] != &proposed[i]) continue;
    proposed[i] = expected[i];
    // For example, expected "ab" and value "xyz" send "abxyz" with length 2; a stored value
    // beginning "ab" becomes "xyz".
    proposed[i].insert(proposed[i].end(), values[i].begin(), values[i].end());
  }
  // All parts in one transaction, so that no inserted absent row is ever seen.
  PgResult result = RunGuarded(
      [&] {
        // Each run of the body starts from all zeros.
        std::fill(swapped.begin(), swapped.end(), 0);
        std::vector<uint64_t> inserted;
        PgResult last;
        for (const auto& [part_and_length, rows] : parts) {
          const auto [part, length] = part_and_length;
          for (size_t begin = 0; begin < rows.size(); begin += kRowsPerStatement) {
            const std::span<const size_t> chunk(rows.data() + begin,
                                                std::min<size_t>(kRowsPerStatement, rows.size() - begin));
            last = ExecuteSwapPart(part, length, chunk, key_texts, sent);
            // A failed statement is returned as it is, and the status check after RunGuarded
            // reports it.
            if (PQresultStatus(last.get()) != PGRES_TUPLES_OK) return last;
            for (int row = 0; row < PQntuples(last.get()); ++row) {
              const auto found = position.find(PQgetvalue(last.get(), row, 0));
              if (found == position.end()) continue;
              const size_t i = found->second;
              // A replace of an absent key inserts the whole concatenation, whose length exceeds
              // values[i].size() because expected is non-empty. For example, "abxyz" has length 5,
              // not 3, so the row counts as inserted, not swapped.
              const bool absent = part == SwapPart::kReplace &&
                                  std::strtoull(PQgetvalue(last.get(), row, 1), nullptr, 10) != values[i].size();
              if (absent) {
                inserted.push_back(keys[i]);
              } else {
                swapped[i] = 1;
              }
            }
          }
        }
        if (inserted.empty()) return last;
        // The rows a replace inserted by mistake are deleted in the same transaction. RETURNING
        // gives a tuples status, which matches the check after RunGuarded.
        const std::string removal = "DELETE FROM " + table_name_ + " WHERE key IN " + QuotedKeyList(inserted) +
                                    " AND index_name = " + std::to_string(hashed_index_name_) + " RETURNING key;";
        return Exec(conn_.get(), removal);
      },
      Transaction::kAlways);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogErrorAndThrow("Batch compare-and-set failed: " + StatementError(result.get(), conn_.get()));
  }
  return swapped;
}

std::string PostgresKeystore::SwapPartStatement(SwapPart part, uint64_t rows) const {
  const std::string& table = table_name_;
  const std::string store_id = std::to_string(hashed_index_name_);
  // A replace's parameters start at $2, because $1 carries the expected length.
  const uint64_t first = part == SwapPart::kReplace ? 2 : 1;
  std::string input;
  for (uint64_t row = 0; row < rows; ++row) {
    // Row n binds $first+2n as key and $first+2n+1 as bytes. For example, replace row 1 gives
    // ($4::varchar, $5::bytea, <store id>).
    const uint64_t key = first + 2 * row;
    input += (row == 0 ? "($" : ", ($") + std::to_string(key) + "::varchar, $" + std::to_string(key + 1) +
             "::bytea" + (part == SwapPart::kRemove ? ")" : ", " + store_id + ")");
  }
  if (part == SwapPart::kRemove) {
    // A row is deleted when its value starts with the expected bytes, under the same length rule
    // as MemoryKeystore's swap; only deleted keys are returned.
    return "DELETE FROM " + table + " AS stored USING (VALUES " + input + ") AS input (key, expected) WHERE "
           "stored.index_name = " + store_id + " AND stored.key = input.key AND "
           "substring(stored.value FROM 1 FOR length(input.expected)) = input.expected AND (length(input.expected) >= " +
           std::to_string(kSwapPrefixBytes) + " OR length(stored.value) = length(input.expected)) RETURNING stored.key;";
  }
  const std::string insert = "INSERT INTO " + table + " AS stored (key, value, index_name) VALUES " + input +
                             " ON CONFLICT (key, index_name) DO UPDATE SET value = ";
  if (part == SwapPart::kAdd) {
    // Inserts an absent key, or overwrites an existing row only when its stored value is empty.
    return insert + "EXCLUDED.value WHERE stored.value = ''::bytea RETURNING stored.key;";
  }
  // The new value is the sent bytes after the first $1. The prefix and length rule is checked
  // against the stored row, and octet_length of the row as it ends up is returned, so the caller
  // can spot an insert.
  return insert + "substring(EXCLUDED.value FROM $1::integer + 1) WHERE substring(stored.value FROM 1 FOR "
                  "$1::integer) = substring(EXCLUDED.value FROM 1 FOR $1::integer) AND ($1::integer >= " +
         std::to_string(kSwapPrefixBytes) + " OR octet_length(stored.value) = $1::integer) RETURNING stored.key, "
                  "octet_length(stored.value);";
}

PgResult PostgresKeystore::ExecuteSwapPart(SwapPart part, size_t expected_length, std::span<const size_t> rows,
                                           const std::vector<std::string>& key_texts,
                                           const std::vector<const Bytes*>& sent) {
  StatementParameters parameters;
  const std::string length_text = std::to_string(expected_length);
  if (part == SwapPart::kReplace) {
    // The shared expected length goes first, as text, to match $1 in SwapPartStatement.
    parameters.values.push_back(length_text.c_str());
    parameters.lengths.push_back(0);
    parameters.formats.push_back(0);
  }
  for (size_t i : rows) {
    // As in AddBatchPushParameters, an empty payload is sent as "" so it is not taken as NULL.
    const char* data = sent[i]->empty() ? "" : reinterpret_cast<const char*>(sent[i]->data());
    parameters.values.insert(parameters.values.end(), {key_texts[i].c_str(), data});
    parameters.lengths.insert(parameters.lengths.end(), {0, static_cast<int>(sent[i]->size())});
    parameters.formats.insert(parameters.formats.end(), {0, 1});
  }
  const int count = static_cast<int>(parameters.values.size());
  const size_t p = static_cast<size_t>(part);
  // Each part's full-size statement is prepared once per keystore. A failed PREPARE is returned,
  // and the caller's status check reports it.
  if (rows.size() == kRowsPerStatement && !full_swap_prepared_[p]) {
    PgResult prepared = Prepare(conn_.get(), kFullSwapStatements[p], SwapPartStatement(part, rows.size()), 0);
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) return prepared;
    full_swap_prepared_[p] = true;
  }
  if (rows.size() == kRowsPerStatement) {
    return ExecPrepared(conn_.get(), kFullSwapStatements[p], count, parameters.values.data(),
                        parameters.lengths.data(), parameters.formats.data(), PgResultFormat::kText);
  }
  // Partial chunks build and send their statement text on each call.
  return ExecParamArrays(conn_.get(), SwapPartStatement(part, rows.size()), count, parameters.values.data(),
                         parameters.lengths.data(), parameters.formats.data(), PgResultFormat::kText);
}

void PostgresKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  Log().info("Deleting " + std::to_string(keys.size()) + " items from Postgres");
  // With no keys nothing is sent, and no success line is logged.
  if (keys.empty()) return;
  const std::string sql = "DELETE FROM " + table_name_ + " WHERE key IN " + QuotedKeyList(keys) +
                          " AND index_name = " + std::to_string(hashed_index_name_) + ";";
  PgResult result =
      RunGuarded([&] { return Exec(conn_.get(), sql); }, Transaction::kAlwaysByKey);
  // The DELETE has no RETURNING, so success is a command status, not a tuples status.
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogErrorAndThrow("Batch delete failed: " + StatementError(result.get(), conn_.get()));
  }
  Log().info("Items successfully deleted from Postgres");
}

}  // namespace ombrix_encrypted_index::internal::backing_store
