/*
 * Lists the index names kept in a Redis hash named by the table name. It checks the location,
 * opens a connection (connect, optional TLS, AUTH, SELECT) and reads the hash's field names with
 * HKEYS. Fields ending in ".ovs" give their names, minus the suffix, in the order HKEYS returned
 * them, unsorted. Failures are logged and thrown, a read timeout as BackendTimeoutError.
 */
#include "backing_store/redis_index_listing.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "backing_store/failure.h"
#include "backing_store/index_name.h"
#include "backing_store/keystore.h"
#include "backing_store/redis_connection.h"
#include "backing_store/redis_layout.h"

namespace ombrix_encrypted_index {
namespace {

namespace store = internal::backing_store;

// Marks a config field: "orders.ovs" lists "orders"; a field that is exactly ".ovs" names nothing
// and is passed over.
constexpr std::string_view kConfigSuffix = ".ovs";

// Opens the listing's connection: within the connection string's timeouts, TLS when asked, authenticated when a
// password is given, the database selected.
store::RedisContextPtr OpenListingConnection(const store::RedisParams& params) {
  // Callers must have checked that "host", "port" and "db" are present, or at() throws
  // std::out_of_range.
  const std::string host = params.at("host");
  const int port = store::ParsePort(params.at("port"));
  int db = 0;
  try {
    db = store::ParseDatabase(params.at("db"));
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(e.what());  // a malformed location, as a missing key is here
  }

  store::RedisContextPtr context;
  try {
    context = store::ConnectRedis(host, port, store::TimeoutsOf(params));
  } catch (const std::runtime_error& e) {
    // The bare throw rethrows the original object, so a connect timeout stays a
    // BackendTimeoutError.
    store::Log().error(e.what());
    throw;
  }
  if (store::UsesTls(params)) {
    // Unlike the keystore's connection, this one skips certificate and host-name checks when
    // "ssl_verify" reads as false.
    store::ConfigureSSL(context.get(), host, params, store::ListingVerifiesServer(params));
  }
  store::Authenticate(context.get(), params);

  store::RedisReplyPtr selected = store::SendRedisCommand(context.get(), "SELECT %d", db);
  if (store::RedisCommandFailed(context.get(), selected.get())) {
    // Through ThrowCommandFailed, a SELECT that got no reply in time becomes a
    // BackendTimeoutError.
    store::ThrowCommandFailed(context.get(), std::string("Failed to select Redis database: ") + context->errstr);
  }
  store::ExpectSelectOk(selected.get());
  return context;
}

}  // namespace

std::vector<std::string> ListRedisIndexes(const ombrix::DBConfig& location) {
  if (!location.table_name) {
    store::LogErrorAndThrow<std::invalid_argument>(store::kTableNameNotSet);
  }
  if (!location.connection_string) {
    store::LogErrorAndThrow<std::invalid_argument>(
        "Database connection string is missing in the configuration.");
  }
  const std::string& table_name = *location.table_name;
  store::CheckRedisTableName(table_name);
  store::RedisParams params = store::ParseConnectionParams(*location.connection_string);
  for (const char* required : {"host", "port", "db"}) {
    if (params.find(required) == params.end()) {
      store::LogErrorAndThrow<std::invalid_argument>(
          std::string("Redis connection string missing required key: '") + required + "'");
    }
  }
  store::RedisContextPtr context = OpenListingConnection(params);

  store::RedisReplyPtr fields =
      store::SendRedisCommand(context.get(), "HKEYS %b", table_name.data(), table_name.size());
  // The timeout is tested before the generic failure so that it keeps its type and errstr, which
  // names read_timeout.
  if (store::ReadTimedOut(context.get())) {
    store::LogErrorAndThrow<store::BackendTimeoutError>("HKEYS command failed for table_name: " + table_name + ": " +
                                                        context->errstr);
  }
  if (store::RedisCommandFailed(context.get(), fields.get()) || fields->type == REDIS_REPLY_ERROR) {
    store::LogErrorAndThrow("HKEYS command failed for table_name: " + table_name);
  }
  std::vector<std::string> index_names;
  // Any reply that is not an array yields an empty list rather than an error.
  if (fields->type != REDIS_REPLY_ARRAY) return index_names;
  size_t foreign = 0;
  for (size_t i = 0; i < fields->elements; ++i) {
    const redisReply* element = fields->element[i];
    if (element->type != REDIS_REPLY_STRING) continue;
    std::string_view field(element->str, element->len);
    // Non-string elements and fields without the suffix are skipped silently; only undecodable
    // names are counted below.
    if (field.size() <= kConfigSuffix.size() || !field.ends_with(kConfigSuffix)) continue;
    const std::string_view name = field.substr(0, field.size() - kConfigSuffix.size());
    // A name is listed as text: one that is no UTF-8, or holds a NUL, was written by something else.
    if (!store::IsUtf8Text(name) || name.find('\0') != std::string_view::npos) {
      ++foreign;
      continue;
    }
    index_names.emplace_back(name);
  }
  if (foreign != 0) {
    store::Log().warning("The config hash holds " + std::to_string(foreign) +
                         " field(s) that name no index (not UTF-8 text, or holding a NUL); passed over");
  }
  return index_names;
}

}  // namespace ombrix_encrypted_index
