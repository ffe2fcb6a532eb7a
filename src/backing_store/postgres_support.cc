#include "backing_store/postgres_support.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "backing_store/postgres_read_timeout.h"
#include "backing_store/postgres_statement.h"
#include "backing_store/shown_value.h"

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

constexpr size_t kMaxIdentifierBytes = 63;
constexpr std::chrono::milliseconds kFirstConflictPause{10};
constexpr std::chrono::milliseconds kLastConflictPause{1000};

// The words that PostgreSQL (15) reserves and that cannot name a table or a schema unquoted
// (keyword categories R and T of pg_get_keywords()), in sorted order.
constexpr std::string_view kReservedWords[] = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric",
    "authorization", "binary", "both", "case", "cast", "check", "collate", "collation",
    "column", "concurrently", "constraint", "create", "cross", "current_catalog",
    "current_date", "current_role", "current_schema", "current_time", "current_timestamp",
    "current_user", "default", "deferrable", "desc", "distinct", "do", "else", "end", "except",
    "false", "fetch", "for", "foreign", "freeze", "from", "full", "grant", "group", "having",
    "ilike", "in", "initially", "inner", "intersect", "into", "is", "isnull", "join", "lateral",
    "leading", "left", "like", "limit", "localtime", "localtimestamp", "natural", "not",
    "notnull", "null", "offset", "on", "only", "or", "order", "outer", "overlaps", "placing",
    "primary", "references", "returning", "right", "select", "session_user", "similar", "some",
    "symmetric", "table", "tablesample", "then", "to", "trailing", "true", "union", "unique",
    "user", "using", "variadic", "verbose", "when", "where", "window", "with"};
static_assert(std::is_sorted(std::begin(kReservedWords), std::end(kReservedWords)));

// ASCII only, whatever the process's locale: the server folds unquoted names the same way.
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsPlainIdentifier(const std::string& part) {
  if (part.empty() || part.size() > kMaxIdentifierBytes) return false;
  if (IsAsciiDigit(part[0])) return false;
  for (char c : part) {
    if (!(IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_')) return false;
  }
  return true;
}

std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A conninfo value, quoted when it would not survive as a bare word.
std::string ConninfoValue(const std::string& value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\') plain = false;
  }
  if (plain) return value;
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

bool IsSecret(const PQconninfoOption& option) {
  return (option.dispchar && option.dispchar[0] == '*') ||
         std::string_view(option.keyword).find("password") != std::string_view::npos;
}

// The comma-separated parts of a host or port list, as libpq splits them.
std::vector<std::string> ListParts(const std::string& value) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t comma; (comma = value.find(',', begin)) != std::string::npos; begin = comma + 1) {
    parts.push_back(value.substr(begin, comma - begin));
  }
  parts.push_back(value.substr(begin));
  return parts;
}

// The fields whose value is one word of a fixed set, and those that hold a whole number: any other
// value there (a password typed into the field) is not what the field holds.
struct WordField {
  std::string_view keyword;
  std::vector<std::string_view> words;
};
const std::vector<WordField>& WordFields() {
  static const std::vector<WordField> fields = {
      {"sslmode", {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}},
      {"target_session_attrs", {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}},
      {"gssencmode", {"disable", "prefer", "require"}},
      {"channel_binding", {"disable", "prefer", "require"}},
      {"sslnegotiation", {"postgres", "direct"}},
      {"load_balance_hosts", {"disable", "random"}},
      {"replication", {"true", "on", "yes", "1", "false", "off", "no", "0", "database"}},
  };
  return fields;
}
constexpr std::string_view kNumberFields[] = {"connect_timeout", "keepalives", "keepalives_idle",
                                              "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                                              "sslcompression", "requiressl"};

bool IsNumberText(const std::string& text) {
  return text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

bool IsIdentifierField(std::string_view keyword) { return keyword == "user" || keyword == "dbname"; }

// Whether one part of a host or port list (or a whole other value) reads as what `keyword` holds.
bool ShowablePart(std::string_view keyword, const std::string& part) {
  if (keyword == "port") return part.size() <= 5 && IsNumberText(part);
  if (std::find(std::begin(kNumberFields), std::end(kNumberFields), keyword) != std::end(kNumberFields)) {
    return !part.empty() && IsNumberText(part);
  }
  for (const WordField& field : WordFields()) {
    if (field.keyword == keyword) {
      return std::find(field.words.begin(), field.words.end(), part) != field.words.end();
    }
  }
  // libpq reads hostaddr as a numeric address only, and quotes any other text it finds there.
  if (keyword == "hostaddr") return part.empty() || IsIpAddress(part);
  if (keyword == "host") return part.empty() || ShowableHost(part, true);
  // A longer role or database name is no name the server holds: it would cut it to its first 63 bytes.
  if (IsIdentifierField(keyword) && part.size() > kMaxIdentifierBytes) return false;
  return PlainValue(part, "._-/~+@");
}

bool IsList(std::string_view keyword) {
  return keyword == "host" || keyword == "hostaddr" || keyword == "port";
}

// Whether a value that is not a password may be shown as it is.
bool ShowableValue(std::string_view keyword, const std::string& value) {
  if (!IsList(keyword)) return ShowablePart(keyword, value);
  const std::vector<std::string> parts = ListParts(value);
  return std::all_of(parts.begin(), parts.end(),
                     [&](const std::string& part) { return ShowablePart(keyword, part); });
}

// The words the server makes of an options value: split at whitespace, a backslash taking the
// next character as it is (the backslash itself is dropped).
std::vector<std::string> ServerOptionWords(const std::string& value) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < value.size(); ++i) {
    if (std::isspace(static_cast<unsigned char>(value[i])) != 0) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    word += value[i];
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A setting's name as the server reports it: each '-' read as '_' and, where it looks a name up
// among its settings, folded to lower case.
std::vector<std::string> ServerSettingNames(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return {'"' + name + '"', '"' + Lowered(name) + '"'};
}

// What the server may echo of an options value when it refuses it: each word as it reads it ("invalid
// command-line argument for server process: <word>"), the argument of a switch given in the same
// word ("-c<argument>", "--<argument>"; "-c <argument> requires a value"), and the name and value of
// each setting ("-c name=value", "--name=value") in double quotes ("unrecognized configuration
// parameter "<name>"", "invalid value for parameter "<name>": "<value>"").
std::vector<std::string> ServerEchoesOfOptions(const std::string& value) {
  std::vector<std::string> echoes;
  for (const std::string& word : ServerOptionWords(value)) {
    echoes.push_back(word);
    std::string setting = word;
    if (word.size() > 2 && word[0] == '-') {
      setting = word.substr(2);
      echoes.push_back(setting);
    }
    const size_t equals = setting.find('=');
    if (equals == std::string::npos) continue;
    for (std::string& name : ServerSettingNames(setting.substr(0, equals))) echoes.push_back(std::move(name));
    echoes.push_back('"' + setting.substr(equals + 1) + '"');
  }
  return echoes;
}

// A text that no message may show, and whether it is (or may hold) a password.
struct HiddenText {
  std::string text;
  bool secret = false;
};

// The texts of a parsed option that must not be shown: a password, a value that is malformed for
// its field and, of a host or port list, each malformed part (libpq names the parts one by one),
// of a role or database name the part the server keeps of it, and of options what the server
// echoes of it.
std::vector<HiddenText> HiddenTexts(const PQconninfoOption& option) {
  const std::string value = option.val;
  if (IsSecret(option)) return {{value, true}};
  if (ShowableValue(option.keyword, value)) return {};
  std::vector<std::string> hidden = {value};
  if (IsList(option.keyword)) {
    for (const std::string& part : ListParts(value)) {
      if (!ShowablePart(option.keyword, part)) hidden.push_back(part);
    }
  }
  // The server cuts a longer name to its first 63 bytes (even inside a character) before it
  // names it in a message.
  if (IsIdentifierField(option.keyword)) hidden.push_back(value.substr(0, kMaxIdentifierBytes));
  if (std::string_view(option.keyword) == "options") {
    for (std::string& echo : ServerEchoesOfOptions(value)) hidden.push_back(std::move(echo));
  }
  std::vector<HiddenText> texts;
  for (std::string& text : hidden) texts.push_back({std::move(text), false});
  return texts;
}

// `text` with every stretch that any hidden text covers (where they overlap or touch, as one
// stretch) replaced by the mask of a password when a password covers part of it, else by the
// mark of a malformed value. Whatever order the texts come in, and whatever one holds of another,
// none of them stays in part.
std::string Masked(const std::string& text, const std::vector<HiddenText>& hidden) {
  enum Cover : uint8_t { kShown, kMalformed, kSecret };
  std::vector<uint8_t> cover(text.size(), kShown);
  for (const HiddenText& one : hidden) {
    if (one.text.empty()) continue;
    for (size_t at = text.find(one.text); at != std::string::npos; at = text.find(one.text, at + 1)) {
      const uint8_t kind = one.secret ? kSecret : kMalformed;
      for (size_t i = at; i < at + one.text.size(); ++i) cover[i] = std::max(cover[i], kind);
    }
  }
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    if (cover[i] == kShown) {
      shown += text[i++];
      continue;
    }
    bool secret = false;
    for (; i < text.size() && cover[i] != kShown; ++i) secret = secret || cover[i] == kSecret;
    shown += secret ? kMaskedSecret : kMalformedValue;
  }
  return shown;
}

// pg_temp, the alias of the connection's temporary schema, or a pg_temp_<number> of its own.
bool IsTemporarySchema(const std::string& schema) {
  constexpr std::string_view kTemporary = "pg_temp";
  if (schema == kTemporary) return true;
  if (!schema.starts_with(std::string(kTemporary) + "_") || schema.size() == kTemporary.size() + 1) return false;
  return std::all_of(schema.begin() + kTemporary.size() + 1, schema.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The connection's statement_timeout; kConflictRetryLimit when it sets none or cannot be read.
std::chrono::milliseconds StatementTimeout(PGconn* connection) {
  PgResult result = Exec(connection, "SELECT setting FROM pg_settings WHERE name = 'statement_timeout'");
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) return kConflictRetryLimit;
  const long long milliseconds = std::atoll(PQgetvalue(result.get(), 0, 0));
  if (milliseconds <= 0) return kConflictRetryLimit;
  return std::chrono::milliseconds(milliseconds);
}

// What libpq reads of a connection string: all of it but its read_timeout (all of it when that is
// unreadable, which the string's check refuses before anything connects).
std::string LibpqText(const std::string& connection_string) {
  try {
    return ReadPostgresConnectionSettings(connection_string).libpq_text;
  } catch (const std::invalid_argument&) {
    return connection_string;
  }
}

}  // namespace

std::string ConnectionError(PGconn* connection) {
  return connection ? PQerrorMessage(connection) : std::string();
}

std::string StatementError(const PGresult* result, PGconn* connection) {
  const char* own = result == nullptr ? nullptr : PQresultErrorMessage(result);
  return own != nullptr && *own != '\0' ? std::string(own) : ConnectionError(connection);
}

std::string SqlState(const PGresult* result) {
  const char* state = result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return state == nullptr ? std::string() : std::string(state);
}

bool AbortedForConflict(const PGresult* result) {
  const std::string state = SqlState(result);
  return state == "40P01" || state == "40001";  // deadlock_detected, serialization_failure
}

ConflictRetry::ConflictRetry(PGconn* connection)
    : connection_(connection), started_(std::chrono::steady_clock::now()), step_(kFirstConflictPause) {}

bool ConflictRetry::PauseBeforeNextRun() {
  if (!deadline_) deadline_ = started_ + StatementTimeout(connection_);
  thread_local std::minstd_rand random(std::random_device{}());
  // Between half the step and the whole of it.
  const auto pause = std::chrono::milliseconds(step_.count() / 2 + random() % (step_.count() / 2 + 1));
  if (std::chrono::steady_clock::now() + pause > *deadline_) return false;
  std::this_thread::sleep_for(pause);
  step_ = std::min(2 * step_, kLastConflictPause);
  return true;
}

bool TableMissing(const PGresult* result) { return SqlState(result) == "42P01"; }  // undefined_table

std::string ConnectFailureReason(const std::string& connection_string, PGconn* connection) {
  if (PasswordMisread(connection_string)) return "the connection string cannot be read";
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(LibpqText(connection_string).c_str(), &error);
  PQfreemem(error);
  if (!options) return "the connection string cannot be read";
  // libpq and the server quote values in their messages ("invalid integer value "..." for
  // connection option "port"", "role "..." does not exist"): none that may hold a password stays.
  std::vector<HiddenText> hidden;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    if (!option->val) continue;
    for (HiddenText& text : HiddenTexts(*option)) hidden.push_back(std::move(text));
  }
  PQconninfoFree(options);
  std::string reason = Masked(ConnectionError(connection), hidden);
  while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back())) != 0) reason.pop_back();
  if (ConnectTimedOut(connection)) reason += " (connect_timeout " + ConnectTimeoutOf(connection_string) + " s)";
  return reason;
}

bool ConnectTimedOut(PGconn* connection) {
  return ConnectionError(connection).find("timeout expired") != std::string::npos;
}

std::string ConnectTimeoutOf(const std::string& connection_string) {
  std::string seconds = std::to_string(kPostgresConnectTimeoutSeconds);
  PQconninfoOption* options = PQconninfoParse(LibpqText(connection_string).c_str(), nullptr);
  if (!options) return seconds;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    if (option->val && std::string_view(option->keyword) == "connect_timeout") seconds = option->val;
  }
  PQconninfoFree(options);
  return seconds;
}

PgConnection ConnectPostgres(const std::string& connection_string) {
  const PostgresConnectionSettings settings = ReadPostgresConnectionSettings(connection_string);
  // Keywords are read in order, so a connect_timeout of the connection string replaces the default.
  const std::string default_timeout = std::to_string(kPostgresConnectTimeoutSeconds);
  const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {default_timeout.c_str(), settings.libpq_text.c_str(), nullptr};
  PgConnection connection(PQconnectdbParams(keywords, values, /*expand_dbname=*/1));
  if (connection) AttachReadTimeout(connection.get(), settings.ReadTimeoutSeconds());
  return connection;
}

std::optional<uint64_t> StoredKeyOf(const char* text, size_t length) {
  const std::string_view key(text, length);
  constexpr std::string_view kLargest = "18446744073709551615";
  const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool canonical = digits && (key.size() == 1 || key.front() != '0') &&
                         (key.size() < kLargest.size() || (key.size() == kLargest.size() && key <= kLargest));
  if (!canonical) return std::nullopt;
  uint64_t value = 0;
  for (char c : key) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

uint64_t ParseStoredKey(const char* text, size_t length, const std::string& table_name) {
  if (const std::optional<uint64_t> key = StoredKeyOf(text, length)) return *key;
  const std::string_view key(text, length);
  constexpr size_t kShownLength = 32;
  const bool shown = key.size() <= kShownLength && PlainValue(key, " +-.");
  throw std::runtime_error("The table " + table_name + " holds a damaged entry: its key " +
                           (shown ? "'" + std::string(key) + "'" : std::string(kMalformedValue)) +
                           " is not the decimal text of an item key");
}

void CheckPostgresConnectionString(const std::string& connection_string) {
  if (connection_string.find('\0') != std::string::npos) {
    throw std::invalid_argument("Invalid PostgreSQL connection string: it holds a NUL character");
  }
  const std::string libpq_text = ReadPostgresConnectionSettings(connection_string).libpq_text;
  char* error = nullptr;
  PQconninfoOption* options =
      PasswordMisread(connection_string) ? nullptr : PQconninfoParse(libpq_text.c_str(), &error);
  PQfreemem(error);  // may quote the password
  if (options == nullptr) throw std::invalid_argument("Postgres connection error: the connection string cannot be read");
  PQconninfoFree(options);
}

void CheckPostgresTableName(const std::string& table_name) {
  const size_t dot = table_name.find('.');
  const bool valid = dot == std::string::npos ? IsPlainIdentifier(table_name)
                                              : IsPlainIdentifier(table_name.substr(0, dot)) &&
                                                    IsPlainIdentifier(table_name.substr(dot + 1));
  if (!valid) {
    throw std::invalid_argument(
        "Invalid PostgreSQL table name: use letters, digits and underscores, not starting with a "
        "digit, at most 63 bytes (optionally schema.table)");
  }
  // A temporary schema is the connection's own: what a keystore writes there is gone for every
  // other connection at once, and for its own when it closes.
  if (dot != std::string::npos && IsTemporarySchema(Lowered(table_name.substr(0, dot)))) {
    throw std::invalid_argument(
        "Invalid PostgreSQL table name: table_name is in a temporary schema (pg_temp), whose tables "
        "other connections cannot see and which is dropped with the connection");
  }
  // The name after a schema's dot may be any word; the first part may not be a reserved one.
  if (IsReservedWord(Lowered(table_name.substr(0, dot)))) {
    throw std::invalid_argument(
        "Invalid PostgreSQL table name: table_name is a word that PostgreSQL reserves (such as "
        "user or select); choose another name, or qualify it as schema.table");
  }
}

bool IsReservedWord(const std::string& word) {
  return std::binary_search(std::begin(kReservedWords), std::end(kReservedWords), word);
}

FoldedTableName FoldTableName(const std::string& table_name) {
  const size_t dot = table_name.find('.');
  if (dot == std::string::npos) return {std::nullopt, Lowered(table_name)};
  return {Lowered(table_name.substr(0, dot)), Lowered(table_name.substr(dot + 1))};
}

bool PasswordMisread(const std::string& connection_string) {
  std::string_view rest;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (connection_string.starts_with(scheme)) {
      rest = std::string_view(connection_string).substr(scheme.size());
    }
  }
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const size_t at = authority.find('@');
  if (at != std::string_view::npos && authority.find('@', at + 1) != std::string_view::npos) {
    return true;
  }
  if (slash == std::string_view::npos) return false;
  const std::string_view path = rest.substr(slash + 1, rest.find('?', slash) - slash - 1);
  return path.find('@') != std::string_view::npos;
}

std::string MaskConnectionPassword(const std::string& connection_string) {
  std::optional<PostgresConnectionSettings> settings;
  try {
    settings = ReadPostgresConnectionSettings(connection_string);
  } catch (const std::invalid_argument&) {
    return "(unreadable connection string)";
  }
  char* error = nullptr;
  PQconninfoOption* options = PasswordMisread(connection_string)
                                  ? nullptr
                                  : PQconninfoParse(settings->libpq_text.c_str(), &error);
  if (!options) {
    PQfreemem(error);
    return "(unreadable connection string)";
  }
  std::string shown;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    if (!option->val) continue;
    const std::string keyword = option->keyword;
    std::string value = option->val;
    if (IsSecret(*option)) {
      value = kMaskedSecret;
    } else if (!ShowableValue(keyword, value)) {
      value = kMalformedValue;
    }
    if (!shown.empty()) shown += ' ';
    shown += keyword + "=" + ConninfoValue(value);
  }
  PQconninfoFree(options);
  if (settings->read_timeout) shown += (shown.empty() ? "" : " ") + std::string("read_timeout=") + std::to_string(*settings->read_timeout);
  return shown;
}

}  // namespace ombrix_encrypted_index::internal::backing_store
