// Batch operations of the Redis keystore: pushes are one pipeline of HSETs (all commands written
// together, then all replies read), reads and deletes one HMGET / HDEL naming every field.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backing_store/batch_checks.h"
#include "backing_store/failure.h"
#include "backing_store/redis_keystore.h"
#include "backing_store/redis_layout.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

[[noreturn]] void LogAndThrowInvalid(const std::string& logged, const std::string& thrown) {
  Log().error(logged);
  throw std::invalid_argument(thrown);
}

// The argument vector "<command> <hash> <key 1> ... <key n>", the keys as 8 little-endian bytes
// each. The vectors point into `field_bytes`, which must outlive the command.
struct FieldCommand {
  std::vector<char> field_bytes;
  std::vector<const char*> argv;
  std::vector<size_t> argv_lengths;

  FieldCommand(const char* command, const std::string& hash, const std::vector<uint64_t>& keys)
      : field_bytes(keys.size() * 8) {
    argv.reserve(keys.size() + 2);
    argv_lengths.reserve(keys.size() + 2);
    Add(command, std::strlen(command));
    Add(hash.data(), hash.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      char* field = field_bytes.data() + 8 * i;
      auto bytes = LittleEndianBytes(keys[i]);
      std::copy(bytes.begin(), bytes.end(), field);
      Add(field, 8);
    }
  }

  RedisReplyPtr Send(redisContext* context) {
    return SendRedisCommandArgv(context, static_cast<int>(argv.size()), argv.data(),
                                argv_lengths.data());
  }

 private:
  void Add(const char* data, size_t length) {
    argv.push_back(data);
    argv_lengths.push_back(length);
  }
};

// The keys as 8 little-endian bytes each, one after another.
std::vector<char> FieldBytes(const std::vector<uint64_t>& keys) {
  std::vector<char> bytes(keys.size() * 8);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto field = LittleEndianBytes(keys[i]);
    std::copy(field.begin(), field.end(), bytes.data() + 8 * i);
  }
  return bytes;
}

// Field and value arguments of HSET for every key whose value (as `value_of` gives it) is not
// skipped; the fields point into `fields` (FieldBytes of the keys).
template <typename ValueOf>
std::vector<std::string_view> FieldValuePairs(const std::vector<char>& fields, size_t count, ValueOf value_of) {
  std::vector<std::string_view> pairs;
  pairs.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> value = value_of(i);
    if (!value) continue;
    pairs.insert(pairs.end(), {std::string_view(fields.data() + 8 * i, 8), *value});
  }
  return pairs;
}

// Compare-and-set of many distinct hash fields, each on its own (KEYS[1] the hash; ARGV: the n
// fields, then their n expected leading bytes, then their n new values, then the guard's two
// arguments on a guarded store), run by Redis without interleaving: one HMGET reads them all, one
// HSET and one HDEL write those that match; returns the places (from 1) of the fields that did not.
constexpr const char* kSwapFieldsScript = R"lua(
local n = (#ARGV - #ARGV % 3) / 3
local current = redis.call('HMGET', KEYS[1], unpack(ARGV, 1, n))
local refused, sets, removals = {}, {}, {}
for i = 1, n do
  local expected, value, stored = ARGV[n + i], ARGV[2 * n + i], current[i]
  local matches
  if expected == '' then
    matches = not stored or stored == ''
  else
    matches = stored ~= false and string.sub(stored, 1, #expected) == expected and (#expected >= 8 or #stored == #expected)
  end
  if not matches then
    refused[#refused + 1] = i
  elseif value == '' then
    removals[#removals + 1] = ARGV[i]
  else
    sets[#sets + 1] = ARGV[i]
    sets[#sets + 1] = value
  end
end
if #sets > 0 then redis.call('HSET', KEYS[1], unpack(sets)) end
if #removals > 0 then redis.call('HDEL', KEYS[1], unpack(removals)) end
return refused
)lua";
// Fields compared and set by one script run: Redis serves nothing else while it runs, and Lua's
// unpack takes fewer than 8000 values (the HSET's field and value pairs).
constexpr size_t kSwapFieldsPerScript = 2000;

// KEYS[1] = store hash, KEYS[2] = the index store hash that holds the entries read after; ARGV[1] =
// the number n of store fields, then those fields, then the entries' fields. Returns {the store
// fields' values, the entries' values} (absent ones nil), read in that order.
constexpr std::string_view kReadThenScript = R"lua(
local n = tonumber(ARGV[1])
local values = {}
if n > 0 then values = redis.call('HMGET', KEYS[1], unpack(ARGV, 2, 1 + n)) end
return {values, redis.call('HMGET', KEYS[2], unpack(ARGV, 2 + n))}
)lua";
constexpr size_t kReadFieldsPerScript = 2000;

// The value of each element of an HMGET reply, appended to `values` (nil: empty).
void AppendValues(const redisReply* reply, std::vector<Bytes>& values) {
  for (size_t i = 0; i < reply->elements; ++i) {
    const redisReply* element = reply->element[i];
    values.emplace_back();
    if (element->type == REDIS_REPLY_STRING) values.back().assign(element->str, element->str + element->len);
  }
}

}  // namespace

void RedisKeystore::QueueRedisPushCommand(redisContext* context, const char* hash,
                                          size_t hash_length, const uint64_t& key,
                                          const uint8_t* value, size_t value_length) {
  auto field = LittleEndianBytes(key);
  const char* argv[] = {"HSET", hash, field.data(), reinterpret_cast<const char*>(value)};
  const size_t lengths[] = {4, hash_length, field.size(), value_length};
  if (redisAppendCommandArgv(context, 4, argv, lengths) != REDIS_OK) {
    LogErrorAndThrow("Failed to queue HSET command");
  }
}

void RedisKeystore::ExecuteRedisPushCommands(size_t count) {
  ScopedSigpipeBlock sigpipe_block;  // the first read writes everything queued
  bool failed = false;
  for (size_t i = 0; i < count; ++i) {
    void* raw = nullptr;
    if (redisGetReply(context_.get(), &raw) != REDIS_OK || raw == nullptr) {
      // The connection is broken; no further replies can be read from it.
      freeReplyObject(raw);
      NameReadTimeout(context_.get(), nullptr);
      failed = true;
      break;
    }
    RedisReplyPtr reply(static_cast<redisReply*>(raw));
    failed = failed || reply->type == REDIS_REPLY_ERROR;
  }
  if (failed) {
    if (ConnectionLost()) ThrowCommandFailure("HSET command failed in batch execution");
    LogErrorAndThrow("HSET command failed in batch execution");
  }
}

RedisReplyPtr RedisKeystore::PrepareRedisGetCommand(const std::vector<uint64_t>& keys) {
  FieldCommand command("HMGET", store_hash_, keys);
  RedisReplyPtr reply = ExpectReply(
      WithReconnect([&](redisContext* context) { return command.Send(context); }),
                                    "HMGET command failed");
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != keys.size()) {
    LogErrorAndThrow("HMGET command failed");
  }
  return reply;
}

void RedisKeystore::BatchPushItems(const std::vector<uint64_t>& keys,
                                   const ombrix::Array2D<uint8_t>& values) {
  const uint64_t n = keys.size();
  Log().info("Pushing " + std::to_string(n) + " items to Redis");
  CheckBatchKeysGiven(keys);
  if (values.rows != n) {
    LogAndThrowInvalid("Mismatch between number of keys (" + std::to_string(n) +
                           ") and batch size (" + std::to_string(values.rows) + ")",
                       "Mismatch between number of keys and batch size");
  }
  // Compared directly: the products reported below may wrap around.
  if (values.cols != value_size_) {
    LogAndThrowInvalid("Amount of data " + std::to_string(values.rows * values.cols) +
                           " must be divisible by the size of each value " +
                           std::to_string(n * value_size_),
                       "Amount of data must be divisible by the size of each value");
  }
  if (WritesChecked()) {
    const std::vector<char> fields = FieldBytes(keys);
    RunGuardedFieldCommand("HSET", FieldValuePairs(fields, n, [&](size_t i) {
                             return std::optional<std::string_view>(std::in_place,
                                 reinterpret_cast<const char*>(values.data.data() + i * value_size_), value_size_);
                           }));
    Log().info("Items successfully pushed to Redis");
    return;
  }
  PushPipeline(
      [&] {
        for (uint64_t i = 0; i < n; ++i) {
          QueueRedisPushCommand(context_.get(), store_hash_.data(), store_hash_.size(), keys[i],
                                values.data.data() + i * value_size_, value_size_);
        }
      },
      n);
  Log().info("Items successfully pushed to Redis");
}

void RedisKeystore::BatchPushVariable(const std::vector<uint64_t>& keys,
                                      const std::vector<Bytes>& values) {
  const size_t n = keys.size();
  Log().info("Pushing variable " + std::to_string(n) + " items to Redis");
  CheckBatchKeysGiven(keys);
  if (values.size() != n) {
    LogAndThrowInvalid("Mismatch between number of keys (" + std::to_string(n) +
                           ") and batch size ()" + std::to_string(values.size()) + ")",
                       "Mismatch between number of keys and batch size");
  }
  if (WritesChecked()) {
    const std::vector<char> fields = FieldBytes(keys);
    // An empty value leaves the key's earlier value.
    RunGuardedFieldCommand("HSET", FieldValuePairs(fields, n, [&](size_t i) -> std::optional<std::string_view> {
                             if (values[i].empty()) return std::nullopt;
                             return std::string_view(reinterpret_cast<const char*>(values[i].data()), values[i].size());
                           }));
    Log().info("Items successfully pushed to Redis");
    return;
  }
  size_t queued = 0;
  for (const Bytes& value : values) queued += value.empty() ? 0 : 1;
  PushPipeline(
      [&] {
        for (size_t i = 0; i < n; ++i) {
          if (values[i].empty()) continue;  // an empty value leaves the key's earlier value
          QueueRedisPushCommand(context_.get(), store_hash_.data(), store_hash_.size(), keys[i],
                                values[i].data(), values[i].size());
        }
      },
      queued);
  Log().info("Items successfully pushed to Redis");
}

std::vector<uint8_t> RedisKeystore::BatchSwapVariable(const std::vector<uint64_t>& keys,
                                                      const std::vector<Bytes>& expected,
                                                      const std::vector<Bytes>& values) {
  CheckSwapBatch(keys, expected, values);
  std::vector<uint8_t> swapped(keys.size(), 0);
  const auto view = [](const Bytes& value) {
    return std::string_view(reinterpret_cast<const char*>(value.data()), value.size());
  };
  for (size_t begin = 0; begin < keys.size(); begin += kSwapFieldsPerScript) {
    const size_t end = std::min(keys.size(), begin + kSwapFieldsPerScript);
    std::vector<std::array<char, 8>> fields;
    fields.reserve(end - begin);
    std::vector<std::string_view> args;
    args.reserve(3 * (end - begin));
    for (size_t i = begin; i < end; ++i) {
      fields.push_back(LittleEndianBytes(keys[i]));  // reserved: earlier fields stay where they are
      args.emplace_back(fields.back().data(), 8);
    }
    for (size_t i = begin; i < end; ++i) args.push_back(view(expected[i]));
    for (size_t i = begin; i < end; ++i) args.push_back(view(values[i]));
    RedisReplyPtr reply = Eval(kSwapFieldsScript, {store_hash_}, args, "EVAL command failed");
    const auto refused_place = [&](const redisReply* element) {
      return element->type == REDIS_REPLY_INTEGER && element->integer >= 1 &&
             static_cast<size_t>(element->integer) <= end - begin;
    };
    if (reply->type != REDIS_REPLY_ARRAY ||
        !std::all_of(reply->element, reply->element + reply->elements, refused_place)) {
      Log().error("Redis EVAL of a batch compare-and-set gave an unexpected reply");
      throw std::runtime_error("Redis EVAL of a batch compare-and-set gave an unexpected reply");
    }
    std::fill(swapped.begin() + begin, swapped.begin() + end, 1);
    for (size_t r = 0; r < reply->elements; ++r) swapped[begin + reply->element[r]->integer - 1] = 0;
  }
  return swapped;
}

ombrix::Array2D<uint8_t> RedisKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  Log().info("Getting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) {
    Log().warning("No keys provided for batch retrieval");
    return ombrix::Array2D<uint8_t>();
  }
  std::vector<uint8_t> rows(FixedWidthBatchBytes(keys.size(), value_size_));
  RedisReplyPtr reply = PrepareRedisGetCommand(keys);
  // Absent keys stay zero rows; values of another width are cut or zero-padded to value_size_.
  for (size_t i = 0; i < reply->elements; ++i) {
    const redisReply* element = reply->element[i];
    if (element->type != REDIS_REPLY_STRING) continue;
    std::memcpy(rows.data() + i * value_size_, element->str,
                std::min<size_t>(element->len, value_size_));
  }
  ombrix::Array2D<uint8_t> result(std::move(rows), value_size_);
  Log().info("Items successfully retrieved from Redis");
  return result;
}

std::vector<Bytes> RedisKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) {
  Log().info("Getting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) return {};
  std::vector<Bytes> values;
  values.reserve(keys.size());
  AppendValues(PrepareRedisGetCommand(keys).get(), values);
  Log().info("Items successfully retrieved from Redis");
  return values;
}

std::optional<std::vector<Bytes>> RedisKeystore::ReadVariableThenEntries(
    const std::vector<uint64_t>& keys, const std::function<void(const std::vector<ValueView>&)>& read,
    const IndexStoreEntries& after) {
  const size_t scripted_from = keys.size() > kReadFieldsPerScript ? keys.size() - kReadFieldsPerScript : 0;
  std::vector<Bytes> values = BatchGetVariable({keys.begin(), keys.begin() + static_cast<int64_t>(scripted_from)});
  const std::vector<char> fields = FieldBytes({keys.begin() + static_cast<int64_t>(scripted_from), keys.end()});
  const std::vector<char> after_fields = FieldBytes(after.keys);
  const std::string count = std::to_string(keys.size() - scripted_from);
  std::vector<std::string_view> args = {count};
  for (size_t at = 0; at < fields.size(); at += 8) args.emplace_back(fields.data() + at, 8);
  for (size_t at = 0; at < after_fields.size(); at += 8) args.emplace_back(after_fields.data() + at, 8);
  const std::string after_hash = StoreHashKey(StoreId(after.hashed_index_name, BackingStoreType::INDEX));
  const RedisReplyPtr reply = Eval(kReadThenScript, {store_hash_, after_hash}, args, "EVAL command failed",
                                   FailureReplies::kThrow, GuardCheck::kNone);
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
      reply->element[0]->type != REDIS_REPLY_ARRAY || reply->element[0]->elements != keys.size() - scripted_from ||
      reply->element[1]->type != REDIS_REPLY_ARRAY || reply->element[1]->elements != after.keys.size()) {
    LogErrorAndThrow("EVAL command failed: unexpected reply to a read");
  }
  values.reserve(keys.size());
  AppendValues(reply->element[0], values);
  std::vector<Bytes> entries;
  AppendValues(reply->element[1], entries);
  read(std::vector<ValueView>(values.begin(), values.end()));
  return entries;
}

void RedisKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  Log().info("Deleting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) {
    Log().warning("No keys provided for batch deletion");
    return;
  }
  if (WritesChecked()) {
    const std::vector<char> fields = FieldBytes(keys);
    std::vector<std::string_view> arguments;
    arguments.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) arguments.emplace_back(fields.data() + 8 * i, 8);
    RunGuardedFieldCommand("HDEL", arguments);
    Log().info("Items successfully deleted from Redis");
    return;
  }
  FieldCommand command("HDEL", store_hash_, keys);
  ExpectReply(WithReconnect([&](redisContext* context) { return command.Send(context); }),
              "HDEL command failed");
  Log().info("Items successfully deleted from Redis");
}

}  // namespace ombrix_encrypted_index::internal::backing_store
