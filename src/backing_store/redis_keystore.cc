/*
 * Carries out the single-item, config-item and whole-index operations of the Redis keystore over
 * its one connection. Plain commands go through Command and WithReconnect, which reopens a closed
 * connection once and sends again. ExpectReply and ThrowCommandFailure turn a missing reply or an
 * error reply into a logged exception. Once GuardWrites or RequireUnchanged has set an entry,
 * writes to the store hash go through Eval instead, which puts Lua checks of those entries in
 * front of the script, so the check and the write run as one server-side step. Config items live
 * in the table-name hash and report failures in their own words through LogAndThrowConfigFailure.
 */
#include "backing_store/redis_keystore.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "backing_store/failure.h"
#include "backing_store/redis_layout.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

// Compare-and-set of one hash field (KEYS[1] the hash; ARGV: field, expected, new value), compared
// and written inside one script, which Redis runs without interleaving.
constexpr std::string_view kSwapFieldScript = R"lua(
local current = redis.call('HGET', KEYS[1], ARGV[1])
if (not current and ARGV[2] == '') or current == ARGV[2] then
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[3])
  return 1
end
return 0
)lua";

// Put in front of a script on a guarded store: the guard's hash is the last key, its field and
// expected value the last two arguments (an absent field reads as empty); -1 means the guard
// refused and nothing was written.
constexpr const char* kGuardCheck = R"lua(
if (redis.call('HGET', KEYS[#KEYS], ARGV[#ARGV - 1]) or '') ~= ARGV[#ARGV] then return -1 end
)lua";

// Put in front of the guard's check where an entry is required unchanged: its field and expected
// value are the last two arguments, taken off before the guard's check reads its own; and after
// that check: -2 means the required entry holds another value and nothing was written.
constexpr const char* kRequiredTaken = R"lua(
local required_field, required_value = ARGV[#ARGV - 1], ARGV[#ARGV]
ARGV[#ARGV] = nil
ARGV[#ARGV] = nil
)lua";
// Runs after kGuardCheck, so a refused guard returns -1 before this check is reached. It reads
// KEYS[#KEYS], the guard's hash, because the required entry lies in that same index store.
constexpr const char* kRequiredCheck = R"lua(
if (redis.call('HGET', KEYS[#KEYS], required_field) or '') ~= required_value then return -2 end
)lua";

// The guarded form of DeleteIndex (KEYS[1] the store hash, KEYS[2] the map hash, then the guard's
// hash): removes both, but keeps the guard's entry when it lies in this store and holds a value.
constexpr std::string_view kGuardedDeleteScript = R"lua(
local kept = false
if KEYS[1] == KEYS[#KEYS] then kept = redis.call('HGET', KEYS[1], ARGV[#ARGV - 1]) end
redis.call('DEL', KEYS[1], KEYS[2])
if kept and kept ~= '' then redis.call('HSET', KEYS[1], ARGV[#ARGV - 1], kept) end
return 1
)lua";

// Removes the config fields ARGV[1] and ARGV[2] of hash KEYS[1] while ARGV[1] holds ARGV[3].
constexpr std::string_view kDeleteConfigWhileScript = R"lua(
if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[3] then
  redis.call('HDEL', KEYS[1], ARGV[1], ARGV[2])
  return 1
end
return 0
)lua";

// ARGV[1] = HSET or HDEL; ARGV[2 .. #ARGV - 2] its fields (with values for HSET), run on KEYS[1]
// in slices of 1000 arguments (whole field and value pairs), as many as Lua's unpack takes.
constexpr const char* kFieldCommandScript = R"lua(
local last = #ARGV - 2
for first = 2, last, 1000 do
  redis.call(ARGV[1], KEYS[1], unpack(ARGV, first, math.min(first + 999, last)))
end
return 1
)lua";

// Reinterprets the bytes as chars without copying, so the view is valid only while `bytes` lives.
std::string_view View(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Copies by `len` rather than up to a terminator, so values containing zero bytes come back whole.
std::string ReplyText(const redisReply* reply) { return std::string(reply->str, reply->len); }

}  // namespace

// store_hash_ and map_hash_ are derived from hashed_index_name_ in the initializer list. This
// works because the header declares hashed_index_name_ before them; reordering those fields would
// derive both keys from an uninitialized value.
RedisKeystore::RedisKeystore(ombrix::DBConfig location, const std::string& index_name,
                             const uint64_t& hashed_index_name, const BackingStoreType& type)
    : index_name_(index_name),
      hashed_index_name_(StoreId(hashed_index_name, type)),
      store_type_(type),
      store_hash_(StoreHashKey(hashed_index_name_)),
      map_hash_(MapHashKey(hashed_index_name_)) {
  // The table name is checked before any connection is opened, so a refused name leaves nothing to
  // close.
  table_name_ = RequiredSetting(location.table_name, kTableNameNotSet);
  CheckRedisTableName(table_name_);
  connection_string_ = location.connection_string;
  context_ = OpenKeystoreConnection(connection_string_);
}

RedisReplyPtr RedisKeystore::WithReconnect(
    const std::function<RedisReplyPtr(redisContext*)>& send) {
  // A command whose reply never came left the connection unusable: this one opens it again. The
  // command itself is not sent again, since it may have taken effect.
  if (ReadTimedOut(context_.get())) Reconnect();
  RedisReplyPtr reply = send(context_.get());
  // The second send happens only when the connection was lost without a read timeout and Reconnect
  // succeeded. Otherwise the first reply goes back to the caller, possibly null, and the caller's
  // RedisCommandFailed check throws.
  if (!ConnectionLost() || ReadTimedOut(context_.get()) || !Reconnect()) return reply;
  return send(context_.get());
}

void RedisKeystore::PushPipeline(const std::function<void()>& queue, size_t count) {
  // As in WithReconnect, a pipeline whose replies timed out earlier left the connection unusable,
  // so it is opened anew first.
  if (ReadTimedOut(context_.get())) Reconnect();
  queue();
  try {
    ExecuteRedisPushCommands(count);
  } catch (const std::runtime_error&) {
    if (!ConnectionLost() || ReadTimedOut(context_.get()) || !Reconnect()) throw;
    // Reconnect replaced the context, and the commands queued on the old one went with it, so they
    // are queued again before `count` replies are read once more.
    queue();
    ExecuteRedisPushCommands(count);
  }
}

bool RedisKeystore::Reconnect() {
  // errstr is read from the old context before the assignment below replaces it.
  Log().warning(std::string("Redis connection lost, reconnecting: ") + context_->errstr);
  try {
    context_ = OpenKeystoreConnection(connection_string_);
  } catch (const BackendTimeoutError& e) {
    // Connecting again would only wait once more: the operation ends with the timeout.
    Log().error(std::string("Redis reconnection failed: ") + e.what());
    // A timeout is rethrown rather than turned into false, so the caller never retries on a link
    // that just timed out.
    throw;
  } catch (const std::exception& e) {
    Log().warning(std::string("Redis reconnection failed: ") + e.what());
    // False makes WithReconnect and PushPipeline hand on the original failure instead of sending
    // again.
    return false;
  }
  Log().info("Redis connection re-established");
  return true;
}

void RedisKeystore::LogAndThrowConfigFailure(ombrix::LogLevel level, const std::string& logged,
                                             const std::string& thrown) const {
  Log().log(level, logged);
  ThrowCommandFailed(context_.get(), thrown);
}

void RedisKeystore::ThrowCommandFailure(const std::string& failure) const {
  const std::string message = failure + ": " + Reason();
  // A read timeout becomes BackendTimeoutError; any other failure takes LogErrorAndThrow's default
  // exception type.
  if (ReadTimedOut(context_.get())) LogErrorAndThrow<BackendTimeoutError>(message);
  LogErrorAndThrow(message);
}

RedisReplyPtr RedisKeystore::ExpectReply(RedisReplyPtr reply, const char* failure) const {
  // This check comes first because the reply may be null; only a non-null reply is inspected for
  // an error type below.
  if (RedisCommandFailed(context_.get(), reply.get())) ThrowCommandFailure(failure);
  if (reply->type == REDIS_REPLY_ERROR) {
    LogErrorAndThrow(std::string(failure) + ": " + ReplyText(reply.get()));
  }
  return reply;
}

void RedisKeystore::GuardWrites(std::optional<WriteGuard> guard) {
  guard_ = std::move(guard);
  if (!guard_) return;
  // The guard always lies in the INDEX store of the guard's index, whatever role this keystore
  // has.
  guard_hash_ = StoreHashKey(StoreId(guard_->hashed_index_name, BackingStoreType::INDEX));
  // Encoded as 8 little-endian bytes, like every key field in a store hash.
  guard_field_ = LittleEndianBytes(guard_->key);
}

void RedisKeystore::RequireUnchanged(std::optional<WriteGuard> required) {
  required_ = std::move(required);
  if (!required_) return;
  // The same hash as the guard's: both lie in the index store of one index.
  if (!guard_) guard_hash_ = StoreHashKey(StoreId(required_->hashed_index_name, BackingStoreType::INDEX));
  // Uses the same 8-byte little-endian encoding as the guard field, so the Lua check compares like
  // with like.
  required_field_ = LittleEndianBytes(required_->key);
}

RedisReplyPtr RedisKeystore::Eval(std::string_view script, const std::vector<std::string_view>& keys,
                                  const std::vector<std::string_view>& args, const char* failure,
                                  FailureReplies failure_replies, GuardCheck guard_check) {
  // A script is guarded only when a guard or a required entry is set and the caller did not pass
  // GuardCheck::kNone.
  const bool guarded = WritesChecked() && guard_check == GuardCheck::kOnGuardedStore;
  const bool required = guarded && required_;
  // kRequiredTaken comes first so that the required pair is popped from ARGV before kGuardCheck
  // reads the last two arguments. kRequiredCheck comes after the guard check, so a refused guard
  // (-1) wins over a changed entry (-2).
  const std::string text = !guarded   ? std::string(script)
                           : required ? kRequiredTaken + std::string(kGuardCheck) + kRequiredCheck + std::string(script)
                                      : kGuardCheck + std::string(script);
  // The guard's hash counts as one more key. Example: for a guarded SwapItem the keys are {store
  // hash}, so the count is "2", and ARGV becomes field, expected, new, guard field, guard
  // expected: the guard check reads ARGV[4] and ARGV[5], and the swap script reads ARGV[1..3].
  const std::string key_count = std::to_string(keys.size() + (guarded ? 1 : 0));
  std::vector<std::string_view> argv = {"EVAL", text, key_count};
  argv.insert(argv.end(), keys.begin(), keys.end());
  if (guarded) argv.push_back(guard_hash_);
  argv.insert(argv.end(), args.begin(), args.end());
  // Without a guard, its check reads a field no store holds (8-byte keys), as empty as expected.
  if (guard_ && guarded) argv.insert(argv.end(), {{guard_field_.data(), guard_field_.size()}, View(guard_->expected)});
  if (!guard_ && guarded) argv.insert(argv.end(), {std::string_view(""), std::string_view("")});
  // These arguments are appended last, after the guard's pair, because kRequiredTaken removes
  // exactly the final two arguments.
  if (required) argv.insert(argv.end(), {{required_field_.data(), required_field_.size()}, View(required_->expected)});
  // Each view points into `text`, `key_count`, the callers' strings or the guard fields. All of
  // these outlive the send, and the explicit lengths keep binary fields intact.
  std::vector<const char*> pointers;
  std::vector<size_t> lengths;
  pointers.reserve(argv.size());
  lengths.reserve(argv.size());
  for (std::string_view arg : argv) {
    pointers.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  // After a lost connection the whole script, checks included, may be sent a second time on the
  // new connection.
  RedisReplyPtr reply = WithReconnect([&](redisContext* context) {
    return SendRedisCommandArgv(context, static_cast<int>(pointers.size()), pointers.data(), lengths.data());
  });
  if (RedisCommandFailed(context_.get(), reply.get())) ThrowCommandFailure(failure);
  // With kReturn an error reply comes back to the caller. The reply is known to be non-null here,
  // so the integer checks below can read it.
  if (failure_replies == FailureReplies::kThrow) reply = ExpectReply(std::move(reply), failure);
  // -1 comes only from kGuardCheck, meaning the guard entry no longer holds its expected value and
  // nothing was written.
  if (guarded && reply->type == REDIS_REPLY_INTEGER && reply->integer == -1) {
    Log().error(kIndexGoneMessage);
    throw IndexGoneError(kIndexGoneMessage);
  }
  if (required && reply->type == REDIS_REPLY_INTEGER && reply->integer == -2) {
    throw RequiredEntryChangedError("The entry this write requires unchanged holds another value; nothing was written");
  }
  return reply;
}

// Used only when WritesChecked holds. kFieldCommandScript takes `#ARGV - 2` as its last argument,
// assuming the guard's pair ends ARGV (a required pair has already been removed). Example: HSET
// with two pairs gives ARGV = HSET f1 v1 f2 v2 gf ge, so the script calls unpack(ARGV, 2, 5).
void RedisKeystore::RunGuardedFieldCommand(const char* command, const std::vector<std::string_view>& arguments) {
  std::vector<std::string_view> args;
  args.reserve(arguments.size() + 1);
  args.push_back(command);
  args.insert(args.end(), arguments.begin(), arguments.end());
  Eval(kFieldCommandScript, {store_hash_}, args, "EVAL command failed");
}

void RedisKeystore::PushItem(const uint64_t& key, const Bytes& value) {
  Log().info("Pushing item to Redis");
  auto field = LittleEndianBytes(key);
  // On a guarded store the single HSET goes through the guarded script, so it is refused when the
  // guard entry has changed.
  if (WritesChecked()) {
    RunGuardedFieldCommand("HSET", {{field.data(), field.size()}, View(value)});
    return;
  }
  ExpectReply(
      Command("HSET %b %b %b", store_hash_.data(), store_hash_.size(),
                       field.data(), field.size(), value.data(), value.size()),
      "HSET command failed");
  Log().info("Item successfully pushed to Redis");
}

// Always goes through Eval, so it is guarded whenever a guard is set. An empty `expected` matches
// an absent field and also a field holding an empty value. Only a script result of 1 counts as
// swapped.
bool RedisKeystore::SwapItem(const uint64_t& key, const Bytes& expected, const Bytes& value) {
  auto field = LittleEndianBytes(key);
  RedisReplyPtr reply = Eval(kSwapFieldScript, {store_hash_},
                             {{field.data(), field.size()}, View(expected), View(value)}, "EVAL command failed");
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

Bytes RedisKeystore::GetItem(const uint64_t& key) {
  Log().info("Getting item from Redis");
  auto field = LittleEndianBytes(key);
  RedisReplyPtr reply =
      ExpectReply(Command("HGET %b %b", store_hash_.data(),
                                   store_hash_.size(), field.data(), field.size()),
                  "HGET command failed");
  Bytes value;
  // A nil reply leaves `value` empty, so an absent key and an empty stored value look the same to
  // the caller.
  if (reply->type == REDIS_REPLY_STRING) value.assign(reply->str, reply->str + reply->len);
  Log().info("Item successfully retrieved from Redis");
  return value;
}

void RedisKeystore::DeleteItem(const uint64_t& key) {
  Log().info("Deleting item from Redis");
  auto field = LittleEndianBytes(key);
  if (WritesChecked()) {
    // HDEL of an absent field is not an error, in either the guarded or the plain path.
    RunGuardedFieldCommand("HDEL", {{field.data(), field.size()}});
    return;
  }
  ExpectReply(Command("HDEL %b %b", store_hash_.data(), store_hash_.size(),
                               field.data(), field.size()),
              "HDEL command failed");
  Log().info("Item successfully deleted from Redis");
}

void RedisKeystore::PushConfigItem(const std::string& name, const Bytes& value) {
  // Not sent through ExpectReply, so that a connection failure can be logged at CRITICAL with a
  // text other than the one thrown.
  RedisReplyPtr reply = Command("HSET %b %b %b", table_name_.data(), table_name_.size(),
                                         name.data(), name.size(), value.data(), value.size());
  if (RedisCommandFailed(context_.get(), reply.get())) {
    LogAndThrowConfigFailure(ombrix::LogLevel::CRITICAL, "Redis HSET error: connection failure. " + Reason(),
                "Redis set_item error: connection failure. " + Reason());
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    LogErrorAndThrow("Redis HSET error: " + ReplyText(reply.get()));
  }
}

Bytes RedisKeystore::LoadConfigItem(const std::string& name) {
  RedisReplyPtr reply =
      Command("HGET %b %b", table_name_.data(), table_name_.size(), name.data(), name.size());
  if (RedisCommandFailed(context_.get(), reply.get())) {
    LogAndThrowConfigFailure(ombrix::LogLevel::CRITICAL, "Redis HGET error: connection failure. " + Reason(),
                "Redis get_item error: connection failure. " + Reason());
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    LogErrorAndThrow("Redis HGET error: " + ReplyText(reply.get()));
  }
  if (reply->type == REDIS_REPLY_NIL) {
    // "<index name>.oei" / ".ovs" is reported to the caller by its index name alone.
    std::string index_name = name.size() < 4 ? name : name.substr(0, name.size() - 4);
    LogAndThrowConfigFailure(ombrix::LogLevel::ERROR, "Index name '" + name + "' does not exist in Redis.",
                "Index name '" + index_name + "' does not exist in Redis.");
  }
  // A reply that is neither nil nor a string yields empty bytes rather than an exception.
  if (reply->type != REDIS_REPLY_STRING) return {};
  return Bytes(reply->str, reply->str + reply->len);
}

bool RedisKeystore::SwapConfigItem(const std::string& name, const Bytes& expected,
                                   const Bytes& value) {
  // Sent as a plain EVAL with a literal key count of 1, never through Eval, so config swaps are
  // never guarded.
  RedisReplyPtr reply = Command("EVAL %b 1 %b %b %b %b", kSwapFieldScript.data(), kSwapFieldScript.size(), table_name_.data(), table_name_.size(), name.data(),
                                name.size(), expected.data(), expected.size(), value.data(), value.size());
  if (RedisCommandFailed(context_.get(), reply.get())) {
    LogAndThrowConfigFailure(ombrix::LogLevel::CRITICAL, "Redis EVAL error: connection failure. " + Reason(),
                "Redis set_item error: connection failure. " + Reason());
  }
  if (reply->type == REDIS_REPLY_ERROR) LogErrorAndThrow("Redis EVAL error: " + ReplyText(reply.get()));
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

bool RedisKeystore::ConfigItemExists(const std::string& name) {
  RedisReplyPtr reply = Command("HEXISTS %b %b", table_name_.data(), table_name_.size(),
                                         name.data(), name.size());
  if (RedisCommandFailed(context_.get(), reply.get())) {
    const std::string message = "Redis HEXISTS error: connection failure. " + Reason();
    LogAndThrowConfigFailure(ombrix::LogLevel::ERROR, message, message);
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    LogErrorAndThrow("Redis HEXISTS error: " + ReplyText(reply.get()));
  }
  // HEXISTS answers 1 or 0. Any other reply shape reads as absent.
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

void RedisKeystore::DeleteIndex() {
  Log().info("Deleting index from Redis");
  if (store_type_ == BackingStoreType::CONFIG) {
    const std::string oei = index_name_ + ".oei";
    const std::string ovs = index_name_ + ".ovs";
    RedisReplyPtr reply =
        ExpectReply(Command("HDEL %b %b %b", table_name_.data(), table_name_.size(), oei.data(), oei.size(),
                            ovs.data(), ovs.size()),
                    "HDEL command failed");
    // The HDEL count is 0, 1 or 2, depending on how many of the two config fields were present.
    if (reply->integer != 0) {
      Log().info("Deleted " + std::to_string(reply->integer) + " config items for index " +
                 index_name_);
    } else {
      Log().warning("No config items found for index " + index_name_ + " to delete.");
    }
  } else if (guard_) {
    // Eval appends the guard's hash as KEYS[3]. The guard check runs first, so a changed guard
    // throws IndexGoneError and nothing is deleted. The script keeps the guard entry only when
    // KEYS[1] equals that hash, that is, when this store is the guarding one.
    Eval(kGuardedDeleteScript, {store_hash_, map_hash_}, {}, "EVAL command failed");
  } else {
    const std::string not_found =
        "No index found with name " + std::to_string(hashed_index_name_) + " to delete.";
    // Two separate DELs, so each hash that was already absent gets its own warning.
    RedisReplyPtr entries = ExpectReply(
        Command("DEL %b", store_hash_.data(), store_hash_.size()),
        "DEL command failed");
    if (entries->integer == 0) Log().warning(not_found);
    RedisReplyPtr map = ExpectReply(Command("DEL %b", map_hash_.data(), map_hash_.size()),
                                    "DEL command failed");
    if (map->integer == 0) Log().warning(not_found);
  }
  Log().info("Index successfully deleted from Redis");
}

bool RedisKeystore::DeleteConfigItemsWhile(const Bytes& params) {
  const std::string oei = index_name_ + ".oei";
  const std::string ovs = index_name_ + ".ovs";
  // Removes both config fields only while the ".oei" field holds exactly `params`. It returns true
  // when they were removed and false when the field holds anything else or is absent.
  RedisReplyPtr reply = ExpectReply(
      Command("EVAL %b 1 %b %b %b %b", kDeleteConfigWhileScript.data(), kDeleteConfigWhileScript.size(),
              table_name_.data(), table_name_.size(), oei.data(), oei.size(), ovs.data(), ovs.size(),
              params.data(), params.size()),
      "EVAL command failed");
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

uint64_t RedisKeystore::GetTotalSize() {
  RedisReplyPtr reply = ExpectReply(
      Command("HLEN %b", store_hash_.data(), store_hash_.size()),
      "HLEN command failed");
  // HLEN counts every field of the store hash, including fields that GetAllKeys skips for not
  // being 8 bytes long.
  return reply->type == REDIS_REPLY_INTEGER ? static_cast<uint64_t>(reply->integer) : 0;
}

std::vector<uint64_t> RedisKeystore::GetAllKeys() {
  Log().info("Getting all keys from Redis");
  RedisReplyPtr reply = ExpectReply(
      Command("HKEYS %b", store_hash_.data(), store_hash_.size()),
      "HKEYS command failed");
  std::vector<uint64_t> keys;
  if (reply->type == REDIS_REPLY_ARRAY) {
    keys.reserve(reply->elements);
    for (size_t i = 0; i < reply->elements; ++i) {
      const redisReply* field = reply->element[i];
      // Fields of another length were not written by a keystore; they are not keys.
      if (field->type == REDIS_REPLY_STRING && field->len == 8) {
        // Decodes the 8 little-endian bytes written by LittleEndianBytes back into the key.
        keys.push_back(FromLittleEndianBytes(field->str));
      }
    }
  }
  Log().info("Retrieved " + std::to_string(keys.size()) + " keys from Redis");
  return keys;
}

void RedisKeystore::FlushRedis() {
  // FLUSHDB clears only the database the connection selected, but that includes every index stored
  // in it.
  ExpectReply(Command("FLUSHDB"), "FLUSHDB command failed");
}

}  // namespace ombrix_encrypted_index::internal::backing_store
