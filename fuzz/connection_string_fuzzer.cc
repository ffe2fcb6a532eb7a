// The connection-string readers. Redis: the parsers against a reference split (for a connection,
// anything it does not read refused), the port check against a reference reading, the shown location against the keys it may show, and a password
// typed anywhere after its key never shown.
// PostgreSQL: a URI assembled from fuzzed parts, its password written unescaped, is never shown
// with that password in it, whatever libpq makes of it; arbitrary text is masked without a fault;
// a read_timeout is taken out only where libpq reads a keyword.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "backing_store/postgres_read_timeout.h"
#include "backing_store/postgres_support.h"
#include "backing_store/redis_connection.h"
#include "backing_store/shown_value.h"
#include "fuzz_support.h"

namespace store = ombrix_encrypted_index::internal::backing_store;

namespace {

// The keys a connection reads.
const std::set<std::string> kKnownKeys = {"host",    "port",    "db",   "user", "password",   "ssl",
                                          "ca_cert", "ca_path", "cert", "key",  "ssl_verify", "connect_timeout",
                                          "read_timeout"};

// A timeout's value: whole seconds, written in digits alone, from 1 to the largest allowed.
bool ReadableSeconds(const std::string& value) {
  if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos) return false;
  const int seconds = std::atoi(value.c_str());
  return seconds >= 1 && seconds <= store::kRedisMaxTimeoutSeconds;
}

// The grammar spelled out once more: pairs split at ',' then at the first ':'; a trailing key
// without ':' or without a value is dropped. Calls `take(key, value)` for each pair in order.
template <typename Take>
void ForEachReferencePair(const std::string& text, Take take) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos) break;
    size_t comma = text.find(',', colon + 1);
    const bool last = comma == std::string::npos;
    if (last) comma = text.size();
    if (last && comma == colon + 1) break;
    take(text.substr(at, colon - at), text.substr(colon + 1, comma - colon - 1));
    at = comma + 1;
  }
}

// The pairs of `text`; a later key wins.
store::RedisParams ReferenceSplit(const std::string& text) {
  store::RedisParams params;
  ForEachReferencePair(text, [&](const std::string& key, const std::string& value) {
    params[key] = value;
  });
  return params;
}

void CheckRedis(const std::string& text) {
  const store::RedisParams params = store::ParseConnectionString(text);
  FUZZ_REQUIRE(params == ReferenceSplit(text));
  if (auto port = params.find("port"); port != params.end()) {
    const std::string& value = port->second;
    const bool digits =
        !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    int parsed = -1;
    try {
      parsed = store::ParsePort(value);
    } catch (const std::invalid_argument& e) {
      FUZZ_REQUIRE(e.what() == std::string(digits ? store::kPortOutOfRange : store::kPortNotANumber));
    }
    if (parsed != -1) {
      FUZZ_REQUIRE(digits && parsed >= 1 && parsed <= 65535);
      FUZZ_REQUIRE(std::stoul(value) == static_cast<unsigned long>(parsed));
    }
  }
  // A validation message is one of a few fixed texts: it quotes nothing of the string.
  static const std::set<std::string> kValidationMessages = {
      "Missing Redis key: 'host'", "Missing Redis key: 'port'", "Missing Redis key: 'db'",
      "Invalid Redis DB value (not a number): 'db' must be a database number",
      "Invalid Redis DB value (out of range): 'db' must fit an int",
      "Invalid Redis DB value (negative): 'db' must be a database number",
      "Invalid Redis connection string: 'host' is empty", store::kDbTrailingCharacters,
      store::kPortNotANumber, store::kPortOutOfRange};
  try {
    store::ValidateConnectionParams(params);
  } catch (const std::exception& e) {
    FUZZ_REQUIRE(kValidationMessages.count(e.what()) == 1);
  }
  // For a connection: no NUL anywhere, and every non-empty part is "key:value" with a key it reads
  // exactly as written, given once, no blanks around a value but the password's, and TLS flags and
  // timeouts it can read; anything else is refused by a message whose quoted words are keys it
  // reads (or the ',' no value can hold).
  store::RedisParams strict;
  bool readable = text.find('\0') == std::string::npos;  // what follows a NUL would be dropped
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    at = comma + 1;
    if (part.empty()) continue;
    const size_t colon = part.find(':');
    if (colon == std::string::npos) {
      readable = false;
      break;
    }
    const std::string key = part.substr(0, colon);
    const std::string value = part.substr(colon + 1);
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const bool blanks = !value.empty() && (blank(value.front()) || blank(value.back()));
    const bool flag = key == "ssl" || key == "ssl_verify";
    const bool timeout = key == "connect_timeout" || key == "read_timeout";
    if (kKnownKeys.count(key) == 0 || (blanks && key != "password") ||
        (flag && !store::ParseTlsFlag(value)) || (timeout && !ReadableSeconds(value)) ||
        !strict.emplace(key, value).second) {
      readable = false;
      break;
    }
  }
  try {
    const store::RedisParams parsed = store::ParseConnectionParams(text);
    FUZZ_REQUIRE(readable && parsed == strict);
  } catch (const std::invalid_argument& e) {
    FUZZ_REQUIRE(!readable);
    const std::string message = e.what();
    for (size_t open = message.find('\''); open != std::string::npos;) {
      const size_t close = message.find('\'', open + 1);
      FUZZ_REQUIRE(close != std::string::npos);
      const std::string quoted = message.substr(open + 1, close - open - 1);
      FUZZ_REQUIRE(kKnownKeys.count(quoted) == 1 || quoted == "," || quoted == ":");
      open = message.find('\'', close + 1);
    }
  }
  // The shown location holds known keys only, in a fixed order, each with its value as it is or
  // "(not shown: malformed)"; the password is always masked.
  const std::string shown = store::RedisLocationText(text);
  const store::RedisParams shown_params = ReferenceSplit(shown);
  const std::vector<std::string> order = {"host",    "port", "db",  "user",       "password",        "ssl",
                                          "ca_cert", "ca_path", "cert", "key", "ssl_verify", "connect_timeout",
                                          "read_timeout"};
  FUZZ_REQUIRE(std::set<std::string>(order.begin(), order.end()) == kKnownKeys);
  size_t next = 0;
  for (const std::string& key : order) {
    const auto given = params.find(key);
    const auto shown_value = shown_params.find(key);
    FUZZ_REQUIRE((given == params.end()) == (shown_value == shown_params.end()));
    if (given == params.end()) continue;
    const size_t at = shown.find(key + ":", next);
    FUZZ_REQUIRE(at == next);
    next = at + key.size() + 1 + shown_value->second.size() + 1;
    if (key == "password") {
      FUZZ_REQUIRE(shown_value->second == store::kMaskedSecret);
    } else {
      FUZZ_REQUIRE(shown_value->second == given->second ||
                   shown_value->second == store::kMalformedValue);
    }
  }
  FUZZ_REQUIRE(shown_params.size() <= order.size() && next >= shown.size());
}

// A password typed after its key with a usual separator, wherever it lands (in its own key, in
// another field's value, without a separator before it), never shows in the location text.
void CheckRedisPasswordAnywhere(FuzzedDataProvider& data) {
  static const char* const kSeparators[] = {":", "=", " ", ": ", " = ", ":\t", "='"};
  const std::string before = data.ConsumeRandomLengthString(40);
  const std::string separator = kSeparators[data.ConsumeIntegralInRange<size_t>(0, 6)];
  const std::string password = data.ConsumeRandomLengthString(16);
  const std::string after = data.ConsumeRemainingBytesAsString();
  const std::string text = before + "password" + separator + password + after;
  // A password that stands elsewhere in the string may show there; a ',' ends it (what follows is
  // a pair of its own); one of few distinct bytes may be spelt by any value.
  if (std::set<char>(password.begin(), password.end()).size() < 4 ||
      password.find(',') != std::string::npos ||
      (before + "password" + separator).find(password) != std::string::npos ||
      after.find(password) != std::string::npos) {
    return;
  }
  // Checked per shown value: the key names and the fixed texts around them may spell it.
  for (const auto& [key, value] : ReferenceSplit(store::RedisLocationText(text))) {
    FUZZ_REQUIRE(value == store::kMalformedValue || value == store::kMaskedSecret ||
                 value.find(password) == std::string::npos);
  }
}

std::string WithoutSeparators(std::string text) {
  constexpr std::string_view kSeparators = ",:/?@&= \t\n'\\";
  std::erase_if(text, [&](char c) { return kSeparators.find(c) != std::string_view::npos; });
  return text;
}

// Every keyword libpq knows, the mask and the fixed texts shown for unreadable strings.
const std::string& FixedWords() {
  static const std::string words = [] {
    std::string text =
        "******** (unreadable connection string) the connection string cannot be read " +
        std::string(store::kMalformedValue);
    PQconninfoOption* options = PQconndefaults();
    for (PQconninfoOption* option = options; option != nullptr && option->keyword; ++option) {
      text += std::string(" ") + option->keyword + "=";
    }
    PQconninfoFree(options);
    return text;
  }();
  return words;
}

// Whether a value of the shown key=value text holds `password` (the words around the values,
// such as a quote closing the user name, may happen to spell it without any value holding it).
// A fixed text, which libpq cannot read, is taken as a whole.
bool ShownValuesHold(const std::string& shown, const std::string& password) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(shown.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return shown.find(password) != std::string::npos;
  bool holds = false;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    holds |= option->val != nullptr && std::string(option->val).find(password) != std::string::npos;
  }
  PQconninfoFree(options);
  return holds;
}

// Whether a value other than the password of the parsed `uri` holds `password`: the caller wrote
// that text into another field (libpq joins a host or port list with commas, which may spell it),
// and showing that field is no leak.
bool OtherValuesHold(const std::string& uri, const std::string& password) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return false;
  bool holds = false;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    holds |= std::string_view(option->keyword) != "password" && option->val != nullptr &&
             std::string(option->val).find(password) != std::string::npos;
  }
  PQconninfoFree(options);
  return holds;
}

void CheckPostgresUri(FuzzedDataProvider& data) {
  const std::string user = data.ConsumeRandomLengthString(12);
  const std::string password = data.ConsumeRandomLengthString(16);
  const std::string host = data.ConsumeRandomLengthString(12);
  const std::string rest = data.ConsumeRemainingBytesAsString();
  const std::string uri = "postgresql://" + user + ":" + password + "@" + host + rest;
  const std::string shown = store::MaskConnectionPassword(uri);
  const std::string reason = store::ConnectFailureReason(uri, nullptr);
  // libpq reads up to the first NUL; a password that also stands elsewhere in the string (up to
  // the separators, which libpq rewrites when it lists several hosts and ports), or in the fixed
  // words of the shown text, may show there, and so may one of few distinct bytes (",,,,").
  if (std::set<char>(password.begin(), password.end()).size() < 4 ||
      uri.find('\0') != std::string::npos ||
      WithoutSeparators(user + host + rest).find(WithoutSeparators(password)) !=
          std::string::npos ||
      FixedWords().find(password) != std::string::npos || OtherValuesHold(uri, password)) {
    return;
  }
  FUZZ_REQUIRE(!ShownValuesHold(shown, password));
  FUZZ_REQUIRE(reason.find(password) == std::string::npos);
}

// The options libpq reads from `text` (keyword, value or null, in libpq's order); none when it
// refuses the text.
std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> LibpqOptions(const std::string& text) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, std::optional<std::string>>> read;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    read.emplace_back(option->keyword, option->val ? std::optional<std::string>(option->val) : std::nullopt);
  }
  PQconninfoFree(options);
  return read;
}

// A read_timeout written into fuzzed text (a key=value string or a URI) is taken out exactly where
// libpq reads a keyword of its own: the same text with a keyword libpq knows in its place
// (keepalives_idle) is the reference. Where libpq reads that keyword, the setting is its value
// and libpq reads everything else alike; where it does not (inside another value), the text
// stays whole; where libpq refuses the reference, the check refuses the text.
void CheckPostgresReadTimeout(FuzzedDataProvider& data) {
  const bool uri = data.ConsumeBool();
  const std::string before = (uri ? "postgresql://" : "") + data.ConsumeRandomLengthString(40);
  const std::string value = data.ConsumeRandomLengthString(8);
  const std::string after = data.ConsumeRemainingBytesAsString();
  constexpr std::string_view kStandIn = "keepalives_idle";
  for (const std::string& part : {before, after}) {
    if (part.find('\0') != std::string::npos || part.find("read_timeout") != std::string::npos ||
        part.find(kStandIn) != std::string::npos || part.find('%') != std::string::npos) {
      return;
    }
  }
  if (value.find('\0') != std::string::npos) return;
  const std::string text = before + "read_timeout=" + value + after;
  const auto reference = LibpqOptions(before + std::string(kStandIn) + "=" + value + after);
  if (!reference) {
    bool refused = false;
    try {
      store::CheckPostgresConnectionString(text);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    FUZZ_REQUIRE(refused);
    return;
  }
  std::optional<std::string> set;
  for (const auto& [keyword, option_value] : *reference) {
    if (keyword == kStandIn) set = option_value;
  }
  if (!set) {
    const store::PostgresConnectionSettings settings = store::ReadPostgresConnectionSettings(text);
    FUZZ_REQUIRE(settings.libpq_text == text && !settings.read_timeout);
    return;
  }
  const std::optional<int> seconds = store::ParseTimeoutSeconds(*set);
  try {
    const store::PostgresConnectionSettings settings = store::ReadPostgresConnectionSettings(text);
    FUZZ_REQUIRE(seconds && settings.read_timeout == seconds);
    auto expected = *reference;
    for (auto& [keyword, option_value] : expected) {
      if (keyword == kStandIn) option_value.reset();
    }
    FUZZ_REQUIRE(LibpqOptions(settings.libpq_text) == expected);
  } catch (const std::invalid_argument& e) {
    FUZZ_REQUIRE(!seconds && std::string_view(e.what()).find("'read_timeout'") != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  switch (data.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      CheckRedis(data.ConsumeRemainingBytesAsString());
      break;
    case 1:
      CheckPostgresUri(data);
      break;
    case 2: {
      const std::string text = data.ConsumeRemainingBytesAsString();
      store::MaskConnectionPassword(text);
      store::PasswordMisread(text);
      break;
    }
    case 3:
      CheckRedisPasswordAnywhere(data);
      break;
    case 4:
      CheckPostgresReadTimeout(data);
      break;
  }
  return 0;
}
