// What only the PostgreSQL keystore does: table names, table creation and verification, index
// listing, construction failures, the advisory-locked map update, all-or-nothing batches and the
// reading of failed queries as absent values.
#include "backing_store/postgres_keystore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "backing_store/factory.h"
#include "backing_store/postgres_read_timeout.h"
#include "backing_store/postgres_schema.h"
#include "backing_store/postgres_support.h"
#include "backing_store/postgres_test_support.h"
#include "backing_store/redis_test_support.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::ListPostgresIndexes;
using namespace ombrix_encrypted_index::internal::backing_store;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr uint64_t kMapKey = ~uint64_t{0};
constexpr uint64_t kVersionKey = 42;
// Nothing listens here; a connection attempt fails at once.
const std::string kUnreachable =
    "host=127.0.0.1 port=1 user=postgres dbname=postgres connect_timeout=2";

TEST(PostgresTableNameTest, AcceptsPlainIdentifiersOnly) {
  for (const std::string& name : std::vector<std::string>{
           "abc", "_a1", "Mixed_Case", "schema_1.table_2", std::string(63, 'a'),
           std::string(63, 'a') + "." + std::string(63, 'b')}) {
    EXPECT_NO_THROW(CheckPostgresTableName(name)) << name;
  }
  for (const std::string& name :
       std::vector<std::string>{"", "1abc", "x; DROP TABLE y", "a\"b", "a'b", "a b", "a-b", "a.b.c",
                                ".a", "a.", std::string(64, 'a'), "t\xc3\xa4", "a\nb", "a--"}) {
    EXPECT_THROW(CheckPostgresTableName(name), std::invalid_argument) << name;
  }
}

// The read timeout is taken out where libpq would read a keyword of its own, and nowhere else:
// inside a quoted or escaped value, a password or a database name it is no setting.
TEST(PostgresConnectionStringTest, ReadTimeoutIsTakenOutAsLibpqSplitsTheString) {
  struct Case {
    std::string given;
    std::string libpq_text;
    std::optional<int> seconds;
  };
  const std::vector<Case> cases = {
      {"host=db read_timeout=5 user=u", "host=db  user=u", 5},
      {"read_timeout = '7'dbname=x", "dbname=x", 7},
      {"read_timeout=5", "", 5},
      {"host=db password='a read_timeout=9' user=u", "host=db password='a read_timeout=9' user=u", std::nullopt},
      {"host=db password=a\\ read_timeout=9", "host=db password=a\\ read_timeout=9", std::nullopt},
      {"host=db readtimeout=1", "host=db readtimeout=1", std::nullopt},  // libpq refuses it
      {"postgresql://u:p@db/x?read_timeout=5", "postgresql://u:p@db/x", 5},
      {"postgresql://db/x?sslmode=disable&read%5Ftimeout=5&application_name=a",
       "postgresql://db/x?sslmode=disable&application_name=a", 5},
      {"postgres://db?read_timeout=%35", "postgres://db", 5},
      {"postgresql://u:p?read_timeout=9@db/x", "postgresql://u:p?read_timeout=9@db/x", std::nullopt},
      {"postgresql://db/x%3Fread_timeout=9", "postgresql://db/x%3Fread_timeout=9", std::nullopt},
      {"postgresql://[::1]:5432/x?read_timeout=86400", "postgresql://[::1]:5432/x", 86400},
  };
  for (const Case& c : cases) {
    const PostgresConnectionSettings settings = ReadPostgresConnectionSettings(c.given);
    EXPECT_EQ(settings.libpq_text, c.libpq_text) << c.given;
    EXPECT_EQ(settings.read_timeout, c.seconds) << c.given;
    EXPECT_EQ(settings.ReadTimeoutSeconds(), c.seconds.value_or(300)) << c.given;
  }
  for (const std::string& refused : {"read_timeout=0", "read_timeout=86401", "read_timeout='1 '", "read_timeout=1e3",
                                     "read_timeout=2 read_timeout=2", "postgresql://db?read_timeout=",
                                     "postgresql://db?read_timeout=1&read_timeout=1"}) {
    EXPECT_THROW(
        try { CheckPostgresConnectionString(refused); } catch (const std::invalid_argument& e) {
          EXPECT_THAT(e.what(), HasSubstr("'read_timeout'")) << refused;
          throw;
        },
        std::invalid_argument)
        << refused;
  }
  // Shown with the other settings, the password masked.
  const std::string shown = MaskConnectionPassword("postgresql://u:s3cr3t@db/x?read_timeout=5");
  EXPECT_THAT(shown, AllOf(HasSubstr("password=********"), HasSubstr("host=db"), EndsWith(" read_timeout=5"),
                           Not(HasSubstr("s3cr3t"))));
}

TEST(PostgresConnectionStringTest, PasswordsAreMasked) {
  struct Case {
    std::string connection_string;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"host=db user=alice password=s3cr3t dbname=x",
       {"host=db", "user=alice", "password=********", "dbname=x"}},
      {"postgresql://alice:s3cr3t@db:5433/x",
       {"host=db", "port=5433", "user=alice", "password=********"}},
      {"host=db password='s3cr3t with blanks' sslpassword=s3cr3t",
       {"host=db", "sslpassword=********"}},
      {"host=db password=s3cr3t unknown_option", {"(unreadable connection string)"}},
      {"host='a b'", {"host='(not shown: malformed)'"}},
      // libpq ends the user information at the first '@' and the host at the first '/': an
      // unescaped '@' or '/' would move part of the password into the host or database name.
      {"postgresql://alice:s3c@r3t@db:5433/x", {"(unreadable connection string)"}},
      {"postgresql://alice:s3c/r3t@db/x", {"(unreadable connection string)"}},
      {"postgres://alice:5432/s3cr3t@db/x", {"(unreadable connection string)"}},
      {"postgresql://alice:s3c%2Fr3t@db/x", {"host=db", "user=alice", "password=********"}},
      {"postgresql://alice:s3c?r3t@db/x", {"host=db", "password=********"}},
      {"postgresql://db/x?user=a@b.example&password=s3cr3t", {"user=a@b.example", "password=***"}},
      {"postgresql://alice@db/x?password=s3cr3t", {"host=db", "password=********"}},
      {"host=db password='s3c/r3t@x' user=alice", {"host=db", "user=alice"}},
      {"host=db password=s3cr3t% port=1", {"host=db", "port=1"}},
      {"host=db,/run/pg port=5432, user=a.b@c", {"host=db,/run/pg", "port=5432,", "user=a.b@c"}},
      // A password typed into another field, or without its separator, is not shown there.
      {"host=db user=alice;password=s3cr3t", {"host=db", "user='(not shown: malformed)'"}},
      {"host=db port=5432password=s3cr3t", {"host=db", "port='(not shown: malformed)'"}},
      {"host=db,s3cr3t=x port=1", {"host='(not shown: malformed)'", "port=1"}},
      {"host=db connect_timeout=10;password=s3cr3t", {"connect_timeout='(not shown: malformed)'"}},
      {"host=db options='-c password=s3cr3t'", {"options='(not shown: malformed)'"}},
      // hostaddr holds numeric addresses only: a word there is no host name.
      {"host=db hostaddr=s3cr3t", {"host=db", "hostaddr='(not shown: malformed)'"}},
      {"postgresql://db/x?hostaddr=10.0.0.1,s3cr3t", {"host=db", "hostaddr='(not shown: malformed)'"}},
      {"host=db hostaddr=10.0.0.1,::1", {"hostaddr=10.0.0.1,::1"}},
      {"host=db sslmode=s3cr3t", {"sslmode='(not shown: malformed)'"}},
      {"host=db target_session_attrs=s3cr3t", {"target_session_attrs='(not shown: malformed)'"}},
      {"host=db gssencmode=s3cr3t channel_binding=s3cr3t keepalives_idle=s3cr3t",
       {"gssencmode='(not shown: malformed)'", "channel_binding='(not shown: malformed)'"}},
      {"host=db sslmode=verify-full target_session_attrs=read-write gssencmode=disable keepalives_idle=30",
       {"sslmode=verify-full", "target_session_attrs=read-write", "gssencmode=disable", "keepalives_idle=30"}},
  };
  for (const Case& c : cases) {
    const std::string masked = MaskConnectionPassword(c.connection_string);
    EXPECT_THAT(masked, Not(HasSubstr("s3cr3t"))) << c.connection_string;
    for (const std::string& part : c.shown)
      EXPECT_THAT(masked, HasSubstr(part)) << c.connection_string;
  }
}

// libpq's own explanation of a connection string it cannot read quotes the offending token,
// which may be the password.
TEST(PostgresConnectionStringTest, UnreadableStringsNeverShowThePassword) {
  CapturedStorageLog log;
  for (const std::string& unreadable :
       {"postgresql://bob:s3cr%zzet@127.0.0.1:1/db", "postgresql://bob:s3c%00ret@127.0.0.1:1/db",
        "host=127.0.0.1 port=1 password=abc s3cret", "postgresql://bob:s3c/ret@127.0.0.1:1/db",
        "postgresql://bob:1/s3cret@127.0.0.1:1/db", "postgresql://bob:s3c@ret@127.0.0.1:1/db",
        "postgresql://bob:s3c%ret@127.0.0.1:1/db"}) {
    ombrix::DBConfig location(ombrix::Location::POSTGRES, "ombrix_pg_unused", unreadable);
    try {
      CreateKeystore(location, "docs", 1, BackingStoreType::INDEX);
      FAIL() << "opened " << unreadable;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith("Postgres connection error: "));
      EXPECT_THAT(e.what(), Not(HasSubstr("s3c"))) << unreadable;
    }
    try {
      ListPostgresIndexes(location);
      FAIL() << "listed " << unreadable;
    } catch (const std::invalid_argument& e) {  // refused before any connection is tried
      EXPECT_STREQ(e.what(), "Postgres connection error: the connection string cannot be read");
    }
  }
  EXPECT_THAT(log.Text(), Not(HasSubstr("s3c")));
}

// libpq and the server quote the values they refuse ("invalid integer value ...", "role ... does
// not exist"): a password typed into the wrong field reaches neither the message nor the log.
TEST(PostgresConnectionStringTest, MistypedPasswordsNeverShow) {
  const auto server = ServerVariable("OMBRIX_TEST_POSTGRES");
  if (!server) GTEST_SKIP() << "OMBRIX_TEST_POSTGRES is not set";
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(server->c_str(), &error);
  std::string host, port;
  for (PQconninfoOption* option = options; option && option->keyword; ++option) {
    if (option->val && std::string(option->keyword) == "host") host = option->val;
    if (option->val && std::string(option->keyword) == "port") port = option->val;
  }
  PQconninfoFree(options);
  const std::string base = "host=" + host + " port=" + port + " dbname=postgres";
  // The server names a role or database by its first 63 bytes, even cut inside a character.
  const std::string long_name = "Lg!s3cr3tpw" + std::string(60, 'q');
  std::string cut_in_a_character = "s3cr3tpwxy";
  for (int i = 0; i < 30; ++i) cut_in_a_character += "\xc3\xa9";
  CapturedStorageLog log;
  for (const std::string& mistyped :
       {base + " user=" + long_name, base + " user=postgres dbname=" + long_name,
        base + " user=postgres dbname=" + cut_in_a_character,
        // The server reads a setting's '-' as '_', and names it so when it does not know it.
        base + " user=postgres options='-c Sec-ret-s3cr3tpw=1'", base + " user=postgres options=-cs3cr3t-pw=1",
        // A malformed value inside a longer one.
        base + " user=postgres dbname=x! sslmode=x!s3cr3tpw",
        base + " user=postgres;password=s3cr3tpw", base + " user='postgres password=s3cr3tpw'",
        "host=" + host + " port=" + port + "password=s3cr3tpw user=postgres",
        base + " user=postgres connect_timeout=5password=s3cr3tpw",
        "host=" + host + ";password=s3cr3tpw port=" + port + " user=postgres connect_timeout=2",
        base + " sslmode=s3cr3tpw", base + " target_session_attrs=s3cr3tpw", base + " gssencmode=s3cr3tpw",
        base + " channel_binding=s3cr3tpw"}) {
    ombrix::DBConfig location(ombrix::Location::POSTGRES, "ombrix_pg_unused", mistyped);
    for (const auto& open : std::vector<std::function<void()>>{
             [&] { CreateKeystore(location, "docs", 1, BackingStoreType::INDEX); },
             [&] { ListPostgresIndexes(location); }}) {
      try {
        open();
        ADD_FAILURE() << "opened " << mistyped;
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), Not(HasSubstr("s3cr3t"))) << mistyped;
        EXPECT_THAT(e.what(), HasSubstr("(not shown: malformed)")) << e.what();
      }
    }
  }
  EXPECT_THAT(log.Text(), Not(HasSubstr("s3cr3t")));
}

TEST(PostgresStoreIdTest, ClearsBit63) {
  EXPECT_EQ(PostgresStoreId(0xFFFFFFFFFFFFFFFF, BackingStoreType::DATA), 2u);
  EXPECT_EQ(PostgresStoreId(0x8000000000000000, BackingStoreType::CONFIG), 1u);
  EXPECT_EQ(PostgresStoreId(0x7FFFFFFFFFFFFFFF, BackingStoreType::CONFIG), 0u);
  EXPECT_EQ(PostgresStoreId(0x1234, BackingStoreType::ITEMS), 0x1236u);
  EXPECT_EQ(StoreId(0xFFFFFFFFFFFFFFFF, BackingStoreType::DATA), 2u);
  EXPECT_EQ(StoreId(0x8000000000000000, BackingStoreType::CONFIG), 0x8000000000000001u);
}

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = ServerVariable("OMBRIX_TEST_POSTGRES");
    if (!connection_) GTEST_SKIP() << "OMBRIX_TEST_POSTGRES is not set";
    admin_.emplace(*connection_);
  }

  void TearDown() override {
    keystores_.clear();
    for (const std::string& table : tables_)
      admin_->Run("DROP TABLE IF EXISTS " + table + " CASCADE;");
    for (const std::string& database : databases_)
      admin_->Run("DROP DATABASE IF EXISTS " + database + " WITH (FORCE);");
  }

  // The connection string of a database of this test's own, dropped at the end. Map updates take
  // an advisory lock that is shared by the whole database: tests that race or hold that lock
  // use their own database, so that map updates of tests running alongside don't interfere.
  std::string OwnDatabase() {
    databases_.push_back(FreshName("ombrix_db"));
    admin_->Run("CREATE DATABASE " + databases_.back() + ";");
    return *connection_ + " dbname=" + databases_.back();
  }

  // A table name no other test uses, dropped at the end.
  std::string FreshTable(const std::string& prefix = "ombrix_pg") {
    tables_.push_back(FreshName(prefix));
    return tables_.back();
  }

  ombrix::DBConfig Location(const std::string& table) {
    return ombrix::DBConfig(ombrix::Location::POSTGRES, table, connection_);
  }

  PostgresKeystore& Open(const std::string& table, BackingStoreType role = BackingStoreType::INDEX,
                         uint64_t hashed = 1000, const std::string& index_name = "docs") {
    return OpenAt(Location(table), role, hashed, index_name);
  }

  PostgresKeystore& OpenAt(ombrix::DBConfig location, BackingStoreType role = BackingStoreType::INDEX,
                           uint64_t hashed = 1000, const std::string& index_name = "docs") {
    keystores_.push_back(std::make_unique<PostgresKeystore>(location, index_name, hashed, role));
    return *keystores_.back();
  }

  std::optional<std::string> connection_;
  std::optional<PgSession> admin_;
  std::vector<std::string> tables_;
  std::vector<std::string> databases_;
  std::vector<std::unique_ptr<PostgresKeystore>> keystores_;
};

TEST_F(PostgresTest, RefusedTableNamesNeverReachTheServer) {
  const std::string victim = FreshTable();
  admin_->Run("CREATE TABLE " + victim + " (a int);");
  for (const std::string& name : std::vector<std::string>{"x; DROP TABLE " + victim, "a\"b"}) {
    // Against an unreachable server too: the name is refused before any connection is made.
    for (const std::string& server : std::vector<std::string>{*connection_, kUnreachable}) {
      EXPECT_THROW(PostgresKeystore(ombrix::DBConfig(ombrix::Location::POSTGRES, name, server),
                                    "docs", 1, BackingStoreType::INDEX),
                   std::invalid_argument);
      EXPECT_THROW(ListPostgresIndexes(ombrix::DBConfig(ombrix::Location::POSTGRES, name, server)),
                   std::invalid_argument);
    }
    ombrix::DBConfig location(ombrix::Location::POSTGRES, name, connection_);
    try {
      CreateKeystore(location, "docs", 1, BackingStoreType::DATA);
      FAIL() << "accepted " << name;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith("Invalid PostgreSQL table name"));
    }
  }
  EXPECT_EQ(admin_->Value("SELECT count(*) FROM " + victim + ";"), "0");  // still there
}

// A table in the connection's temporary schema would hold what was written only for that
// connection, and only while it lasts: refused, in any case, whatever the server says.
TEST_F(PostgresTest, TablesInATemporarySchemaAreRefused) {
  const std::string table = FreshTable();
  for (const std::string& schema : {"pg_temp", "PG_TEMP", "Pg_Temp_3", "pg_temp_12"}) {
    const std::string name = schema + "." + table;
    for (BackingStoreType role : {BackingStoreType::INDEX, BackingStoreType::CONFIG}) {
      try {
        PostgresKeystore(ombrix::DBConfig(ombrix::Location::POSTGRES, name, *connection_), "docs", 1, role);
        ADD_FAILURE() << "accepted " << name;
      } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), StartsWith("Invalid PostgreSQL table name: table_name is in a temporary schema"));
      }
    }
    EXPECT_THROW(ListPostgresIndexes(ombrix::DBConfig(ombrix::Location::POSTGRES, name, *connection_)),
                 std::invalid_argument);
  }
  for (const std::string& name : std::vector<std::string>{"pg_temps." + table, "pg_temp_x." + table, "pg_temp_." + table, "pg_temp"}) {
    EXPECT_NO_THROW(CheckPostgresTableName(name)) << name;
  }
}

TEST_F(PostgresTest, MixedCaseAndSchemaQualifiedNamesFindTheirTables) {
  const std::string schema = FreshName("ombrix_schema");
  admin_->Run("CREATE SCHEMA " + schema + ";");
  const std::string mixed = FreshTable("Ombrix_Mixed");
  const std::string qualified = schema + ".Config";
  for (const std::string& table : std::vector<std::string>{mixed, qualified}) {
    CapturedStorageLog log;
    Open(table, BackingStoreType::CONFIG).PushConfigItem("a.ovs", {1});
    Open(table, BackingStoreType::CONFIG).PushConfigItem("b.oei", {1});
    // The second open found the table instead of colliding with it.
    EXPECT_THAT(log.Text(), Not(HasSubstr("already exists"))) << table;
    EXPECT_THAT(ListPostgresIndexes(Location(table)), ElementsAre("a")) << table;
  }
  keystores_.clear();
  admin_->Run("DROP SCHEMA " + schema + " CASCADE;");
}

TEST_F(PostgresTest, CreatesTablesOfTheExpectedShapeOnce) {
  const std::string table = FreshTable();
  {
    CapturedStorageLog log;
    Open(table);
    Open(table, BackingStoreType::DATA);
    EXPECT_THAT(log.Text(), Not(HasSubstr("already exists")));
  }
  EXPECT_EQ(
      admin_->Run("SELECT column_name, data_type, is_nullable FROM information_schema.columns "
                  "WHERE table_name = '" +
                  table + "' ORDER BY ordinal_position;"),
      (std::vector<std::vector<std::string>>{{"key", "character varying", "NO"},
                                             {"value", "bytea", "NO"},
                                             {"index_name", "bigint", "NO"}}));
}

TEST_F(PostgresTest, TablesOfAnotherShapeAreRefusedWhenOpened) {
  const std::string mismatch = " exists but does not match the expected schema.";
  const std::string own_table =
      ": the config location needs a PostgreSQL table of its own (a table_name that no other "
      "location uses)";
  struct Case {
    std::string columns;  // of the table found
    BackingStoreType role;
    std::string message;  // after "Table <t>"; empty when the table is accepted
  };
  const Case cases[] = {
      {"key VARCHAR(255), value TEXT, index_name BIGINT", BackingStoreType::INDEX, mismatch},
      {"key VARCHAR(255), index_name BIGINT", BackingStoreType::DATA, mismatch},
      {"index_name VARCHAR(255), config BYTEA", BackingStoreType::INDEX,
       " holds the configuration items of a config location, not the entries of an index, data or "
       "items location" + own_table},
      {"key VARCHAR(255), value BYTEA, index_name BIGINT", BackingStoreType::CONFIG,
       " holds the entries of an index, data or items location, not the configuration items of a "
       "config location" + own_table},
      {"index_name TEXT, config BYTEA", BackingStoreType::CONFIG, mismatch},
      // Further columns do no harm.
      {"key VARCHAR(40), value BYTEA, index_name BIGINT, note TEXT", BackingStoreType::ITEMS, ""},
  };
  for (const Case& c : cases) {
    const std::string table = FreshTable();
    admin_->Run("CREATE TABLE " + table + " (" + c.columns + ");");
    std::string failure;
    try {
      Open(table, c.role);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, c.message.empty() ? "" : "Table " + table + c.message) << c.columns;
  }

  // A table of the wrong shape created by another process between the existence check and the
  // creation is caught the same way.
  const std::string table = FreshTable();
  admin_->Run("CREATE TABLE " + table + " (key VARCHAR(255), value TEXT, index_name BIGINT);");
  PgConnection raw(PQconnectdb(connection_->c_str()));
  CapturedStorageLog log;
  try {
    CreatePostgresTable(raw.get(), table);
    FAIL() << "wrong shape accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Table " + table + mismatch);
  }
  EXPECT_TRUE(log.Has("WARNING", "Table " + table + " already exists."));
}

// Words that PostgreSQL reserves cannot name a table unquoted: refused before any connection,
// naming the field. The list is the server's own.
TEST_F(PostgresTest, ReservedWordsAreRefusedAsTableNames) {
  const std::vector<std::vector<std::string>> reserved = admin_->Run(
      "SELECT word FROM pg_get_keywords() WHERE catcode IN ('R', 'T') ORDER BY word COLLATE \"C\";");
  ASSERT_GT(reserved.size(), 90u);
  for (const auto& row : reserved) EXPECT_TRUE(IsReservedWord(row[0])) << row[0];
  EXPECT_FALSE(IsReservedWord("users"));
  EXPECT_FALSE(IsReservedWord("int"));  // a column-name keyword: a table may bear it

  for (const std::string& name : {"user", "SELECT", "user.items"}) {
    for (const std::string& server : std::vector<std::string>{*connection_, kUnreachable}) {
      try {
        PostgresKeystore(ombrix::DBConfig(ombrix::Location::POSTGRES, name, server), "docs", 1,
                         BackingStoreType::INDEX);
        ADD_FAILURE() << "accepted " << name;
      } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("table_name is a word that PostgreSQL reserves")) << name;
      }
      EXPECT_THROW(ListPostgresIndexes(ombrix::DBConfig(ombrix::Location::POSTGRES, name, server)),
                   std::invalid_argument);
    }
  }
  // After a schema's dot any word names the table.
  const std::string schema = FreshName("ombrix_schema");
  admin_->Run("CREATE SCHEMA " + schema + ";");
  Open(schema + ".user", BackingStoreType::CONFIG).PushConfigItem("a.ovs", {1});
  EXPECT_THAT(ListPostgresIndexes(Location(schema + ".user")), ElementsAre("a"));
  keystores_.clear();
  admin_->Run("DROP SCHEMA " + schema + " CASCADE;");
}

TEST_F(PostgresTest, SimultaneousFirstOpensAllSucceed) {
  const std::string table = FreshTable();
  constexpr int kOpeners = 8;
  std::barrier start(kOpeners);
  std::atomic<int> failures = 0;
  std::vector<std::thread> openers;
  for (int i = 0; i < kOpeners; ++i) {
    openers.emplace_back([&] {
      start.arrive_and_wait();
      try {
        PostgresKeystore(Location(table), "docs", 1, BackingStoreType::INDEX);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (std::thread& opener : openers) opener.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(PostgresTest, ListsIndexesInRowOrder) {
  const std::string table = FreshTable();
  PostgresKeystore& config = Open(table, BackingStoreType::CONFIG);
  EXPECT_TRUE(ListPostgresIndexes(Location(table)).empty());
  for (const char* name : {"a.oei", "a.ovs", "b.ovs", ".ovs", "c.ovsx"})
    config.PushConfigItem(name, {1});
  EXPECT_THAT(ListPostgresIndexes(Location(table)), ElementsAre("a", "b"));

  // A location where no index was ever created holds none; a table of another shape is an error.
  EXPECT_TRUE(ListPostgresIndexes(Location(FreshName("ombrix_missing"))).empty());
  const std::string other_shape = FreshTable();
  admin_->Run("CREATE TABLE " + other_shape + " (name TEXT);");
  try {
    ListPostgresIndexes(Location(other_shape));
    FAIL() << "listed a table without index names";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Failed to execute query: "));
  }
  struct Case {
    ombrix::DBConfig config;
    std::string message;
  };
  for (const Case& c :
       {Case{ombrix::DBConfig(ombrix::Location::POSTGRES), "table_name is not set in DBConfig."},
        Case{ombrix::DBConfig(ombrix::Location::POSTGRES, table),
             "Database connection string is missing in the configuration."}}) {
    try {
      ListPostgresIndexes(c.config);
      FAIL() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(
      ListPostgresIndexes(ombrix::DBConfig(ombrix::Location::POSTGRES, table, kUnreachable)),
      std::runtime_error);
}

TEST_F(PostgresTest, ConstructionFailuresLeaveNoConnection) {
  const std::string application = FreshName("ombrix_app");
  const std::string tagged = *connection_ + " application_name=" + application;
  // Each names the field it misses.
  const std::pair<ombrix::DBConfig, std::string> missing[] = {
      {ombrix::DBConfig(ombrix::Location::POSTGRES, FreshTable()),
       "connection_string is not set in DBConfig."},
      {ombrix::DBConfig(ombrix::Location::POSTGRES, std::nullopt, tagged),
       "table_name is not set in DBConfig."}};
  for (const auto& [location, message] : missing) {
    try {
      PostgresKeystore(location, "docs", 1, BackingStoreType::INDEX);
      ADD_FAILURE() << "opened without " << message;
    } catch (const std::bad_optional_access& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // A closed session leaves the server's activity list shortly after the client hangs up.
  const std::string sessions =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application + "';";
  for (int attempt = 0; attempt < 100 && admin_->Value(sessions) != "0"; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(admin_->Value(sessions), "0");

  CapturedStorageLog log;
  ombrix::DBConfig unreachable(ombrix::Location::POSTGRES, FreshTable(), kUnreachable);
  try {
    CreateKeystore(unreachable, "docs", 1, BackingStoreType::INDEX);
    FAIL() << "connected to nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Postgres connection error: "));
    EXPECT_TRUE(log.Has("CRITICAL", std::string("Failed to create backing store: ") + e.what()));
  }
}

TEST_F(PostgresTest, ConfigItemRules) {
  const std::string table = FreshTable();
  EXPECT_THROW(Open(FreshTable()).PushConfigItem("docs.oei", {1}), std::invalid_argument);

  PostgresKeystore& config = Open(table, BackingStoreType::CONFIG);
  CapturedStorageLog log;
  try {
    config.LoadConfigItem("docs.ovs");
    FAIL() << "loaded an absent item";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Index name 'docs' does not exist in Postgres.");
  }
  EXPECT_TRUE(log.Has("ERROR", "Index name 'docs.ovs' does not exist in Postgres."));
}

TEST_F(PostgresTest, MapVersionConflictsAreLoggedAndCommitted) {
  PostgresKeystore& store = Open(FreshTable());
  for (uint64_t version = 0; version < 4; ++version)
    ASSERT_TRUE(store.PushMap(kMapKey, {1}, kVersionKey, version));
  CapturedStorageLog log;
  EXPECT_FALSE(store.PushMap(kMapKey, {2}, kVersionKey, 3));
  EXPECT_TRUE(log.Has("WARNING", "Version mismatch detected: expected 3"));
  EXPECT_TRUE(log.Has("WARNING", "Version check failed, no update performed. Expected: 3"));
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(Bytes{1}, uint64_t{4}));
  EXPECT_TRUE(
      store.PushMap(kMapKey, {3}, kVersionKey, 4));  // the connection left no transaction open
}

TEST_F(PostgresTest, RacingMapUpdatesOnTwoConnectionsHaveOneWinner) {
  const ombrix::DBConfig location(ombrix::Location::POSTGRES, "store", OwnDatabase());
  PostgresKeystore& first = OpenAt(location);
  PostgresKeystore& second = OpenAt(location);
  constexpr int kRounds = 20;
  for (uint64_t version = 0; version < kRounds; ++version) {
    std::barrier start(2);
    std::atomic<int> winners = 0;
    auto race = [&](PostgresKeystore& store, uint8_t tag) {
      start.arrive_and_wait();
      if (store.PushMap(kMapKey, {tag}, kVersionKey, version)) ++winners;
    };
    std::thread a(race, std::ref(first), uint8_t{1});
    std::thread b(race, std::ref(second), uint8_t{2});
    a.join();
    b.join();
    ASSERT_EQ(winners.load(), 1) << "round " << version;
  }
  EXPECT_EQ(first.GetMap(kMapKey, kVersionKey).second, uint64_t{kRounds});
}

// Map updates lock per store: a writer waiting for its own store's lock gives up after the
// statement timeout, while another index of the same database, and every index while an outside
// session holds some other advisory lock (42 was once shared by all), goes ahead at once.
TEST_F(PostgresTest, MapUpdatesLockOnlyTheirOwnStore) {
  const ombrix::DBConfig location(ombrix::Location::POSTGRES, "store", OwnDatabase());
  PostgresKeystore& blocked = OpenAt(location, BackingStoreType::INDEX, 1);
  PostgresKeystore& other = OpenAt(location, BackingStoreType::INDEX, 2);
  PgSession holder(*location.connection_string);
  holder.Run("BEGIN; SELECT pg_advisory_xact_lock(42); SELECT pg_advisory_xact_lock(" +
             std::to_string(PostgresStoreId(1, BackingStoreType::INDEX)) + ");");

  EXPECT_TRUE(other.PushMap(kMapKey, {2}, kVersionKey, 0));  // not held up until the timeout

  CapturedStorageLog log;
  EXPECT_FALSE(blocked.PushMap(kMapKey, {1}, kVersionKey, 0));
  EXPECT_THAT(log.Text(),
              HasSubstr("[ERROR] Failed to update map: Failed to acquire lock: ERROR:  canceling "
                        "statement due to statement timeout"));
  holder.Run("ROLLBACK;");
  EXPECT_EQ(blocked.GetMap(kMapKey, kVersionKey).second, 0u);
  EXPECT_TRUE(blocked.PushMap(kMapKey, {1}, kVersionKey, 0));
}

TEST_F(PostgresTest, BatchWritesAreOneTransactionOfAtMost1000RowStatements) {
  const std::string table = FreshTable();
  PostgresKeystore& store = Open(table, BackingStoreType::DATA);
  // Count the INSERT statements, and refuse one poisoned value.
  admin_->Run("CREATE TABLE " + table + "_count (n int); INSERT INTO " + table +
              "_count VALUES (0);");
  tables_.push_back(table + "_count");
  admin_->Run("CREATE FUNCTION " + table + "_counted() RETURNS trigger AS $$ BEGIN UPDATE " +
              table +
              "_count SET n = n + 1; RETURN NULL; END $$ LANGUAGE plpgsql;"
              "CREATE TRIGGER counted AFTER INSERT ON " +
              table + " FOR EACH STATEMENT EXECUTE FUNCTION " + table +
              "_counted();"
              "CREATE FUNCTION " +
              table +
              "_poison() RETURNS trigger AS $$ BEGIN IF NEW.value = '\\xdead'::bytea "
              "THEN RAISE EXCEPTION 'poisoned'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
              "CREATE TRIGGER poison BEFORE INSERT ON " +
              table + " FOR EACH ROW EXECUTE FUNCTION " + table + "_poison();");

  std::vector<uint64_t> keys(2500);
  std::vector<Bytes> values(2500);
  for (uint64_t i = 0; i < keys.size(); ++i) {
    keys[i] = i;
    values[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
  }
  store.BatchPushVariable(keys, values);
  EXPECT_EQ(admin_->Value("SELECT n FROM " + table + "_count;"), "3");
  EXPECT_EQ(store.GetTotalSize(), 2500u);
  EXPECT_EQ(store.BatchGetVariable(keys), values);

  store.DeleteIndex();
  values[2499] = {0xde, 0xad};
  try {
    store.BatchPushVariable(keys, values);
    FAIL() << "poisoned batch accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error executing Batch Push. Rolling back transaction.");
  }
  EXPECT_EQ(store.GetTotalSize(), 0u);
  store.PushItem(1, {1});  // the connection is usable again, outside any transaction
  EXPECT_EQ(admin_->Value("SELECT count(*) FROM " + table + ";"), "1");
}

TEST_F(PostgresTest, FixedWidthReadsCutOrPadStoredValues) {
  PostgresKeystore& store = Open(FreshTable());
  store.PushItem(1, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  store.PushItem(2, Bytes{1, 2, 3, 4, 5});
  const ombrix::Array2D<uint8_t> rows = store.BatchGetItems({1, 2});
  EXPECT_EQ(rows.data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 0, 0, 0}));
}

// A deletion that the server aborts to break a deadlock with another session (here one that holds
// one of the index's rows and then asks for another) runs again once that session is done. The
// server looks for a deadlock once per waiting session, deadlock_timeout after it began to wait:
// the deletion looks after 5 s, long after the circle closed however loaded the machine, and the
// other session never looks, so the deletion is the one aborted.
TEST_F(PostgresTest, ADeletionAbortedByADeadlockRunsAgain) {
  const std::string database = OwnDatabase();
  const std::string name = database.substr(database.rfind('=') + 1);
  admin_->Run("ALTER DATABASE " + name + " SET deadlock_timeout = '5s';");
  const ombrix::DBConfig location(ombrix::Location::POSTGRES, "store", database);
  PostgresKeystore& store = OpenAt(location);
  store.PushItem(1, {1});
  store.PushItem(2, {2});
  const std::string rows_of_store =
      " WHERE index_name = " + std::to_string(PostgresStoreId(1000, BackingStoreType::INDEX));
  PgSession other(database);
  PgSession watcher(database);
  other.Run("SET deadlock_timeout = '1h'; BEGIN; UPDATE store SET value = '\\x09'" + rows_of_store +
            " AND key = '2';");

  CapturedStorageLog log;
  std::thread deletion([&] { EXPECT_NO_THROW(store.DeleteIndex()); });
  // Once the deletion holds row 1 and waits for row 2, asking for row 1 closes the circle.
  while (watcher.Value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                       "datname = current_database() AND query LIKE 'DELETE FROM store%'") != "1") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  other.Run("UPDATE store SET value = '\\x09'" + rows_of_store + " AND key = '1';");
  other.Run("COMMIT;");
  deletion.join();
  EXPECT_EQ(store.GetTotalSize(), 0u);
  EXPECT_THAT(log.Text(), HasSubstr("[WARNING] Postgres statement aborted by a conflict with another session"));
}

// A statement that the server refuses inside a transaction is reported with the server's reason,
// which the rollback after it clears from the connection.
TEST_F(PostgresTest, AStatementRefusedInsideATransactionIsReportedWithItsReason) {
  const std::string table = FreshTable();
  PostgresKeystore& store = Open(table);
  store.PushItem(1, {1});
  admin_->Run("CREATE FUNCTION " + table + "_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
              "'refused by the test'; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE UPDATE OR DELETE ON " +
              table + " FOR EACH ROW EXECUTE FUNCTION " + table + "_refuse();");
  const std::pair<std::string, std::function<void()>> operations[] = {
      {"Batch delete failed: ", [&] { store.BatchDeleteItems({1}); }},
      {"Batch compare-and-set failed: ", [&] { store.BatchSwapVariable({1}, {{1}}, {{2}}); }},
  };
  for (const auto& [prefix, operation] : operations) {
    SCOPED_TRACE(prefix);
    try {
      operation();
      ADD_FAILURE() << "the refused statement passed";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith(prefix + "ERROR:  refused by the test"));
    }
  }
  EXPECT_EQ(store.GetItem(1), Bytes{1});
}

// An operation on a dropped table is never passed off as an absent key, an empty store, a new map
// or a refused update, nor retried: the index stored there is gone.
TEST_F(PostgresTest, ADroppedTableIsTheGoneErrorOfEveryOperationAtOnce) {
  const std::string table = FreshTable();
  PostgresKeystore& store = Open(table);
  store.PushItem(1, {1});
  ASSERT_TRUE(store.PushMap(kMapKey, {1}, kVersionKey, 0));
  EXPECT_TRUE(store.GetItem(2).empty());  // absent stays absent
  admin_->Run("DROP TABLE " + table + ";");

  CapturedStorageLog log;
  const std::function<void()> operations[] = {
      [&] { store.GetItem(1); },
      [&] { store.GetTotalSize(); },
      [&] { store.GetMap(kMapKey, kVersionKey); },
      [&] { store.PushMap(kMapKey, {2}, kVersionKey, 1); },
      [&] { store.BatchGetItems({1}); },
      [&] { store.PushItem(1, {1}); },
      [&] { store.BatchPushVariable({1, 2}, {{1}, {2}}); },
      [&] { store.SwapItem(1, {1}, {2}); },
      [&] { store.BatchDeleteItems({1}); },
      [&] { store.GetAllKeys(); },
  };
  for (const auto& operation : operations) {
    EXPECT_THROW(
        try { operation(); } catch (const IndexGoneError& e) {
          EXPECT_STREQ(e.what(), kIndexGoneMessage);
          throw;
        },
        IndexGoneError);
  }
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR] The PostgreSQL table " + table + " no longer exists"));
}

}  // namespace
}  // namespace ombrix_test
