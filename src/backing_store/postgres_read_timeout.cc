#include "backing_store/postgres_read_timeout.h"

#include <libpq-events.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

constexpr std::string_view kReadTimeoutKey = "read_timeout";
constexpr std::string_view kInvalidString = "Invalid PostgreSQL connection string: ";

// libpq's blanks (isspace in the C locale).
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One read_timeout of the string: the bytes [begin, end) that set it, and its value as libpq would
// read it.
struct Occurrence {
  size_t begin;
  size_t end;
  std::string value;
};

// The read_timeout pairs of a key=value string, split as libpq's conninfo parser splits it; none
// at all when that parser would refuse the string.
std::optional<std::vector<Occurrence>> KeywordOccurrences(const std::string& text) {
  std::vector<Occurrence> found;
  size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < text.size() && IsBlank(text[at])) ++at;
  };
  // One escaped or plain byte of a value.
  const auto take = [&](std::string& value) {
    if (text[at] == '\\' && ++at == text.size()) return;
    value += text[at++];
  };
  while (true) {
    skip_blanks();
    if (at == text.size()) return found;
    const size_t begin = at;
    while (at < text.size() && text[at] != '=' && !IsBlank(text[at])) ++at;
    const std::string_view key(text.data() + begin, at - begin);
    skip_blanks();
    if (at == text.size() || text[at] != '=') return std::nullopt;
    ++at;
    skip_blanks();
    std::string value;
    if (at < text.size() && text[at] == '\'') {
      for (++at; at < text.size() && text[at] != '\'';) take(value);
      if (at == text.size()) return std::nullopt;  // unterminated
      ++at;
    } else {
      while (at < text.size() && !IsBlank(text[at])) take(value);
    }
    if (key == kReadTimeoutKey) found.push_back({begin, at, std::move(value)});
  }
}

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// A percent-encoded part of a URI as libpq decodes it; nothing where libpq refuses it (a '%' not
// followed by two hex digits, or encoding a NUL).
std::optional<std::string> PercentDecoded(std::string_view encoded) {
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const std::optional<int> high = HexDigit(encoded[i + 1]);
    const std::optional<int> low = HexDigit(encoded[i + 2]);
    if (!high || !low || (*high == 0 && *low == 0)) return std::nullopt;
    decoded += static_cast<char>(*high * 16 + *low);
    i += 2;
  }
  return decoded;
}

// Where the query of a URI begins (just after its '?'), found as libpq's URI parser finds it:
// after the user information (up to an '@' met before any '/'), past the host list (an IPv6
// address in brackets may hold any byte but ']') and the database name. The text's size when it
// has no query; nothing when libpq would refuse the text before its query.
std::optional<size_t> QueryStart(const std::string& text, size_t prefix) {
  const size_t n = text.size();
  size_t at = prefix;
  while (at < n && text[at] != '@' && text[at] != '/') ++at;
  at = at < n && text[at] == '@' ? at + 1 : prefix;
  const auto scan_to = [&](std::string_view stops) {
    while (at < n && stops.find(text[at]) == std::string_view::npos) ++at;
  };
  while (true) {
    if (at < n && text[at] == '[') {
      const size_t close = text.find(']', at);
      if (close == std::string::npos || close == at + 1) return std::nullopt;
      at = close + 1;
      if (at < n && std::string_view(":/?,").find(text[at]) == std::string_view::npos) return std::nullopt;
    } else {
      scan_to(":/?,");
    }
    if (at < n && text[at] == ':') {
      ++at;
      scan_to("/?,");
    }
    if (at == n || text[at] != ',') break;
    ++at;
  }
  if (at < n && text[at] != '?') scan_to("?");
  return at < n ? at + 1 : n;
}

// The query parameters of a URI, each as the bytes [begin, end) between its separators; none when
// libpq would refuse the query (a parameter without '=', or with two).
std::optional<std::vector<Occurrence>> QueryParameters(const std::string& text, size_t query) {
  std::vector<Occurrence> parameters;
  for (size_t at = query; at < text.size();) {
    const size_t end = std::min(text.find('&', at), text.size());
    const std::string_view parameter(text.data() + at, end - at);
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || parameter.find('=', equals + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    parameters.push_back({at, end, std::string(parameter)});
    at = end + (end < text.size() ? 1 : 0);
  }
  return parameters;
}

bool IsUri(const std::string& text) { return text.starts_with("postgresql://") || text.starts_with("postgres://"); }

// The value of each read_timeout parameter of a URI's query, and the text without them; nothing
// when libpq would refuse the URI.
std::optional<std::pair<std::vector<std::string>, std::string>> UriWithoutReadTimeout(const std::string& text) {
  const size_t prefix = text.find("://") + 3;
  const std::optional<size_t> query = QueryStart(text, prefix);
  if (!query) return std::nullopt;
  const std::optional<std::vector<Occurrence>> parameters = QueryParameters(text, *query);
  if (!parameters) return std::nullopt;
  std::vector<std::string> values;
  std::string kept;
  for (const Occurrence& parameter : *parameters) {
    const size_t equals = parameter.value.find('=');
    const std::optional<std::string> key = PercentDecoded(std::string_view(parameter.value).substr(0, equals));
    const std::optional<std::string> value = PercentDecoded(std::string_view(parameter.value).substr(equals + 1));
    if (!key || !value) return std::nullopt;
    if (*key == kReadTimeoutKey) {
      values.push_back(*value);
    } else {
      kept += (kept.empty() ? "" : "&") + parameter.value;
    }
  }
  if (values.empty()) return std::pair{values, text};
  // The query's own '?' goes with its last parameter.
  std::string without = text.substr(0, *query - (kept.empty() ? 1 : 0)) + kept;
  return std::pair{values, without};
}

// The value of each read_timeout pair of a key=value string, and the text without them.
std::optional<std::pair<std::vector<std::string>, std::string>> PairsWithoutReadTimeout(const std::string& text) {
  const std::optional<std::vector<Occurrence>> occurrences = KeywordOccurrences(text);
  if (!occurrences) return std::nullopt;
  std::vector<std::string> values;
  std::string without;
  size_t kept_from = 0;
  for (const Occurrence& occurrence : *occurrences) {
    without += text.substr(kept_from, occurrence.begin - kept_from);
    kept_from = occurrence.end;
    values.push_back(occurrence.value);
  }
  without += text.substr(kept_from);
  // libpq takes a string without '=' for a database name, blanks included.
  if (!values.empty() && std::all_of(without.begin(), without.end(), IsBlank)) without.clear();
  return std::pair{values, without};
}

int ReadTimeoutEvents(PGEventId, void*, void*) { return 1; }

}  // namespace

PostgresConnectionSettings ReadPostgresConnectionSettings(const std::string& connection_string) {
  if (connection_string.find('\0') != std::string::npos) return {connection_string, std::nullopt};
  const auto split = IsUri(connection_string) ? UriWithoutReadTimeout(connection_string)
                                              : PairsWithoutReadTimeout(connection_string);
  if (!split) return {connection_string, std::nullopt};
  const auto& [values, libpq_text] = *split;
  if (values.empty()) return {connection_string, std::nullopt};
  if (values.size() > 1) {
    throw std::invalid_argument(std::string(kInvalidString) + "'read_timeout' is given more than once");
  }
  const std::optional<int> seconds = ParseTimeoutSeconds(values.front());
  if (!seconds) {
    throw std::invalid_argument(std::string(kInvalidString) + "'read_timeout' must be a whole number of seconds from 1 to " +
                                std::to_string(kMaxTimeoutSeconds));
  }
  return {libpq_text, seconds};
}

void AttachReadTimeout(PGconn* connection, int seconds) {
  // The seconds are the instance data itself: nothing to allocate, nothing to free.
  PQregisterEventProc(connection, ReadTimeoutEvents, "read_timeout", nullptr);
  PQsetInstanceData(connection, ReadTimeoutEvents, reinterpret_cast<void*>(static_cast<intptr_t>(seconds)));
}

int ReadTimeoutOf(const PGconn* connection) {
  const auto seconds =
      reinterpret_cast<intptr_t>(PQinstanceData(connection, ReadTimeoutEvents));
  return seconds == 0 ? kDefaultReadTimeoutSeconds : static_cast<int>(seconds);
}

}  // namespace ombrix_encrypted_index::internal::backing_store
