// The versioned map of a Redis store: compare-and-set through one server-side script, so the
// version test and both writes happen as one step for every client of the server; and the read of
// the map with fields of the store hash beside it, as one script too.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backing_store/failure.h"
#include "backing_store/redis_keystore.h"
#include "backing_store/redis_layout.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

// KEYS[1] = map hash, KEYS[2] = map field, KEYS[3] = version field; ARGV[1] = map bytes,
// ARGV[2] = expected version, ARGV[3] = next version (decimal texts). Returns 1 when written.
constexpr std::string_view kPushMapScript = R"lua(
local current = redis.call('HGET', KEYS[1], KEYS[3])
if (not current and ARGV[2] == '0') or current == ARGV[2] then
  redis.call('HSET', KEYS[1], KEYS[2], ARGV[1])
  redis.call('HSET', KEYS[1], KEYS[3], ARGV[3])
  return 1
end
return 0
)lua";

// KEYS[1] = map hash, KEYS[2] = map field, KEYS[3] = version field, KEYS[4] = store hash;
// ARGV[1] = held version (decimal text), ARGV[2] = held stamp, ARGV[3] = number of store fields,
// then the store fields, then as many stamps of the values held under them (empty: none held).
// Returns {1 when held (the map left out), the map, the version, the values of the store fields
// (absent ones and held ones as nil), per store field 1 when its value was held}.
constexpr std::string_view kReadMapScript = R"lua(
local function begins_with(value, stamp)
  return stamp ~= '' and value and string.sub(value, 1, #stamp) == stamp
end
local version = redis.call('HGET', KEYS[1], KEYS[3])
local map = redis.call('HGET', KEYS[1], KEYS[2])
local held = version == ARGV[1] and begins_with(map, ARGV[2])
local values = {}
local held_values = {}
local count = tonumber(ARGV[3])
if count > 0 then values = redis.call('HMGET', KEYS[4], unpack(ARGV, 4, 3 + count)) end
for i = 1, count do
  held_values[i] = 0
  if begins_with(values[i], ARGV[3 + count + i]) then
    values[i] = false
    held_values[i] = 1
  end
end
if held then return {1, false, version, values, held_values} end
return {0, map, version, values, held_values}
)lua";

const char* ReplyTypeName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING:
      return "STRING";
    case REDIS_REPLY_ARRAY:
      return "ARRAY";
    case REDIS_REPLY_INTEGER:
      return "INTEGER";
    case REDIS_REPLY_NIL:
      return "NIL";
    case REDIS_REPLY_STATUS:
      return "STATUS";
    case REDIS_REPLY_ERROR:
      return "ERROR";
    default:
      return "UNKNOWN";
  }
}

// Whether the script's reply means the map was written.
bool PushMapSucceeded(const redisReply* reply) {
  std::string text = reply->str != nullptr ? std::string(reply->str, reply->len) : "";
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      return reply->integer == 1;
    case REDIS_REPLY_STRING:
      Log().info("String reply: " + text);
      return text == "1" || text == "true" || text == "success";
    case REDIS_REPLY_ERROR:
      Log().error("Redis error: " + text);
      return false;
    case REDIS_REPLY_NIL:
      Log().warning("Redis returned NIL");
      return false;
    default:
      return false;
  }
}

// A version as PushMap stores it: the decimal text std::to_string gives (digits only, no leading
// zero), below kUnreadableMapVersion. Any other text ("01", "+1", " 1") is no version: PushMap's
// script compares versions as texts and would never find it equal to the one it expects.
uint64_t ParseVersion(const redisReply* element) {
  const std::string text(element->str, element->len);
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
    return kUnreadableMapVersion;
  }
  try {
    const uint64_t version = std::stoull(text);
    return std::to_string(version) == text ? std::min(version, kUnreadableMapVersion) : kUnreadableMapVersion;
  } catch (const std::out_of_range&) {
    return kUnreadableMapVersion;
  }
}

}  // namespace

bool RedisKeystore::PushMap(const uint64_t& map_key, const Bytes& map, const uint64_t& version_key,
                            const uint64_t& expected_version) {
  Log().info("Pushing map and version to Redis. Expected version: " +
             std::to_string(expected_version));
  const std::string map_field = std::to_string(map_key);
  const std::string version_field = std::to_string(version_key);
  const std::string expected = std::to_string(expected_version);
  const std::string next = std::to_string(expected_version + 1);

  RedisReplyPtr reply =
      Eval(kPushMapScript, {map_hash_, map_field, version_field},
           {{reinterpret_cast<const char*>(map.data()), map.size()}, expected, next}, "EVAL command failed",
           FailureReplies::kReturn);
  std::string type_line = std::string("Redis reply type: ") + ReplyTypeName(reply->type);
  if (reply->type == REDIS_REPLY_INTEGER) type_line += ", value: " + std::to_string(reply->integer);
  Log().info(type_line);

  const bool stored = PushMapSucceeded(reply.get());
  if (stored) {
    Log().info("Map and version successfully pushed to Redis. New version: " + next);
  } else {
    Log().warning("Version check failed, update aborted");
  }
  Log().info(std::string("Map stored successfully: ") + (stored ? "1" : "0"));
  return stored;
}

std::pair<Bytes, uint64_t> RedisKeystore::GetMap(const uint64_t& map_key,
                                                 const uint64_t& version_key) {
  Log().info("Getting map and version from Redis");
  const std::string map_field = std::to_string(map_key);
  const std::string version_field = std::to_string(version_key);
  RedisReplyPtr reply =
      ExpectReply(Command("HMGET %b %b %b", map_hash_.data(), map_hash_.size(),
                          map_field.data(), map_field.size(), version_field.data(),
                          version_field.size()),
                  "HMGET command failed");

  std::pair<Bytes, uint64_t> result{Bytes{}, 0};
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return result;
  const redisReply* map = reply->element[0];
  if (map->type == REDIS_REPLY_STRING) result.first.assign(map->str, map->str + map->len);
  const redisReply* version = reply->element[1];
  if (version->type == REDIS_REPLY_STRING) result.second = ParseVersion(version);
  return result;
}

Keystore::MapRead RedisKeystore::GetMapUnlessHeld(const uint64_t& map_key, const uint64_t& version_key,
                                                  const HeldMap& held, const std::vector<uint64_t>& keys) {
  const std::string map_field = std::to_string(map_key);
  const std::string version_field = std::to_string(version_key);
  const std::string held_version = std::to_string(held.version);
  const std::string field_count = std::to_string(keys.size());
  std::vector<std::array<char, 8>> fields;
  fields.reserve(keys.size());
  CheckValueStamps(held, keys.size());
  std::vector<std::string_view> args = {held_version, {reinterpret_cast<const char*>(held.stamp.data()), held.stamp.size()},
                                        field_count};
  for (uint64_t key : keys) {
    fields.push_back(LittleEndianBytes(key));
    args.emplace_back(fields.back().data(), fields.back().size());
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const Bytes* stamp = held.value_stamps.empty() ? nullptr : &held.value_stamps[i];
    args.push_back(stamp == nullptr || stamp->empty()
                       ? std::string_view("")
                       : std::string_view(reinterpret_cast<const char*>(stamp->data()), stamp->size()));
  }
  RedisReplyPtr reply = Eval(kReadMapScript, {map_hash_, map_field, version_field, store_hash_}, args,
                             "EVAL command failed", FailureReplies::kThrow, GuardCheck::kNone);
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 5 || reply->element[0]->type != REDIS_REPLY_INTEGER ||
      reply->element[3]->type != REDIS_REPLY_ARRAY || reply->element[3]->elements != keys.size() ||
      reply->element[4]->type != REDIS_REPLY_ARRAY || reply->element[4]->elements != keys.size()) {
    const std::string message = std::string("The map read got a reply of type ") + ReplyTypeName(reply->type) +
                                " in another form than it asks for";
    Log().error(message);
    throw std::runtime_error(message);
  }
  MapRead read;
  read.unchanged = reply->element[0]->integer == 1;
  const redisReply* map = reply->element[1];
  if (map->type == REDIS_REPLY_STRING) read.map.assign(map->str, map->str + map->len);
  const redisReply* version = reply->element[2];
  if (version->type == REDIS_REPLY_STRING) read.version = ParseVersion(version);
  read.values.resize(keys.size());
  read.held_values.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const redisReply* value = reply->element[3]->element[i];
    if (value->type == REDIS_REPLY_STRING) read.values[i].assign(value->str, value->str + value->len);
    const redisReply* held_value = reply->element[4]->element[i];
    read.held_values[i] = held_value->type == REDIS_REPLY_INTEGER && held_value->integer == 1;
  }
  return read;
}

}  // namespace ombrix_encrypted_index::internal::backing_store
