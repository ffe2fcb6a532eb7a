// Listing the indexes of a Redis config location: which fields count, the connection-string
// checks of the listing, and TLS verification.
#include "backing_store/redis_index_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "redis_test_support.h"

namespace ombrix_encrypted_index {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

ombrix::DBConfig Location(const std::string& table, const std::string& connection_string) {
  return ombrix::DBConfig(ombrix::Location::REDIS, table, connection_string);
}

// The text of the exception of type E thrown by ListRedisIndexes, or a marker when none is.
template <typename E>
std::string ListingFailure(const ombrix::DBConfig& location) {
  // Only exceptions of type E are caught, so any other exception escapes and fails the test on its
  // own. When nothing is thrown, the marker text is returned, and an equality check then shows it
  // next to the expected message.
  try {
    ListRedisIndexes(location);
  } catch (const E& e) {
    return e.what();
  }
  return "(no exception of the expected type)";
}

TEST(RedisIndexListing, ListsTheIndexesWithAStoredConfiguration) {
  OMBRIX_REQUIRE_SERVER(server, "OMBRIX_TEST_REDIS");
  ombrix_test::RawRedis raw(server);
  // A fresh table name means the hash does not exist yet, and listing an absent hash gives an
  // empty result rather than an error.
  const std::string table = ombrix_test::FreshName("ombrix_listing");
  EXPECT_TRUE(ListRedisIndexes(Location(table, server)).empty());

  // Only fields that end in ".ovs" with at least one character before the suffix count. "a" and
  // "b" and "x" are listed. ".ovs" has an empty name, and "only.oei" has no ".ovs" field.
  raw.Run({"HSET", table, "a.oei", "1", "a.ovs", "2", "b.ovs", "3", ".ovs", "4", "x.ovs", "5",
           "only.oei", "6"});
  // Hash field order is up to the server, so the expected list is built from HKEYS in that same
  // order instead of being written out.
  std::vector<std::string> expected;  // in the server's order of fields
  for (const std::string& field : raw.Strings({"HKEYS", table})) {
    if (field.size() > 4 && field.ends_with(".ovs"))
      expected.push_back(field.substr(0, field.size() - 4));
  }
  // This guards the rule above: of the six fields, exactly three names (a, b, x) must qualify.
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_THAT(ListRedisIndexes(Location(table, server)), ElementsAreArray(expected));

  raw.Run({"DEL", table});
  // A string under the table's key makes HKEYS fail, and the listing reports that as a
  // runtime_error naming the table.
  raw.Run({"SET", table, "not a hash"});
  EXPECT_EQ(ListingFailure<std::runtime_error>(Location(table, server)),
            "HKEYS command failed for table_name: " + table);
  raw.Run({"DEL", table});
}

TEST(RedisIndexListing, LocationAndConnectionErrors) {
  OMBRIX_REQUIRE_SERVER(server, "OMBRIX_TEST_REDIS");
  // This builds the message for a connection string that lacks a required key.
  const auto missing = [](const char* key) {
    return std::string("Redis connection string missing required key: '") + key + "'";
  };
  // A missing table name and a missing connection string are each reported with their own
  // invalid_argument message.
  EXPECT_EQ(ListingFailure<std::invalid_argument>(
                ombrix::DBConfig(ombrix::Location::REDIS, std::nullopt, server)),
            "table_name is not set in DBConfig.");
  EXPECT_EQ(ListingFailure<std::invalid_argument>(ombrix::DBConfig(ombrix::Location::REDIS, "t")),
            "Database connection string is missing in the configuration.");
  // Each of host, port and db is required. Dropping any one of them names that key in the message.
  EXPECT_EQ(ListingFailure<std::invalid_argument>(Location("t", "port:1,db:0")), missing("host"));
  EXPECT_EQ(ListingFailure<std::invalid_argument>(Location("t", "host:h,db:0")), missing("port"));
  EXPECT_EQ(ListingFailure<std::invalid_argument>(Location("t", "host:h,port:1")), missing("db"));
  // A db value that is not a number and one too large for an int (99999999999 is above 2^31-1)
  // give different messages.
  EXPECT_EQ(ListingFailure<std::invalid_argument>(Location("t", "host:h,port:1,db:x")),
            "Invalid Redis DB value (not a number): 'db' must be a database number");
  EXPECT_EQ(ListingFailure<std::invalid_argument>(Location("t", "host:h,port:1,db:99999999999")),
            "Invalid Redis DB value (out of range): 'db' must fit an int");
  // The port messages are compared against the library's own constants instead of copied text.
  EXPECT_EQ(ListingFailure<std::invalid_argument>(Location("t", "host:h,port:x,db:0")),
            internal::backing_store::kPortNotANumber);
  // A key given twice is refused rather than letting one of the values win.
  EXPECT_EQ(ListingFailure<std::invalid_argument>(Location("t", "host:h,port:1,db:0,db:1")),
            "Invalid Redis connection string: the key 'db' is given more than once");
  // Not database 0: a password typed without its separator would stand after the number.
  EXPECT_EQ(ListingFailure<std::invalid_argument>(Location("t", "host:h,port:1,db:0password:pw")),
            "Invalid Redis DB value: 'db' has other characters after its number");
  EXPECT_EQ(ListingFailure<std::invalid_argument>(Location("t", "host:h,port:99999999999,db:0")),
            internal::backing_store::kPortOutOfRange);
  // A database the server refuses is an error, not an empty list.
  EXPECT_EQ(
      ListingFailure<std::runtime_error>(Location("t", ombrix_test::WithParam(server, "db", "-1"))),
      "Failed to select Redis database: unexpected reply: ERR DB index is out of range");
}

TEST(RedisIndexListing, TlsVerifiesTheServer) {
  OMBRIX_REQUIRE_SERVER(tls, "OMBRIX_TEST_REDIS_TLS");
  OMBRIX_REQUIRE_SERVER(wrong_name, "OMBRIX_TEST_REDIS_TLS_WRONG_NAME");
  OMBRIX_REQUIRE_SERVER(tls_dir, "OMBRIX_TEST_TLS_DIR");
  const std::string table = ombrix_test::FreshName("ombrix_listing");
  // Over a verified TLS connection, a table that does not exist still lists as empty.
  EXPECT_TRUE(ListRedisIndexes(Location(table, tls)).empty());
  // A client certificate and key are added as the "cert" and "key" parameters, and the listing
  // still succeeds.
  EXPECT_TRUE(ListRedisIndexes(
                  Location(table, ombrix_test::WithParam(
                                      ombrix_test::WithParam(tls, "cert", tls_dir + "/client.crt"),
                                      "key", tls_dir + "/client.key")))
                  .empty());

  // Only this prefix is checked, because the rest of the message is the TLS library's reason.
  const std::string refused =
      "Failed to initiate SSL connection to Redis: certificate verification failed: ";
  // Both the server reached as wrong_name and a CA file other than the one the server's
  // certificate needs must fail verification.
  EXPECT_THAT(ListingFailure<std::runtime_error>(Location(table, wrong_name)), StartsWith(refused));
  EXPECT_THAT(ListingFailure<std::runtime_error>(Location(
                  table, ombrix_test::WithParam(tls, "ca_cert", tls_dir + "/other-ca.crt"))),
              StartsWith(refused));
  // "ssl_verify" turns the checks off for the listing (and only for it), in any case.
  for (const char* off : {"false", "False", "0"}) {
    EXPECT_TRUE(ListRedisIndexes(Location(table, ombrix_test::WithParam(wrong_name, "ssl_verify", off))).empty())
        << off;
  }
  // Any value other than true, 1, false or 0 (in any case) is refused before connecting, here
  // "no".
  EXPECT_EQ(ListingFailure<std::invalid_argument>(
                Location(table, ombrix_test::WithParam(wrong_name, "ssl_verify", "no"))),
            "Invalid Redis connection string: 'ssl_verify' must be true, 1, false or 0");
}

}  // namespace
}  // namespace ombrix_encrypted_index
