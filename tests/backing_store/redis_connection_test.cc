// Opening Redis connections: the connection-string grammar and checks, the connect / SELECT / PING
// sequence of the keystore, and TLS with certificate and host-name verification.
#include "backing_store/redis_connection.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <hiredis/hiredis_ssl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "backing_store/factory.h"
#include "backing_store/redis_index_listing.h"
#include "backing_store/redis_keystore.h"
#include "redis_test_support.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// "" when a keystore opens on the connection string, else the text of what was thrown.
std::string OpenFailure(const std::string& connection_string) {
  try {
    RedisKeystore keystore(ombrix::DBConfig(ombrix::Location::REDIS, "t", connection_string), "idx",
                           ombrix_test::FreshHashedIndexName(), BackingStoreType::INDEX);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// "" when ParseConnectionParams reads the connection string, else the text of its refusal.
std::string ParseFailure(const std::string& connection_string) {
  try {
    ParseConnectionParams(connection_string);
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

// A TCP port on 127.0.0.1 that nothing listens on.
int UnusedPort() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

TEST(RedisConnectionString, SplitsPairsByteForByte) {
  struct Case {
    std::string text;
    RedisParams expected;
  };
  const Case cases[] = {
      {"host:h,port:1,db:0", {{"host", "h"}, {"port", "1"}, {"db", "0"}}},
      {"host:h, port:1", {{"host", "h"}, {" port", "1"}}},  // no trimming: the key is " port"
      {"host:a,host:b", {{"host", "b"}}},                   // the last value wins
      {"ca_cert:/a:b,db:2", {{"ca_cert", "/a:b"}, {"db", "2"}}},
      {"host:h,db:", {{"host", "h"}}},  // a key with nothing after its ':' is dropped
      {"host:h,db:,", {{"host", "h"}, {"db", ""}}},
      {"host:h,trailing", {{"host", "h"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseConnectionString(c.text), c.expected) << c.text;
  }
}

TEST(RedisConnectionString, ValidationReportsTheFirstProblem) {
  const std::string kNotANumber = "Invalid Redis DB value (not a number): 'db' must be a database number";
  const std::string kTrailing = "Invalid Redis DB value: 'db' has other characters after its number";
  const std::pair<std::string, std::string> cases[] = {
      {"port:1", "Missing Redis key: 'host'"},
      {"host:h,db:0", "Missing Redis key: 'port'"},
      {"host:h, port:1,db:0", "Missing Redis key: 'port'"},
      {"host:h,port:1", "Missing Redis key: 'db'"},
      {"host:h,port:1,db:", "Missing Redis key: 'db'"},
      {"host:h,port:1,db:,", kNotANumber},
      {"host:h,port:1,db:abc", kNotANumber},
      {"host:h,port:1,db:99999999999", "Invalid Redis DB value (out of range): 'db' must fit an int"},
      {"host:h,port:1,db:5x", kTrailing},
      {"host:h,port:1,db:5 ", kTrailing},
      // A password typed into the db field is never quoted back.
      {"host:h,port:1,db:0password:s3cr3t", kTrailing},
      {"host:h,port:1,db:0;password=s3cr3t", kTrailing},
      {"host:h,port:1,db:0 password:s3cr3t", kTrailing},
      {"host:h,port:1,db:password:s3cr3t", kNotANumber},
      // The port is checked after the db, by its own rule (ParsePort).
      {"host:h,port:x,db: 5", kPortNotANumber},  // leading blanks are allowed in the db
      {"host:h,port:1,db:-1", "Invalid Redis DB value (negative): 'db' must be a database number"},
      {"host:h,port:1,db:0", ""},
  };
  for (const auto& [text, expected] : cases) {
    std::string failure;
    try {
      ValidateConnectionParams(ParseConnectionString(text));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, expected) << text;
  }
}

// A key given twice is refused for a connection: a password that holds ",ssl:false" must not
// turn TLS off. The key is named only when it is one the connection reads; no value is quoted.
TEST(RedisConnectionString, ConnectionsRefuseAKeyGivenTwice) {
  const std::pair<std::string, std::string> cases[] = {
      {"host:h,port:1,db:0,password:s3cr3t,ssl:false,ssl:true",
       "Invalid Redis connection string: the key 'ssl' is given more than once"},
      {"host:h,port:1,db:0,password:s3cr3t,password:0ther",
       "Invalid Redis connection string: the key 'password' is given more than once"},
      {"host:a,host:b,port:1,db:0",
       "Invalid Redis connection string: the key 'host' is given more than once"},
      {"host:h,port:1,db:0,password:s3cr3t", ""},
  };
  for (const auto& [text, expected] : cases) {
    const std::string failure = ParseFailure(text);
    EXPECT_EQ(failure, expected) << text;
    EXPECT_EQ(failure.find("s3"), std::string::npos);
  }
  // Shown in a log line all the same: the last value, as ParseConnectionString keeps it.
  EXPECT_EQ(RedisLocationText("host:h,port:1,db:0,ssl:false,ssl:true"), "host:h,port:1,db:0,ssl:true");
}

// A connection reads only what it understands: TLS must never be left off, nor a password
// unsent, because a key or flag was spelt in a way it does not read. No value is quoted.
TEST(RedisConnectionString, ConnectionsRefuseWhatTheyDoNotRead) {
  const std::string base = "host:h,port:1,db:0,password:s3cr3t";
  const std::string bad_flag = "Invalid Redis connection string: 'ssl' must be true, 1, false or 0";
  const std::string unknown =
      "Invalid Redis connection string: a key is not one of host, port, db, user, password, ssl, "
      "ca_cert, ca_path, cert, key, ssl_verify (a value cannot hold ',')";
  const std::string ssl_form =
      "Invalid Redis connection string: the key 'ssl' must be written in lower case, without blanks around it";
  const std::pair<std::string, std::string> cases[] = {
      {",ssl:true", ""},
      {",ssl:1", ""},
      {",ssl:TRUE", ""},
      {",ssl:False,ssl_verify:0", ""},
      {",ssl:yes", bad_flag},
      {",ssl:on", bad_flag},
      {",ssl:2", bad_flag},
      {",ssl:", bad_flag},
      {",ssl: true", "Invalid Redis connection string: the value of 'ssl' has blanks around it"},
      {",ssl:true ", "Invalid Redis connection string: the value of 'ssl' has blanks around it"},
      {", ssl:true", ssl_form},
      {",SSL:true", ssl_form},
      {",ssl :true", ssl_form},
      {",ssl_verify:no", "Invalid Redis connection string: 'ssl_verify' must be true, 1, false or 0"},
      {",tls:true", unknown},
      {",ssl", "Invalid Redis connection string: a part has no ':' between its key and its value (a value "
               "cannot hold ',')"},
      {",pasword:s3cr3t", unknown + "; did you mean 'password'?"},
      {",s3cr3t:x", unknown},
      {",host: h2", "Invalid Redis connection string: the value of 'host' has blanks around it"},
      {",ca_cert:/ca.crt ", "Invalid Redis connection string: the value of 'ca_cert' has blanks around it"},
      {",", ""},  // an empty part is no key
  };
  for (const auto& [extra, expected] : cases) {
    const std::string text = (extra.starts_with(",host") ? "port:1,db:0,password:s3cr3t" : base) + extra;
    const std::string failure = ParseFailure(text);
    EXPECT_EQ(failure, expected) << text;
    EXPECT_EQ(failure.find("s3cr3t"), std::string::npos) << text;
  }
  // The password is sent byte for byte, blanks and all.
  EXPECT_EQ(ParseConnectionParams("host:h,port:1,db:0,password: p w ").at("password"), " p w ");
  EXPECT_EQ(ParseTlsFlag("True"), true);
  EXPECT_EQ(ParseTlsFlag("0"), false);
  EXPECT_EQ(ParseTlsFlag(" 1"), std::nullopt);
}

TEST(RedisConnection, LocationAndPortErrors) {
  OMBRIX_REQUIRE_SERVER(plain, "OMBRIX_TEST_REDIS");
  const uint64_t id = ombrix_test::FreshHashedIndexName();
  try {
    RedisKeystore(ombrix::DBConfig(ombrix::Location::REDIS, std::nullopt, plain), "i", id,
                  BackingStoreType::INDEX);
    ADD_FAILURE() << "opened without a table name";
  } catch (const std::bad_optional_access& e) {
    EXPECT_STREQ(e.what(), "table_name is not set in DBConfig.");
  }
  EXPECT_EQ(OpenFailure(""), "Missing Redis key: 'host'");
  try {
    RedisKeystore(ombrix::DBConfig(ombrix::Location::REDIS, "t"), "i", id, BackingStoreType::INDEX);
    ADD_FAILURE() << "opened without a connection string";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Redis connection string not provided");
  }

  // The port is converted only after the db checks pass.
  EXPECT_EQ(OpenFailure("host:127.0.0.1,port:x,db:y"),
            "Invalid Redis DB value (not a number): 'db' must be a database number");
  auto open = [&](const std::string& port) {
    RedisKeystore(
        ombrix::DBConfig(ombrix::Location::REDIS, "t", "host:127.0.0.1,port:" + port + ",db:0"),
        "i", id, BackingStoreType::INDEX);
  };
  const std::vector<std::pair<std::string, std::string>> ports = {
      {"x", kPortNotANumber}, {"", kPortNotANumber}, {"65536", kPortOutOfRange},
      {"99999999999", kPortOutOfRange}};
  for (const auto& [port, message] : ports) {
    try {
      open(port);
      ADD_FAILURE() << "opened with port '" << port << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message) << port;
    }
  }
}

// Only a whole number in 1..65535 names a port: nothing that merely starts with the server's
// port, or wraps around to it modulo 65536, reaches a server.
TEST(RedisConnection, PortIsAWholeNumberWithinTheTcpRange) {
  OMBRIX_REQUIRE_SERVER(plain, "OMBRIX_TEST_REDIS");
  const std::string port = ParseConnectionString(plain).at("port");
  const auto open = [&](const std::string& value) {
    return OpenKeystoreConnection(ombrix_test::WithParam(plain, "port", value));
  };
  EXPECT_NE(open(port), nullptr);
  EXPECT_NE(open("0" + port), nullptr);
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_EQ(ParsePort("1"), 1);

  const std::string wrapped = std::to_string(std::stoi(port) + 65536);
  for (const std::string& value :
       std::vector<std::string>{port + "abc", " " + port, "+" + port, port + " ", "-" + port, "", "0x50"}) {
    EXPECT_THROW(open(value), std::invalid_argument) << "'" << value << "'";
  }
  for (const std::string& value :
       std::vector<std::string>{wrapped, "0", "65536", "99999999999999999999"}) {
    EXPECT_THROW(open(value), std::invalid_argument) << value;
  }
  // The index listing reads the same port.
  EXPECT_THROW(ListRedisIndexes(ombrix::DBConfig(ombrix::Location::REDIS, "t",
                                                 ombrix_test::WithParam(plain, "port", wrapped))),
               std::invalid_argument);
}

// A log line may name the server, the user and the TLS files; the password is masked, and a value
// that does not read as what its key holds is not shown (a password typed into it without its
// separator would be).
TEST(RedisConnectionString, LocationTextShowsOnlyWellFormedServerAndTlsKeys) {
  EXPECT_EQ(RedisLocationText("password:s3cr3t,db:2,host:h,port:1,ssl:true,ca_cert:/ca.pem,x:y"),
            "host:h,port:1,db:2,password:********,ssl:true,ca_cert:/ca.pem");
  EXPECT_EQ(RedisLocationText("host:::1,port:6379,db:-1,user:app.user,ssl_verify:0"),
            "host:::1,port:6379,db:-1,user:app.user,ssl_verify:0");
  // An address followed by a NUL byte is no address (inet_pton would stop at the NUL).
  EXPECT_EQ(RedisLocationText(std::string("host:::1\0pw", 11)), "host:(not shown: malformed)");
  EXPECT_EQ(RedisLocationText("host:h s,port:1x,db:0x,user:a;b,ca_cert:/a b,ssl:yes"),
            "host:(not shown: malformed),port:(not shown: malformed),db:(not shown: malformed),"
            "user:(not shown: malformed),ssl:(not shown: malformed),ca_cert:(not shown: malformed)");
  for (const std::string& connection_string :
       {"host:h,port:1,db:0,password:s3cr3t", "password:s3:cr3t,host:h,port:1,db:0",
        "host:h,password:s3cr3t,,port:1,db:0", "host:h,port:1,db:0,password:s3cr,3t",
        "host:h,port:1,db:0password:s3cr3t", "host:h,port:1,db:0;password=s3cr3t",
        "host:h,port:1,db:0 password:s3cr3t", "host:h,port:1password:s3cr3t,db:0",
        "host:hpassword:s3cr3t,port:1,db:0", "host:h,port:1,db:0,user:upassword:s3cr3t",
        "host:h,port:1,db:0,ca_cert:/ca.pem;password=s3cr3t", "host:h,port:1,db:0,ssl:password=s3cr3t"}) {
    EXPECT_EQ(RedisLocationText(connection_string).find("s3"), std::string::npos)
        << connection_string;
  }
}

TEST(RedisConnection, ConnectAndSelect) {
  OMBRIX_REQUIRE_SERVER(plain, "OMBRIX_TEST_REDIS");
  EXPECT_EQ(OpenFailure(plain), "");
  // A repeated key is refused before anything is tried.
  const std::string port = ParseConnectionString(plain).at("port");
  EXPECT_EQ(OpenFailure("host:no-such-host.invalid,host:127.0.0.1,port:" + port + ",db:0"),
            "Invalid Redis connection string: the key 'host' is given more than once");
  EXPECT_EQ(OpenFailure("host:127.0.0.1,port:" + std::to_string(UnusedPort()) + ",db:0"),
            "Failed to connect to Redis: Connection refused");
  // A negative database is refused before anything is tried; the server refuses one past its
  // number of databases, and its error reply is the reason.
  EXPECT_EQ(OpenFailure(ombrix_test::WithParam(plain, "db", "-1")),
            "Invalid Redis DB value (negative): 'db' must be a database number");
  EXPECT_EQ(OpenFailure(ombrix_test::WithParam(plain, "db", "100000")),
            "Failed to select Redis database: unexpected reply: ERR DB index is out of range");
  // A true flag in any case asks for TLS, which the plain server does not speak (its handshake
  // runs into the 5-second bound); "false" and "0" connect in plain; anything else is refused
  // before any connection is made.
  EXPECT_THAT(OpenFailure(ombrix_test::WithParam(plain, "ssl", "TRUE")),
              StartsWith("SSL configuration failed: Failed to initiate SSL connection to Redis"));
  for (const char* off : {"false", "0", "FALSE"}) {
    EXPECT_EQ(OpenFailure(ombrix_test::WithParam(plain, "ssl", off)), "") << off;
  }
  EXPECT_EQ(OpenFailure(ombrix_test::WithParam(plain, "ssl", "yes")),
            "Invalid Redis connection string: 'ssl' must be true, 1, false or 0");
}

TEST(RedisConnection, PingWithoutAnswerIsLoggedAndThrown) {
  OMBRIX_REQUIRE_SERVER(plain, "OMBRIX_TEST_REDIS");
  ombrix_test::RawRedis victim(plain);
  ombrix_test::RawRedis killer(plain);
  const long long id = victim.Integer({"CLIENT", "ID"});
  ASSERT_EQ(killer.Integer({"CLIENT", "KILL", "ID", std::to_string(id)}), 1);

  ombrix_test::CapturedStorageLog log;
  try {
    PingRedis(victim.context());
    ADD_FAILURE() << "PING on a closed connection succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PING command failed");
  }
  EXPECT_TRUE(log.Has("CRITICAL", "PING command failed")) << log.Text();
}

TEST(RedisConnection, FactoryOpensRedisAndReportsItsFailures) {
  OMBRIX_REQUIRE_SERVER(plain, "OMBRIX_TEST_REDIS");
  ombrix::DBConfig good(ombrix::Location::REDIS, "t", plain);
  auto store =
      CreateKeystore(good, "idx", ombrix_test::FreshHashedIndexName(), BackingStoreType::DATA);
  EXPECT_NE(dynamic_cast<RedisKeystore*>(store.get()), nullptr);

  ombrix_test::CapturedStorageLog log;
  const std::string refused = "Failed to connect to Redis: Connection refused";
  ombrix::DBConfig closed(ombrix::Location::REDIS, "t",
                          "host:127.0.0.1,port:" + std::to_string(UnusedPort()) + ",db:0");
  try {
    CreateKeystore(closed, "idx", 1, BackingStoreType::DATA);
    ADD_FAILURE() << "a closed port was opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), refused);
  }
  EXPECT_TRUE(log.Has("CRITICAL", "Failed to create backing store: " + refused)) << log.Text();
}

// A server that requires a password: the default user by "password", an ACL user by "user" and
// "password"; the keystore and the listing both authenticate before SELECT.
TEST(RedisConnection, AuthenticatesWithUserAndPassword) {
  OMBRIX_REQUIRE_SERVER(with_password, "OMBRIX_TEST_REDIS_AUTH");
  OMBRIX_REQUIRE_SERVER(with_user, "OMBRIX_TEST_REDIS_AUTH_USER");
  EXPECT_EQ(OpenFailure(with_password), "");
  EXPECT_EQ(OpenFailure(with_user), "");
  EXPECT_EQ(OpenFailure(ombrix_test::WithoutParam(with_password, "password")),
            "Failed to select Redis database: unexpected reply: NOAUTH Authentication required.");

  const std::string password = ParseConnectionString(with_password).at("password");
  const std::string user_password = ParseConnectionString(with_user).at("password");
  const std::string wrong = "Failed to authenticate to Redis: WRONGPASS invalid "
                            "username-password pair or user is disabled.";
  const std::pair<std::string, std::string> refused[] = {
      {ombrix_test::WithParam(with_password, "password", password + "x"), wrong},
      {ombrix_test::WithParam(with_user, "password", password), wrong},  // another user's
      {ombrix_test::WithParam(with_user, "user", "nobody"), wrong},
      {ombrix_test::WithoutParam(with_user, "password"),
       "Failed to authenticate to Redis: the connection string has a 'user' but no 'password'"},
  };
  for (const auto& [connection_string, failure] : refused) {
    EXPECT_EQ(OpenFailure(connection_string), failure);
  }

  const std::string table = ombrix_test::FreshName("auth_listing");
  ombrix_test::RawRedis raw(with_password);
  ASSERT_EQ(raw.String({"AUTH", password}), "OK");
  raw.Run({"HSET", table, "a.ovs", "x"});
  EXPECT_EQ(ListRedisIndexes(ombrix::DBConfig(ombrix::Location::REDIS, table, with_user)),
            std::vector<std::string>{"a"});
  EXPECT_THROW(ListRedisIndexes(ombrix::DBConfig(ombrix::Location::REDIS, table,
                                                 ombrix_test::WithParam(with_user, "password", "x"))),
               std::runtime_error);
  raw.Run({"DEL", table});

  // What the keystore reports and logs never holds a password.
  ombrix_test::CapturedStorageLog log;
  for (const auto& [connection_string, failure] : refused) {
    ombrix::DBConfig location(ombrix::Location::REDIS, "t", connection_string);
    EXPECT_THROW(CreateKeystore(location, "idx", 1, BackingStoreType::DATA), std::runtime_error);
  }
  EXPECT_EQ(log.Text().find(password), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find(user_password), std::string::npos) << log.Text();
}

class RedisTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = ombrix_test::ServerVariable("OMBRIX_TEST_REDIS_TLS");
    auto wrong_name = ombrix_test::ServerVariable("OMBRIX_TEST_REDIS_TLS_WRONG_NAME");
    auto dir = ombrix_test::ServerVariable("OMBRIX_TEST_TLS_DIR");
    if (!tls || !wrong_name || !dir) GTEST_SKIP() << "TLS Redis servers are not configured";
    tls_ = *tls;
    wrong_name_ = *wrong_name;
    dir_ = *dir;
  }

  std::string Tls(std::initializer_list<std::pair<std::string, std::string>> changes) const {
    return Change(tls_, changes);
  }
  std::string WrongName(std::initializer_list<std::pair<std::string, std::string>> changes) const {
    return Change(wrong_name_, changes);
  }

  static std::string Change(std::string text,
                            std::initializer_list<std::pair<std::string, std::string>> changes) {
    for (const auto& [key, value] : changes) text = ombrix_test::WithParam(text, key, value);
    return text;
  }

  // A CA directory in OpenSSL's hashed layout holding the test CA.
  std::string HashedCaDirectory() const {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ombrix_test::FreshName("ombrix_ca");
    std::filesystem::create_directory(dir);
    FILE* file = std::fopen((dir_ + "/ca.crt").c_str(), "r");
    X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    char hash[16];
    std::snprintf(hash, sizeof(hash), "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::filesystem::copy_file(dir_ + "/ca.crt", dir / hash);
    return dir.string();
  }

  std::string tls_, wrong_name_, dir_;
};

const char kVerifyFailed[] =
    "SSL configuration failed: Failed to initiate SSL connection to Redis: certificate "
    "verification "
    "failed: ";

TEST_F(RedisTls, TheRightCaConnects) {
  EXPECT_EQ(OpenFailure(tls_), "");
  EXPECT_EQ(OpenFailure(Tls({{"ssl", "1"}})), "");
  EXPECT_EQ(OpenFailure(Tls({{"host", "localhost"}})), "");  // checked as a DNS name
  EXPECT_EQ(OpenFailure(Tls({{"cert", dir_ + "/client.crt"}, {"key", dir_ + "/client.key"}})), "");
  const std::string ca_dir = HashedCaDirectory();
  EXPECT_EQ(OpenFailure(ombrix_test::WithoutParam(Tls({{"ca_path", ca_dir}}), "ca_cert")), "");
  std::filesystem::remove_all(ca_dir);
}

// The keystore's connection checks the server whatever "ssl_verify" says (it serves the index
// listing only), and refuses a TLS flag it cannot read instead of connecting in plain.
TEST_F(RedisTls, TheKeystoreAlwaysVerifiesTheServer) {
  const std::string other_ca = dir_ + "/other-ca.crt";
  const std::string refused = kVerifyFailed;
  struct Case {
    std::string connection_string;
    std::string expected;  // "" = connects, else the start of the failure
  };
  const Case cases[] = {
      {Tls({{"ca_cert", other_ca}}), refused},
      {ombrix_test::WithoutParam(tls_, "ca_cert"), refused},  // the system store lacks the test CA
      {Tls({{"ca_cert", other_ca}, {"ssl_verify", "false"}}), refused},
      {Tls({{"ca_cert", other_ca}, {"ssl_verify", "0"}}), refused},
      {wrong_name_, refused + "IP address mismatch"},
      {WrongName({{"host", "localhost"}}), refused + "hostname mismatch"},
      {WrongName({{"ssl_verify", "false"}}), refused + "IP address mismatch"},
      {Tls({{"ssl", "TRUE"}}), ""},
      {Tls({{"ssl", "yes"}}), "Invalid Redis connection string: 'ssl' must be true, 1, false or 0"},
      {Tls({{"ssl_verify", "off"}}), "Invalid Redis connection string: 'ssl_verify' must be true, 1, false or 0"},
  };
  for (const Case& c : cases) {
    const std::string failure = OpenFailure(c.connection_string);
    if (c.expected.empty()) {
      EXPECT_EQ(failure, "") << c.connection_string;
    } else {
      EXPECT_THAT(failure, StartsWith(c.expected)) << c.connection_string;
    }
  }
}

TEST_F(RedisTls, BadTlsFilesAreContextErrors) {
  const std::string prefix = "SSL configuration failed: Failed to create Redis SSL context: ";
  EXPECT_EQ(OpenFailure(Tls({{"cert", dir_ + "/client.crt"}})),
            prefix + redisSSLContextGetError(REDIS_SSL_CTX_CERT_KEY_REQUIRED));
  EXPECT_EQ(OpenFailure(Tls({{"ca_cert", dir_ + "/missing.crt"}})),
            prefix + redisSSLContextGetError(REDIS_SSL_CTX_CA_CERT_LOAD_FAILED));
  EXPECT_EQ(OpenFailure(Tls({{"cert", dir_ + "/client.crt"}, {"key", dir_ + "/server.key"}})),
            prefix + redisSSLContextGetError(REDIS_SSL_CTX_PRIVATE_KEY_LOAD_FAILED));
}

}  // namespace
}  // namespace ombrix_encrypted_index::internal::backing_store
