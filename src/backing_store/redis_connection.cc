/*
 * Turns a Redis connection string of "key:value" parts joined by ',' into a connection:
 * ParseConnectionParams checks every key and value strictly, ValidateConnectionParams pulls out
 * host, port and database, and OpenKeystoreConnection then connects with the connect timeout,
 * optionally runs a TLS handshake that checks the server's certificate and name, authenticates,
 * selects the database and pings. ParseConnectionString is a lenient reading used only to build
 * RedisLocationText, which shows known keys in a fixed order with the password masked and
 * malformed values hidden. Commands go through SendRedisCommand or SendRedisCommandArgv, which
 * block SIGPIPE for the call and rename a socket read timeout so that it names read_timeout.
 */
#include "backing_store/redis_connection.h"

#include <hiredis/hiredis_ssl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backing_store/failure.h"
#include "backing_store/keystore.h"
#include "backing_store/shown_value.h"
#include "core/edit_distance.h"
#include "core/logger.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

// Upper bound on the TLS handshake; ConfigureSSL takes the smaller of this and connect_timeout, so
// connect_timeout 3 gives a 3 s handshake and connect_timeout 10 gives 5 s.
constexpr timeval kHandshakeTimeout{5, 0};

// Frees the context when ConfigureSSL returns; under OpenSSL's reference counting, the SSL object
// made from it by SSL_new keeps the context alive for as long as it lives.
struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// Returns a pointer into `params` (null when the key is absent), so callers can tell an absent key
// from an empty value; it stays valid only while `params` is unchanged.
const std::string* FindParam(const RedisParams& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

// Null for an absent key, which is how the OpenSSL calls below are told that a file or directory
// was not given.
const char* ParamOrNull(const RedisParams& params, const std::string& key) {
  const std::string* value = FindParam(params, key);
  return value == nullptr ? nullptr : value->c_str();
}

// Calls `take(key, value)` for each "key:value" pair of "k1:v1,k2:v2" in order: a key runs to
// the next ':', its value to the next ',' or the end; a trailing key without ':' or without any
// value after it is dropped.
template <typename Take>
void ForEachPair(const std::string& connection_string, Take&& take) {
  std::istringstream stream(connection_string);
  std::string key;
  std::string value;
  while (std::getline(stream, key, ':')) {
    // A value reads up to the next ',' only, so it may hold ':'; "password:a:b" gives the key
    // "password" and the value "a:b".
    if (!std::getline(stream, value, ',')) break;
    take(std::move(key), std::move(value));
  }
}

// The text comes from hiredis for the given error code; `error` names which step of building the
// context failed.
[[noreturn]] void ThrowContextError(redisSSLContextError error) {
  throw std::runtime_error(std::string("Failed to create Redis SSL context: ") +
                           redisSSLContextGetError(error));
}

// A client TLS context that trusts the configured CA file/directory (or the system store) and,
// when asked, presents a client certificate. Failures carry hiredis's own texts.
SslCtxPtr CreateClientContext(const RedisParams& params, bool verify) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) ThrowContextError(REDIS_SSL_CTX_CREATE_FAILED);
  // Refuses TLS versions older than 1.2 in the handshake.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With `verify` false the server's certificate is accepted unchecked, and ConfigureSSL also
  // skips the host name check.
  SSL_CTX_set_verify(ctx.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  const char* ca_cert = ParamOrNull(params, "ca_cert");
  const char* ca_path = ParamOrNull(params, "ca_path");
  if (ca_cert != nullptr || ca_path != nullptr) {
    // Either argument may be null; a given CA file or directory replaces the system store instead
    // of adding to it.
    if (SSL_CTX_load_verify_locations(ctx.get(), ca_cert, ca_path) != 1) {
      ThrowContextError(REDIS_SSL_CTX_CA_CERT_LOAD_FAILED);
    }
  } else if (verify && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    ThrowContextError(REDIS_SSL_CTX_CLIENT_DEFAULT_CERT_FAILED);
  }

  const char* cert = ParamOrNull(params, "cert");
  const char* key = ParamOrNull(params, "key");
  // A certificate without its key, or a key without its certificate, is refused before anything is
  // loaded.
  if ((cert == nullptr) != (key == nullptr)) ThrowContextError(REDIS_SSL_CTX_CERT_KEY_REQUIRED);
  if (cert != nullptr) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert) != 1) {
      ThrowContextError(REDIS_SSL_CTX_CLIENT_CERT_LOAD_FAILED);
    }
    // SSL_CTX_check_private_key also refuses a key that does not match the certificate loaded
    // above.
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      ThrowContextError(REDIS_SSL_CTX_PRIVATE_KEY_LOAD_FAILED);
    }
  }
  return ctx;
}

// How the value of a key may be shown in a log line.
enum class Shown { kHost, kPort, kNumber, kName, kPath, kFlag, kSecret };

// The keys a location text shows, in this order; any other key is left out.
constexpr std::pair<const char*, Shown> kShownKeys[] = {
    {"host", Shown::kHost},   {"port", Shown::kPort},       {"db", Shown::kNumber},
    {"user", Shown::kName},   {"password", Shown::kSecret}, {"ssl", Shown::kFlag},
    {"ca_cert", Shown::kPath}, {"ca_path", Shown::kPath},    {"cert", Shown::kPath},
    {"key", Shown::kPath},    {"ssl_verify", Shown::kFlag}, {"connect_timeout", Shown::kNumber},
    {"read_timeout", Shown::kNumber}};

// Whether `value` reads as what its key holds. A value that does not (a password typed into it
// without its separator, say) is never shown.
bool WellFormed(Shown kind, const std::string& value) {
  switch (kind) {
    case Shown::kHost:
      return ShowableHost(value, false);
    case Shown::kPort:
      try {
        ParsePort(value);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    case Shown::kNumber: {
      // An optional leading '-' then 1 to 9 digits: "-5" passes, "-" alone fails because at least
      // one digit must follow the sign, and a 10-digit value fails; nine digits always fit an int.
      const size_t sign = value.starts_with('-') ? 1 : 0;
      return value.size() > sign && value.size() - sign <= 9 &&
             value.find_first_not_of("0123456789", sign) == std::string::npos;
    }
    case Shown::kName:
      return PlainValue(value, ".-_@");
    case Shown::kPath:
      return PlainValue(value, "./-_~+");
    case Shown::kFlag:
      return ParseTlsFlag(value).has_value();
    case Shown::kSecret:
      return false;
  }
  return false;
}

// A password is masked whatever its form; any other value is shown only when WellFormed accepts
// it, else replaced by kMalformedValue.
std::string ShownValue(Shown kind, const std::string& value) {
  if (kind == Shown::kSecret) return std::string(kMaskedSecret);
  return WellFormed(kind, value) ? value : std::string(kMalformedValue);
}

// Makes the handshake check the server certificate's names against `host`.
bool ExpectPeerName(SSL* ssl, const std::string& host) {
  // An IP address is matched against the certificate's IP entries rather than against its DNS
  // names.
  if (IsIpAddress(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  // A wildcard in the certificate counts only when it stands for a whole label, not part of one.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

// Why a TLS handshake failed; `answered` is false when the server sent nothing a TLS client can read
// before `limit` ran out.
std::string HandshakeFailureReason(const redisContext* context, const SSL* ssl, const timeval& limit, bool& answered) {
  answered = true;
  // The verification result is looked at first: a refused certificate also aborts the handshake,
  // and its reason is more precise than hiredis's text.
  long verify_result = SSL_get_verify_result(ssl);
  if (verify_result != X509_V_OK) {
    return std::string("certificate verification failed: ") +
           X509_verify_cert_error_string(verify_result);
  }
  const std::string reason = context->errstr;
  // OpenSSL names no reason when nothing a TLS client can read came back before the handshake's
  // time ran out: most often a port whose Redis does not speak TLS.
  if (reason.empty() || reason.find("(null)") != std::string::npos) {
    answered = false;
    return "the server completed no TLS handshake within " + std::to_string(limit.tv_sec) +
           " s; if this port serves Redis without TLS, leave out ssl:true";
  }
  return reason;
}

// A null context means hiredis could not allocate one; a timeout is recognized by its error code
// or by "timed out" in the text, and then reported as BackendTimeoutError naming the
// connect_timeout in seconds.
[[noreturn]] void ThrowConnectFailure(const redisContext* context, const RedisTimeouts& timeouts) {
  std::string text = std::string("Failed to connect to Redis: ") +
                     (context == nullptr ? "Could not allocate redis context" : context->errstr);
  if (context != nullptr && (context->err == REDIS_ERR_TIMEOUT || std::string_view(context->errstr).find("timed out") !=
                                                                       std::string_view::npos)) {
    throw BackendTimeoutError(text + " (connect_timeout " + std::to_string(timeouts.connect.tv_sec) + " s)");
  }
  throw std::runtime_error(text);
}

void SelectDatabase(redisContext* context, int db) {
  // A failure to send or read goes through ThrowCommandFailed, so a read timeout becomes
  // BackendTimeoutError; a reply that arrived is then required to be the status "OK".
  RedisReplyPtr reply = SendRedisCommand(context, "SELECT %d", db);
  if (RedisCommandFailed(context, reply.get())) {
    ThrowCommandFailed(context, "Failed to select Redis database (db=" + std::to_string(db) + "): " + context->errstr);
  }
  ExpectSelectOk(reply.get());
}

// A linear scan over the 13 keys of kShownKeys, which is the full set of keys the strict parser
// accepts.
bool IsConnectionKey(std::string_view key) {
  return std::any_of(std::begin(kShownKeys), std::end(kShownKeys),
                     [&](const auto& shown) { return key == shown.first; });
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Trims blanks at both ends and lowers letters: " Host " gives "host".
std::string Canonical(std::string_view key) {
  while (!key.empty() && IsBlank(key.front())) key.remove_prefix(1);
  while (!key.empty() && IsBlank(key.back())) key.remove_suffix(1);
  std::string lowered(key);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// Refuses a key the connection does not read exactly as written. One that reads as a key once
// blanks are dropped and letters lowered is named in its right form; any other is not named (it may
// be a piece of a password that holds a ','), only the key it most resembles.
void CheckKey(const std::string& key) {
  // An exact match is accepted with no further work; only a mismatch pays for trimming and edit
  // distances.
  if (IsConnectionKey(key)) return;
  const std::string canonical = Canonical(key);
  if (IsConnectionKey(canonical)) {
    throw std::invalid_argument("Invalid Redis connection string: the key '" + canonical +
                                "' must be written in lower case, without blanks around it");
  }
  std::string message =
      "Invalid Redis connection string: a key is not one of host, port, db, user, password, ssl, "
      "ca_cert, ca_path, cert, key, ssl_verify, connect_timeout, read_timeout (a value cannot hold ',')";
  for (const auto& [known, shown] : kShownKeys) {
    // Only the first key in table order within distance 2 is suggested, and keys of one or two
    // characters get no suggestion; the offending text itself is never quoted.
    if (ombrix::EditDistance(canonical, known) <= 2 && canonical.size() > 2) {
      message += "; did you mean '" + std::string(known) + "'?";
      break;
    }
  }
  throw std::invalid_argument(message);
}

// Refuses blanks around any value but the password's (sent byte for byte), and a TLS flag that is
// not one of the accepted words.
void CheckValue(const std::string& key, const std::string& value) {
  // The password is exempt because it is sent byte for byte; an empty value passes this check.
  if (key != "password" && !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) {
    throw std::invalid_argument("Invalid Redis connection string: the value of '" + key +
                                "' has blanks around it");
  }
  if ((key == "ssl" || key == "ssl_verify") && !ParseTlsFlag(value)) {
    throw std::invalid_argument("Invalid Redis connection string: '" + key +
                                "' must be true, 1, false or 0");
  }
  // ParseTimeoutSeconds decides what counts; TimeoutsOf relies on this check having run, since it
  // falls back to the defaults for any value it cannot read.
  if ((key == "connect_timeout" || key == "read_timeout") && !ParseTimeoutSeconds(value)) {
    throw std::invalid_argument("Invalid Redis connection string: '" + key + "' must be a whole number of seconds from 1 to " +
                                std::to_string(kRedisMaxTimeoutSeconds));
  }
}

}  // namespace

// Blocks SIGPIPE on the calling thread, whose default action would end the process when a write
// meets a closed socket, and records whether one was already pending so that the destructor
// consumes only a SIGPIPE raised while blocked.
ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previous_mask_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

// A SIGPIPE raised while blocked is taken off the pending set by sigwait before the old mask
// returns; restoring the mask first would deliver it.
ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  sigset_t pending;
  sigpending(&pending);
  if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    int signal_number = 0;
    sigwait(&sigpipe, &signal_number);  // returns at once: the signal is pending here
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

// A lenient reading for display only: nothing is checked, and a key given twice keeps its last
// value.
RedisParams ParseConnectionString(const std::string& connection_string) {
  RedisParams params;
  ForEachPair(connection_string,
              [&](std::string key, std::string value) { params[std::move(key)] = std::move(value); });
  return params;
}

RedisParams ParseConnectionParams(const std::string& connection_string) {
  // hiredis and OpenSSL read host names and paths up to a NUL: what follows one would be dropped.
  if (connection_string.find('\0') != std::string::npos) {
    throw std::invalid_argument("Invalid Redis connection string: it holds a NUL character");
  }
  RedisParams params;
  size_t start = 0;
  // Running to `start == size` handles the last part; empty parts are skipped, so
  // "host:a,,port:1," yields exactly the parts "host:a" and "port:1".
  while (start <= connection_string.size()) {
    const size_t end = std::min(connection_string.find(',', start), connection_string.size());
    const std::string_view part(connection_string.data() + start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // The first ':' splits key from value, so "host:::1" gives the key "host" and the value "::1".
    const size_t colon = part.find(':');
    if (colon == std::string_view::npos) {
      throw std::invalid_argument(
          "Invalid Redis connection string: a part has no ':' between its key and its value (a "
          "value cannot hold ',')");
    }
    std::string key(part.substr(0, colon));
    CheckKey(key);
    std::string value(part.substr(colon + 1));
    CheckValue(key, value);
    // Unlike ParseConnectionString, a repeated key is an error here rather than overwriting the
    // earlier value.
    const auto inserted = params.try_emplace(std::move(key), std::move(value));
    if (!inserted.second) {
      throw std::invalid_argument("Invalid Redis connection string: the key '" + inserted.first->first +
                                  "' is given more than once");
    }
  }
  return params;
}

RedisServerNumbers ValidateConnectionParams(const RedisParams& params) {
  // Missing keys are reported as runtime_error, while an empty host, like a malformed port, is an
  // invalid_argument.
  for (const char* required : {"host", "port", "db"}) {
    if (FindParam(params, required) == nullptr) {
      throw std::runtime_error(std::string("Missing Redis key: '") + required + "'");
    }
  }
  if (params.at("host").empty()) throw std::invalid_argument("Invalid Redis connection string: 'host' is empty");
  // ParseDatabase accepts "-1" as a number; the sign is refused on the next line.
  const int db = ParseDatabase(params.at("db"));
  if (db < 0) throw std::runtime_error("Invalid Redis DB value (negative): 'db' must be a database number");
  return {ParsePort(params.at("port")), db};
}

int ParseDatabase(const std::string& db) {
  // The value itself is never quoted: a password typed without its separator ends up in it.
  size_t end = 0;
  int number = 0;
  try {
    number = std::stoi(db, &end);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("Invalid Redis DB value (not a number): 'db' must be a database number");
  } catch (const std::out_of_range&) {
    throw std::runtime_error("Invalid Redis DB value (out of range): 'db' must fit an int");
  }
  // stoi stops at the first non-digit, so "3x" parses as 3 with `end` 1; comparing `end` with the
  // size refuses the trailing text.
  if (end != db.size()) throw std::runtime_error(kDbTrailingCharacters);
  return number;
}

void ExpectSelectOk(const redisReply* reply) {
  // Only a status reply reading exactly "OK" counts; SelectDatabase calls this only after
  // RedisCommandFailed has returned false.
  bool ok = reply->type == REDIS_REPLY_STATUS && std::string(reply->str, reply->len) == "OK";
  if (!ok) {
    std::string text = reply->str != nullptr ? std::string(reply->str, reply->len) : "null";
    throw std::runtime_error("Failed to select Redis database: unexpected reply: " + text);
  }
}

void Authenticate(redisContext* context, const RedisParams& params) {
  const std::string* user = FindParam(params, "user");
  const std::string* password = FindParam(params, "password");
  // Without a password no AUTH is sent at all, and a user without a password is refused rather
  // than silently ignored.
  if (password == nullptr) {
    if (user != nullptr) {
      throw std::runtime_error(
          "Failed to authenticate to Redis: the connection string has a 'user' but no 'password'");
    }
    return;
  }
  // %b passes pointer and length, so a password holding blanks, '%' or other bytes is sent exactly
  // as given; the two-argument form logs in as the named user.
  RedisReplyPtr reply =
      user == nullptr
          ? SendRedisCommand(context, "AUTH %b", password->data(), password->size())
          : SendRedisCommand(context, "AUTH %b %b", user->data(), user->size(), password->data(),
                             password->size());
  if (RedisCommandFailed(context, reply.get())) {
    ThrowCommandFailed(context, std::string("Failed to authenticate to Redis: ") + context->errstr);
  }
  // The server's refusal (WRONGPASS ..., ERR ...) names neither the user nor the password.
  if (reply->type != REDIS_REPLY_STATUS) {
    throw std::runtime_error("Failed to authenticate to Redis: " +
                             (reply->str != nullptr ? std::string(reply->str, reply->len)
                                                    : std::string("unexpected reply")));
  }
}

int ParsePort(const std::string& port) {
  constexpr long kMaxPort = 65535;
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument(kPortNotANumber);
  }
  // Leading zeros are skipped before digits are counted: "0006379" has 4 significant digits and
  // gives 6379; "00000" has none and reads as 0, which the range check refuses.
  const size_t first_digit = std::min(port.find_first_not_of('0'), port.size());
  // Six significant digits or more are past the range whatever they are (and past `long`, too).
  if (port.size() - first_digit > 5) throw std::invalid_argument(kPortOutOfRange);
  const long value = std::stol(port);
  if (value < 1 || value > kMaxPort) throw std::invalid_argument(kPortOutOfRange);
  return static_cast<int>(value);
}

std::string RedisLocationText(const std::string& connection_string) {
  const RedisParams params = ParseConnectionString(connection_string);
  std::string text;
  // Keys appear in kShownKeys order whatever the input order, keys outside that table are dropped,
  // and the password is always shown as kMaskedSecret.
  for (const auto& [key, shown] : kShownKeys) {
    const std::string* value = FindParam(params, key);
    if (value == nullptr) continue;
    text += (text.empty() ? "" : ",") + std::string(key) + ":" + ShownValue(shown, *value);
  }
  return text;
}

std::optional<bool> ParseTlsFlag(const std::string& value) {
  const std::string lowered = Canonical(value);
  // Canonical trims blanks, so a changed length means blanks were present: " true" is refused
  // while "TRUE" is accepted.
  if (lowered.size() != value.size()) return std::nullopt;
  if (lowered == "true" || lowered == "1") return true;
  if (lowered == "false" || lowered == "0") return false;
  return std::nullopt;
}

RedisTimeouts TimeoutsOf(const RedisParams& params) {
  const auto seconds = [&params](const char* key, int default_seconds) {
    const std::string* value = FindParam(params, key);
    const std::optional<int> given = value == nullptr ? std::nullopt : ParseTimeoutSeconds(*value);
    // An absent or unreadable value falls back to the default; microseconds are always zero.
    return timeval{given.value_or(default_seconds), 0};
  };
  return {seconds("connect_timeout", kRedisConnectTimeoutSeconds), seconds("read_timeout", kRedisReadTimeoutSeconds)};
}

RedisContextPtr ConnectRedis(const std::string& host, int port, const RedisTimeouts& timeouts) {
  // The connect timeout bounds only the connect; the read timeout set next bounds every later
  // command. On failure the context is freed by RedisContextPtr as ThrowConnectFailure unwinds.
  RedisContextPtr context(redisConnectWithTimeout(host.c_str(), port, timeouts.connect));
  if (!context || context->err != 0) ThrowConnectFailure(context.get(), timeouts);
  redisSetTimeout(context.get(), timeouts.read);
  return context;
}

bool UsesTls(const RedisParams& params) {
  const std::string* ssl = FindParam(params, "ssl");
  // TLS is used only when ssl reads as true; an absent or unreadable flag means a plain
  // connection.
  return ssl != nullptr && ParseTlsFlag(*ssl) == true;
}

bool ListingVerifiesServer(const RedisParams& params) {
  const std::string* verify = FindParam(params, "ssl_verify");
  // The opposite default: verification stays on unless ssl_verify reads as false.
  return verify == nullptr || ParseTlsFlag(*verify) != false;
}

void ConfigureSSL(redisContext* context, const std::string& host, const RedisParams& params,
                  bool verify) {
  redisInitOpenSSL();
  SslCtxPtr ctx = CreateClientContext(params, verify);

  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) ThrowContextError(REDIS_SSL_CTX_CREATE_FAILED);
  // The server name is always sent for the handshake, but the certificate is checked against it
  // only when verifying.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || (verify && !ExpectPeerName(ssl, host))) {
    SSL_free(ssl);
    throw std::runtime_error("Failed to initiate SSL connection to Redis: invalid host name");
  }
  // A server that does not speak TLS would never answer the handshake: bound it, and never beyond
  // the connect timeout, since it is part of connecting.
  const RedisTimeouts timeouts = TimeoutsOf(params);
  // The handshake gets a temporary timeout, replaced by the read timeout once it succeeds.
  const timeval limit = timeouts.connect.tv_sec < kHandshakeTimeout.tv_sec ? timeouts.connect : kHandshakeTimeout;
  redisSetTimeout(context, limit);
  // On success the context owns `ssl` and frees it with itself; on failure it is still ours.
  ScopedSigpipeBlock sigpipe_block;
  if (redisInitiateSSL(context, ssl) != REDIS_OK) {
    bool answered = true;
    const std::string message =
        "Failed to initiate SSL connection to Redis: " + HandshakeFailureReason(context, ssl, limit, answered);
    // redisInitiateSSL failed, so the context did not take `ssl` and it must be freed here, after
    // its verification result has been read.
    SSL_free(ssl);
    // A server that answered nothing readable is reported as a timeout, so callers handle it like
    // other BackendTimeoutError cases.
    if (!answered) throw BackendTimeoutError(message);
    throw std::runtime_error(message);
  }
  redisSetTimeout(context, timeouts.read);
}

void PingRedis(redisContext* context) {
  RedisReplyPtr reply = SendRedisCommand(context, "PING");
  // Only a missing reply, meaning the send or the read failed, counts as a failure here; the
  // reply's type is not examined.
  if (reply == nullptr) {
    encrypted_index::GetLogger().critical("PING command failed");
    ThrowCommandFailed(context, "PING command failed");
  }
}

void ThrowCommandFailed(const redisContext* context, const std::string& message) {
  // ReadTimedOut decides whether the failure is reported as BackendTimeoutError or as plain
  // runtime_error, with the same message.
  if (ReadTimedOut(context)) throw BackendTimeoutError(message);
  throw std::runtime_error(message);
}

void NameReadTimeout(redisContext* context, const redisReply* reply) {
  // Only a failed command on a context with a read timeout set is considered; the error text is
  // rewritten in place so every later message names read_timeout.
  if (reply != nullptr || context->command_timeout == nullptr) return;
  // hiredis reports a socket read timeout either as REDIS_ERR_TIMEOUT or as an I/O error whose
  // text is strerror(EAGAIN); both are renamed.
  const bool timed_out = context->err == REDIS_ERR_TIMEOUT ||
                         (context->err == REDIS_ERR_IO && std::string_view(context->errstr) == std::strerror(EAGAIN));
  if (!timed_out) return;
  context->err = REDIS_ERR_TIMEOUT;
  // snprintf truncates the message to the errstr buffer rather than overflowing it.
  std::snprintf(context->errstr, sizeof context->errstr,
                "no reply from Redis within read_timeout (%ld s); whether the command took effect is unknown",
                static_cast<long>(context->command_timeout->tv_sec));
}

RedisReplyPtr SendRedisCommand(redisContext* context, const char* format, ...) {
  ScopedSigpipeBlock sigpipe_block;
  va_list args;
  va_start(args, format);
  void* reply = redisvCommand(context, format, args);
  va_end(args);
  // The reply may be null; the context's error text is fixed up before ownership passes to
  // RedisReplyPtr.
  NameReadTimeout(context, static_cast<redisReply*>(reply));
  return RedisReplyPtr(static_cast<redisReply*>(reply));
}

RedisReplyPtr SendRedisCommandArgv(redisContext* context, int argc, const char** argv,
                                   const size_t* lengths) {
  ScopedSigpipeBlock sigpipe_block;
  // SIGPIPE stays blocked for both the send and the wait for the reply; each argument is sent with
  // its given length.
  RedisReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(context, argc, argv, lengths)));
  NameReadTimeout(context, reply.get());
  return reply;
}

RedisContextPtr OpenKeystoreConnection(const std::optional<std::string>& connection_string) {
  if (!connection_string) throw std::runtime_error(kRedisConnectionStringNotSet);
  // The steps run in a fixed order: parse and validate before connecting, TLS before AUTH so the
  // password never travels in clear, AUTH before SELECT, and PING last to prove the session works.
  RedisParams params = ParseConnectionParams(*connection_string);
  const auto [port, db] = ValidateConnectionParams(params);
  const std::string host = params.at("host");

  RedisContextPtr context = ConnectRedis(host, port, TimeoutsOf(params));
  if (UsesTls(params)) {
    try {
      ConfigureSSL(context.get(), host, params, /*verify=*/true);
    } catch (const std::exception& e) {
      // ThrowReworded rethrows with a prefix naming the step that failed; the same is done for the
      // ping below.
      ThrowReworded(e, std::string("SSL configuration failed: ") + e.what());
    }
  }
  Authenticate(context.get(), params);
  SelectDatabase(context.get(), db);
  try {
    PingRedis(context.get());
  } catch (const std::exception& e) {
    ThrowReworded(e, std::string("Connection verification failed: ") + e.what());
  }
  return context;
}

}  // namespace ombrix_encrypted_index::internal::backing_store
