// Opening connections to a Redis server: the "key:value,key:value" connection-string grammar and
// its checks, TLS with certificate and host-name verification, authentication, database selection
// and PING, owning handles for hiredis contexts and replies, and the SIGPIPE guard around writes.
// Used by
// RedisKeystore and ListRedisIndexes.
//
// A hiredis context is one blocking connection and serves one thread at a time; nothing here
// locks or keeps state between calls.
#pragma once

#include <hiredis/hiredis.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "backing_store/timeout_seconds.h"

namespace ombrix_encrypted_index::internal::backing_store {

// Connection-string key -> value, byte for byte (nothing trimmed).
using RedisParams = std::unordered_map<std::string, std::string>;

struct RedisContextDeleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
using RedisContextPtr = std::unique_ptr<redisContext, RedisContextDeleter>;

struct RedisReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyDeleter>;

// hiredis writes with plain send() (OpenSSL with write()), so writing to a connection the server
// has closed raises SIGPIPE, which ends the process. While this object lives, SIGPIPE is blocked
// for the calling thread, and one raised meanwhile is discarded when it goes out of scope: the
// write fails with EPIPE and the command reports the broken connection instead. Wrap every call
// that may write to a context in one.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t previous_mask_;
  bool was_pending_;  // a SIGPIPE pending before is left for its owner
};

// Splits "k1:v1,k2:v2": a key runs to the next ':', its value to the next ',' or the end. A key
// seen again keeps its last value; a trailing key without ':' or without any value after it is
// dropped. Never fails on content: for showing a connection string (RedisLocationText).
RedisParams ParseConnectionString(const std::string& connection_string);

// The same split for a connection, which reads nothing it does not understand. Each part must be
// "key:value" (empty parts are skipped) with one of the keys host, port, db, user, password, ssl,
// ca_cert, ca_path, cert, key, ssl_verify, connect_timeout, read_timeout written exactly so, given once; no value but the
// password's may have blanks around it; "ssl" and "ssl_verify" must read as ParseTlsFlag reads
// them, and the timeouts as whole numbers of seconds (see RedisTimeouts). Anything else throws std::invalid_argument "Invalid Redis connection string: ..." naming
// the key: a key in another case or with blanks is named in its right form, a key that is none of
// these is not named (it may be a piece of a password that holds a ','). No value is ever quoted.
RedisParams ParseConnectionParams(const std::string& connection_string);

// The server numbers of a connection string that passed ValidateConnectionParams.
struct RedisServerNumbers {
  int port;
  int db;
};

// Requires "host", "port" and "db" (checked in that order), then a "db" that is an int with
// nothing after it (std::runtime_error "Missing Redis key: '<key>'" or
// "Invalid Redis DB value[ (not a number)| (out of range)]: <what is wrong>", see ParseDatabase),
// then a port (see ParsePort). No message quotes a value of the connection string.
RedisServerNumbers ValidateConnectionParams(const RedisParams& params);

// The "db" value as a database number: an int (leading blanks and a sign allowed) with nothing
// after it. Throws std::runtime_error "Invalid Redis DB value (not a number): ...",
// "Invalid Redis DB value (out of range): ..." or kDbTrailingCharacters.
int ParseDatabase(const std::string& db);

// What ValidateConnectionParams (and the index listing) report for a "db" with characters after
// its number, where a password typed without its separator would stand.
inline constexpr const char* kDbTrailingCharacters =
    "Invalid Redis DB value: 'db' has other characters after its number";

// The "port" value as a TCP port: only a whole decimal number in 1..65535, nothing before or
// after it. Anything else throws std::invalid_argument, kPortNotANumber or kPortOutOfRange.
int ParsePort(const std::string& port);
inline constexpr const char* kPortNotANumber =
    "Invalid Redis port (not a number): 'port' must be a whole number from 1 to 65535";
inline constexpr const char* kPortOutOfRange =
    "Invalid Redis port (out of range): 'port' must be from 1 to 65535";

// The connection string as it may be shown in a log line: only the keys that name the server, the
// user and the TLS files, as "key:value" pairs in a fixed order; the password as "********"; a
// value that does not read as what its key holds (a host name, a port, a number, a file path, a
// flag) as "(not shown: malformed)", since a password typed without its separator ends up in it.
// Any other key is left out, whatever it holds.
std::string RedisLocationText(const std::string& connection_string);

// A TLS flag ("ssl", "ssl_verify"): "true" or "1" is true, "false" or "0" false, letters in any
// case; anything else (blanks included) is no flag.
std::optional<bool> ParseTlsFlag(const std::string& value);

// How long a connection waits for the server to accept it ("connect_timeout") and for each reply
// ("read_timeout"), in whole seconds from 1 to kRedisMaxTimeoutSeconds. The read timeout bounds one
// command, never a whole operation: its default is far above what the largest batch command takes.
struct RedisTimeouts {
  timeval connect;
  timeval read;
};
inline constexpr int kRedisConnectTimeoutSeconds = kDefaultConnectTimeoutSeconds;
inline constexpr int kRedisReadTimeoutSeconds = kDefaultReadTimeoutSeconds;
inline constexpr int kRedisMaxTimeoutSeconds = kMaxTimeoutSeconds;
// The timeouts a checked connection string sets, the defaults where it sets none.
RedisTimeouts TimeoutsOf(const RedisParams& params);

// A connected context whose replies are awaited for at most `timeouts.read`. Throws
// std::runtime_error "Failed to connect to Redis: <reason>" (BackendTimeoutError naming
// connect_timeout when it ran out). A command that gets no reply in time fails with err
// REDIS_ERR_TIMEOUT and an errstr that names read_timeout and says that its outcome is unknown;
// the context is then unusable.
RedisContextPtr ConnectRedis(const std::string& host, int port, const RedisTimeouts& timeouts);

// "ssl" reads as true.
bool UsesTls(const RedisParams& params);

// Whether the index listing checks the server's certificate: unless "ssl_verify" reads as false.
// The keystore's connection always checks it.
bool ListingVerifiesServer(const RedisParams& params);

// Runs the TLS handshake on a connected context. The server's chain is checked against "ca_cert"
// and/or "ca_path" (the system store when neither is given) and its certificate against `host`
// (DNS name or IP address) when `verify` is set; without it neither is checked. "cert" and "key"
// name a client certificate and its key. The handshake must finish within 5 seconds (the connect
// timeout when it is shorter); afterwards the context waits for replies for the read timeout. Throws
// std::runtime_error "Failed to create Redis SSL context: <reason>" or "Failed to initiate SSL
// connection to Redis: <reason>", as BackendTimeoutError when the server sent no handshake in time;
// neither logs nor releases the context.
void ConfigureSSL(redisContext* context, const std::string& host, const RedisParams& params,
                  bool verify);

// Sends PING; any reply counts. No reply: CRITICAL "PING command failed" and a std::runtime_error
// with that text (ThrowCommandFailed).
void PingRedis(redisContext* context);

// Throws `message`, a command's failure, as BackendTimeoutError when the command got no reply
// within the read timeout (ReadTimedOut), else as std::runtime_error.
[[noreturn]] void ThrowCommandFailed(const redisContext* context, const std::string& message);

// When `reply` is null because the read timeout ran out, names that in the context's error (err
// REDIS_ERR_TIMEOUT): no reply within read_timeout, the command's outcome unknown. The context is
// unusable from then on, since a late reply would answer the next command.
void NameReadTimeout(redisContext* context, const redisReply* reply);

// Whether the context's last command got no reply within the read timeout.
inline bool ReadTimedOut(const redisContext* context) { return context->err == REDIS_ERR_TIMEOUT; }

// Sends one command (hiredis format) and owns its reply; null when there was none (the read
// timeout named as NameReadTimeout does).
RedisReplyPtr SendRedisCommand(redisContext* context, const char* format, ...);
// The same for a command given as an argument vector (binary-safe arguments of given lengths).
RedisReplyPtr SendRedisCommandArgv(redisContext* context, int argc, const char** argv,
                                   const size_t* lengths);

// True when a command got no reply or the connection reports an error.
inline bool RedisCommandFailed(const redisContext* context, const redisReply* reply) {
  return reply == nullptr || context->err != 0;
}

// With a "password" key: "AUTH [<user>] <password>" (both sent byte for byte), which must be
// answered by a status. Throws std::runtime_error "Failed to authenticate to Redis: <reason>" (the
// server's refusal, the connection's error, or a "user" without "password"; ThrowCommandFailed for
// no reply). Without one, sends nothing.
void Authenticate(redisContext* context, const RedisParams& params);

// Throws "Failed to select Redis database: unexpected reply: <text, or null>" unless `reply`
// (the answer to SELECT) is the status OK.
void ExpectSelectOk(const redisReply* reply);

// The keystore's connection: parse and check `connection_string`, connect within the connect
// timeout (replies awaited for the read timeout), TLS when asked (the server's certificate and name always checked, whatever
// "ssl_verify" says), AUTH when a password is given, "SELECT <db>" answered by +OK, PING. Throws (without logging, except
// PING's line) with the texts of ParseConnectionParams and ValidateConnectionParams, "Redis
// connection string not provided", "Failed to connect to Redis: ...",
// "SSL configuration failed: ...", "Failed to authenticate to Redis: ...",
// "Failed to select Redis database...", "Connection verification
// failed: ...": as BackendTimeoutError when the connect timeout or the read timeout ran out.
// Nothing is left open on failure.
RedisContextPtr OpenKeystoreConnection(const std::optional<std::string>& connection_string);

}  // namespace ombrix_encrypted_index::internal::backing_store
