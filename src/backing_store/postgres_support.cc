#include "backing_store/postgres_support.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

constexpr size_t kMaxIdentifierBytes = 63;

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

}  // namespace

PgResult ExecParams(PGconn* connection, const std::string& sql,
                    std::initializer_list<PgParam> parameters, PgResultFormat result_format) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const PgParam& parameter : parameters) {
    values.push_back(parameter.data);
    lengths.push_back(parameter.length);
    formats.push_back(parameter.format);
  }
  return PgResult(PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), lengths.data(), formats.data(),
                               static_cast<int>(result_format)));
}

std::string ConnectionError(PGconn* connection) {
  return connection ? PQerrorMessage(connection) : std::string();
}

std::string ConnectFailureReason(const std::string& connection_string, PGconn* connection) {
  if (PasswordMisread(connection_string)) return "the connection string cannot be read";
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection_string.c_str(), &error);
  PQfreemem(error);
  if (!options) return "the connection string cannot be read";
  PQconninfoFree(options);
  return ConnectionError(connection);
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
  char* error = nullptr;
  PQconninfoOption* options = PasswordMisread(connection_string)
                                  ? nullptr
                                  : PQconninfoParse(connection_string.c_str(), &error);
  if (!options) {
    PQfreemem(error);
    return "(unreadable connection string)";
  }
  std::string shown;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    if (!option->val) continue;
    const std::string keyword = option->keyword;
    const bool secret = (option->dispchar && option->dispchar[0] == '*') ||
                        keyword.find("password") != std::string::npos;
    if (!shown.empty()) shown += ' ';
    shown += keyword + "=" + (secret ? "********" : ConninfoValue(option->val));
  }
  PQconninfoFree(options);
  return shown;
}

}  // namespace ombrix_encrypted_index::internal::backing_store
