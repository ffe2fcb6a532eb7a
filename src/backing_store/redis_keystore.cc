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

// For the config items, whose logged and thrown texts may differ.
[[noreturn]] void LogAndThrow(ombrix::LogLevel level, const std::string& logged,
                              const std::string& thrown) {
  Log().log(level, logged);
  throw std::runtime_error(thrown);
}

std::string ReplyText(const redisReply* reply) { return std::string(reply->str, reply->len); }

}  // namespace

RedisKeystore::RedisKeystore(ombrix::DBConfig location, const std::string& index_name,
                             const uint64_t& hashed_index_name, const BackingStoreType& type)
    : index_name_(index_name),
      hashed_index_name_(StoreId(hashed_index_name, type)),
      store_type_(type),
      store_hash_(StoreHashKey(hashed_index_name_)),
      map_hash_(MapHashKey(hashed_index_name_)) {
  table_name_ = RequiredSetting(location.table_name, kTableNameNotSet);
  CheckRedisTableName(table_name_);
  connection_string_ = location.connection_string;
  context_ = OpenKeystoreConnection(connection_string_);
}

RedisReplyPtr RedisKeystore::WithReconnect(
    const std::function<RedisReplyPtr(redisContext*)>& send) {
  RedisReplyPtr reply = send(context_.get());
  if (!ConnectionLost() || !Reconnect()) return reply;
  return send(context_.get());
}

void RedisKeystore::PushPipeline(const std::function<void()>& queue, size_t count) {
  queue();
  try {
    ExecuteRedisPushCommands(count);
  } catch (const std::runtime_error&) {
    if (!ConnectionLost() || !Reconnect()) throw;
    queue();
    ExecuteRedisPushCommands(count);
  }
}

bool RedisKeystore::Reconnect() {
  Log().warning(std::string("Redis connection lost, reconnecting: ") + context_->errstr);
  try {
    context_ = OpenKeystoreConnection(connection_string_);
  } catch (const std::exception& e) {
    Log().warning(std::string("Redis reconnection failed: ") + e.what());
    return false;
  }
  Log().info("Redis connection re-established");
  return true;
}

RedisReplyPtr RedisKeystore::ExpectReply(RedisReplyPtr reply, const char* failure) const {
  if (RedisCommandFailed(context_.get(), reply.get())) {
    LogErrorAndThrow(std::string(failure) + ": " + Reason());
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    LogErrorAndThrow(std::string(failure) + ": " + ReplyText(reply.get()));
  }
  return reply;
}

void RedisKeystore::PushItem(const uint64_t& key, const Bytes& value) {
  Log().info("Pushing item to Redis");
  auto field = LittleEndianBytes(key);
  ExpectReply(
      Command("HSET %b %b %b", store_hash_.data(), store_hash_.size(),
                       field.data(), field.size(), value.data(), value.size()),
      "HSET command failed");
  Log().info("Item successfully pushed to Redis");
}

bool RedisKeystore::SwapItem(const uint64_t& key, const Bytes& expected, const Bytes& value) {
  auto field = LittleEndianBytes(key);
  RedisReplyPtr reply = ExpectReply(
      Command("EVAL %b 1 %b %b %b %b", kSwapFieldScript.data(), kSwapFieldScript.size(), store_hash_.data(), store_hash_.size(), field.data(),
              field.size(), expected.data(), expected.size(), value.data(), value.size()),
      "EVAL command failed");
  if (reply->type == REDIS_REPLY_ERROR) LogErrorAndThrow("Redis EVAL error: " + ReplyText(reply.get()));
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
  if (reply->type == REDIS_REPLY_STRING) value.assign(reply->str, reply->str + reply->len);
  Log().info("Item successfully retrieved from Redis");
  return value;
}

void RedisKeystore::DeleteItem(const uint64_t& key) {
  Log().info("Deleting item from Redis");
  auto field = LittleEndianBytes(key);
  ExpectReply(Command("HDEL %b %b", store_hash_.data(), store_hash_.size(),
                               field.data(), field.size()),
              "HDEL command failed");
  Log().info("Item successfully deleted from Redis");
}

void RedisKeystore::PushConfigItem(const std::string& name, const Bytes& value) {
  RedisReplyPtr reply = Command("HSET %b %b %b", table_name_.data(), table_name_.size(),
                                         name.data(), name.size(), value.data(), value.size());
  if (RedisCommandFailed(context_.get(), reply.get())) {
    LogAndThrow(ombrix::LogLevel::CRITICAL, "Redis HSET error: connection failure. " + Reason(),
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
    LogAndThrow(ombrix::LogLevel::CRITICAL, "Redis HGET error: connection failure. " + Reason(),
                "Redis get_item error: connection failure. " + Reason());
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    LogErrorAndThrow("Redis HGET error: " + ReplyText(reply.get()));
  }
  if (reply->type == REDIS_REPLY_NIL) {
    // "<index name>.oei" / ".ovs" is reported to the caller by its index name alone.
    std::string index_name = name.size() < 4 ? name : name.substr(0, name.size() - 4);
    LogAndThrow(ombrix::LogLevel::ERROR, "Index name '" + name + "' does not exist in Redis.",
                "Index name '" + index_name + "' does not exist in Redis.");
  }
  if (reply->type != REDIS_REPLY_STRING) return {};
  return Bytes(reply->str, reply->str + reply->len);
}

bool RedisKeystore::SwapConfigItem(const std::string& name, const Bytes& expected,
                                   const Bytes& value) {
  RedisReplyPtr reply = Command("EVAL %b 1 %b %b %b %b", kSwapFieldScript.data(), kSwapFieldScript.size(), table_name_.data(), table_name_.size(), name.data(),
                                name.size(), expected.data(), expected.size(), value.data(), value.size());
  if (RedisCommandFailed(context_.get(), reply.get())) {
    LogAndThrow(ombrix::LogLevel::CRITICAL, "Redis EVAL error: connection failure. " + Reason(),
                "Redis set_item error: connection failure. " + Reason());
  }
  if (reply->type == REDIS_REPLY_ERROR) LogErrorAndThrow("Redis EVAL error: " + ReplyText(reply.get()));
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

bool RedisKeystore::ConfigItemExists(const std::string& name) {
  RedisReplyPtr reply = Command("HEXISTS %b %b", table_name_.data(), table_name_.size(),
                                         name.data(), name.size());
  if (RedisCommandFailed(context_.get(), reply.get())) {
    LogErrorAndThrow("Redis HEXISTS error: connection failure. " + Reason());
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    LogErrorAndThrow("Redis HEXISTS error: " + ReplyText(reply.get()));
  }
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
    if (reply->integer != 0) {
      Log().info("Deleted " + std::to_string(reply->integer) + " config items for index " +
                 index_name_);
    } else {
      Log().warning("No config items found for index " + index_name_ + " to delete.");
    }
  } else {
    const std::string not_found =
        "No index found with name " + std::to_string(hashed_index_name_) + " to delete.";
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

uint64_t RedisKeystore::GetTotalSize() {
  RedisReplyPtr reply = ExpectReply(
      Command("HLEN %b", store_hash_.data(), store_hash_.size()),
      "HLEN command failed");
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
        keys.push_back(FromLittleEndianBytes(field->str));
      }
    }
  }
  Log().info("Retrieved " + std::to_string(keys.size()) + " keys from Redis");
  return keys;
}

void RedisKeystore::FlushRedis() {
  ExpectReply(Command("FLUSHDB"), "FLUSHDB command failed");
}

}  // namespace ombrix_encrypted_index::internal::backing_store
