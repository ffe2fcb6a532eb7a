// RedisKeystore: the Keystore of one store (one role of one index) held in Redis hashes, over one
// blocking connection of its own that the constructor opens and the destructor closes.
//
// Layout, all in the database that the connection string selects:
//   store hash  key = the 8 bytes of the store id, least significant first; fields = the 8
//               little-endian bytes of each key; values = the stored bytes.
//   map hash    key = the store id in decimal text; fields = the map key and the version key in
//               decimal text; values = the map bytes and the version in decimal text. Written only
//               by the compare-and-set script of PushMap.
//   config hash key = the location's table name; fields "<index name>.oei" / "<index name>.ovs".
//
// A connection that the server closed (a restart, a dropped link) is opened again once, when a
// command of an operation finds it closed; that command (or pipeline) is then sent again on the
// new connection. A command that got no reply within the read timeout throws BackendTimeoutError
// and is never sent again; the next operation opens the connection anew, and ends with
// BackendTimeoutError when that connection, too, times out. The connection belongs to the process that opened it: in a forked child every
// command throws (process_bound.h).
//
// A guarded store (GuardWrites) writes and removes keys through server-side scripts that compare
// the guard's field of the guarding store hash first, in the same database.
//
// Thread-safety: none; one keystore serves one thread at a time. Processes sharing a store stay
// consistent through PushMap, which runs as one server-side script.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backing_store/keystore.h"
#include "backing_store/process_bound.h"
#include "backing_store/redis_connection.h"
#include "core/logger.h"
#include "core/types.h"

namespace ombrix_encrypted_index::internal::backing_store {

class RedisKeystore : public Keystore {
 public:
  // Connects as the location's connection string says (see OpenKeystoreConnection). Throws
  // std::bad_optional_access naming the field (MissingLocationSetting) without a table name;
  // every failure leaves nothing open and logs
  // nothing beyond PING's line (the factory reports it).
  RedisKeystore(ombrix::DBConfig location, const std::string& index_name,
                const uint64_t& hashed_index_name, const BackingStoreType& type);
  ~RedisKeystore() override = default;

  void BatchPushItems(const std::vector<uint64_t>& keys,
                      const ombrix::Array2D<uint8_t>& values) override;
  void BatchPushVariable(const std::vector<uint64_t>& keys,
                         const std::vector<Bytes>& values) override;
  void PushItem(const uint64_t& key, const Bytes& value) override;
  bool PushMap(const uint64_t& map_key, const Bytes& map, const uint64_t& version_key,
               const uint64_t& expected_version) override;
  bool SwapItem(const uint64_t& key, const Bytes& expected, const Bytes& value) override;
  std::vector<uint8_t> BatchSwapVariable(const std::vector<uint64_t>& keys, const std::vector<Bytes>& expected,
                                         const std::vector<Bytes>& values) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(const uint64_t& key) override;
  Bytes GetItem(const uint64_t& key) override;
  std::pair<Bytes, uint64_t> GetMap(const uint64_t& map_key, const uint64_t& version_key) override;
  // One read-only script over the map hash and the store hash.
  MapRead GetMapUnlessHeld(const uint64_t& map_key, const uint64_t& version_key, const HeldMap& held,
                           const std::vector<uint64_t>& keys) override;
  // Values whose stored length is not value_size_ are cut or zero-padded, so rows stay aligned.
  ombrix::Array2D<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  // The last values and the entries after them in one read-only script; the values before the last
  // few thousand (more than Lua unpacks at once) first, with HMGET.
  void PushConfigItem(const std::string& name, const Bytes& value) override;
  Bytes LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  bool SwapConfigItem(const std::string& name, const Bytes& expected, const Bytes& value) override;
  void DeleteIndex() override;
  bool DeleteConfigItemsWhile(const Bytes& params) override;
  uint64_t GetTotalSize() override;
  std::vector<uint64_t> GetAllKeys() override;
  void SetValueSize(const uint64_t& size) override { value_size_ = size; }
  void GuardWrites(std::optional<WriteGuard> guard) override;
  void RequireUnchanged(std::optional<WriteGuard> required) override;

  // Empties the whole selected database (every index in it). Not used by the index itself.
  void FlushRedis();

  // Appends "HSET <hash> <key as 8 bytes> <value>" to the connection's output; nothing is sent.
  static void QueueRedisPushCommand(redisContext* context, const char* hash, size_t hash_length,
                                    const uint64_t& key, const uint8_t* value, size_t value_length);
  // Sends everything queued and reads `count` replies, all of them even when one is an error, so
  // the connection stays in step; then throws "HSET command failed in batch execution" if any
  // reply was missing or an error.
  void ExecuteRedisPushCommands(size_t count);
  // One HMGET of every key's field in the store hash; the reply is an array with one element per
  // key. Throws "HMGET command failed" otherwise.
  RedisReplyPtr PrepareRedisGetCommand(const std::vector<uint64_t>& keys);

 protected:
  std::optional<std::vector<Bytes>> ReadVariableThenEntries(
      const std::vector<uint64_t>& keys, const std::function<void(const std::vector<ValueView>&)>& read,
      const IndexStoreEntries& after) override;

 private:
  // Returns `reply` when the command was answered with anything but an error; otherwise logs
  // `failure` + ": " + the reason (the connection's error or the server's error reply) at ERROR
  // and throws it.
  RedisReplyPtr ExpectReply(RedisReplyPtr reply, const char* failure) const;

  // Sends one command (hiredis format) on the connection, reconnecting once when it was closed.
  template <typename... Args>
  RedisReplyPtr Command(const char* format, Args... args) {
    return WithReconnect(
        [&](redisContext* context) { return SendRedisCommand(context, format, args...); });
  }
  // Runs `send` on the connection; when the connection turned out to be closed, reconnects once
  // and runs it again on the new one.
  RedisReplyPtr WithReconnect(const std::function<RedisReplyPtr(redisContext*)>& send);
  // Queues `count` commands with `queue` and reads their replies (ExecuteRedisPushCommands),
  // queueing and sending them all again once after a reconnect when the connection was closed.
  void PushPipeline(const std::function<void()>& queue, size_t count);
  // Whether Eval throws for an error reply of the server, or hands it back.
  enum class FailureReplies { kThrow, kReturn };
  // Whether Eval puts the guard's check in front of a script (a script that only reads needs none).
  enum class GuardCheck { kOnGuardedStore, kNone };
  // Runs the Lua `script` with `keys` and `args`; on a guarded store (unless `guard_check` is kNone)
  // with the guard's check in front (its hash appended to the keys, its field and value to the arguments), throwing
  // IndexGoneError when the check refused; where an entry is required unchanged, its check follows
  // (its field and value appended after the guard's, and taken off again before the script runs),
  // throwing RequiredEntryChangedError when it refused. A command that got no reply throws `failure` with the
  // connection's reason; an error reply too, as ExpectReply does, unless `failure_replies` says
  // to return it.
  RedisReplyPtr Eval(std::string_view script, const std::vector<std::string_view>& keys,
                     const std::vector<std::string_view>& args, const char* failure,
                     FailureReplies failure_replies = FailureReplies::kThrow,
                     GuardCheck guard_check = GuardCheck::kOnGuardedStore);
  // On a guarded store: runs `command` (HSET with field and value pairs, or HDEL with fields) on
  // the store hash in one guarded script, in slices that Lua can unpack.
  void RunGuardedFieldCommand(const char* command, const std::vector<std::string_view>& arguments);

  // Whether writes go through guarded scripts: a guard or a required entry is set.
  bool WritesChecked() const { return guard_ || required_; }

  // Whether the connection is unusable (closed by the server or broken).
  bool ConnectionLost() const { return context_->err != 0; }
  // Why the connection failed, as hiredis tells it (never a part of the connection string).
  std::string Reason() const { return context_->errstr; }
  // Logs and throws "<failure>: <Reason()>", as BackendTimeoutError when no reply came in time.
  [[noreturn]] void ThrowCommandFailure(const std::string& failure) const;
  // For the config items, whose logged and thrown texts may differ: logs `logged` at `level` and
  // throws `thrown`, as BackendTimeoutError when no reply came in time.
  [[noreturn]] void LogAndThrowConfigFailure(ombrix::LogLevel level, const std::string& logged,
                                             const std::string& thrown) const;
  // Opens the connection again as the constructor did; false (logged at WARNING) when that fails,
  // BackendTimeoutError (logged at ERROR) when it timed out.
  bool Reconnect();

  uint64_t value_size_ = 8;
  std::optional<std::string> connection_string_;
  ProcessBound<RedisContextPtr> context_;
  std::string index_name_;
  uint64_t hashed_index_name_;
  std::string table_name_;
  BackingStoreType store_type_;
  std::string store_hash_;  // Redis key of the store hash: the store id as 8 little-endian bytes
  std::string map_hash_;    // Redis key of the map hash: the store id in decimal text
  // The guard (none: writes are not guarded), its store hash key and its field.
  std::optional<WriteGuard> guard_;
  std::string guard_hash_;
  std::array<char, 8> guard_field_{};
  // The entry required unchanged (none: none is), and its field in the guard's store hash.
  std::optional<WriteGuard> required_;
  std::array<char, 8> required_field_{};
};

}  // namespace ombrix_encrypted_index::internal::backing_store
