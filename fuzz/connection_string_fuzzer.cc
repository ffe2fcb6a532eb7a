// The connection-string readers. Redis: the parser against a reference split, the port check
// against a reference reading, and the shown location against the keys it may show.
// PostgreSQL: a URI assembled from fuzzed parts, its password written unescaped, is never shown
// with that password in it, whatever libpq makes of it; arbitrary text is masked without a fault.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string_view>

#include "backing_store/postgres_support.h"
#include "backing_store/redis_connection.h"
#include "fuzz_support.h"

namespace store = ombrix_encrypted_index::internal::backing_store;

namespace {

// The grammar spelled out once more: pairs split at ',' then at the first ':'; a trailing key
// without ':' or without a value is dropped; a later key wins.
store::RedisParams ReferenceSplit(const std::string& text) {
  store::RedisParams params;
  size_t at = 0;
  while (at < text.size()) {
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos) break;
    size_t comma = text.find(',', colon + 1);
    const bool last = comma == std::string::npos;
    if (last) comma = text.size();
    if (last && comma == colon + 1) break;
    params[text.substr(at, colon - at)] = text.substr(colon + 1, comma - colon - 1);
    at = comma + 1;
  }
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
    } catch (const std::invalid_argument&) {
      FUZZ_REQUIRE(!digits);
    } catch (const std::out_of_range&) {
      FUZZ_REQUIRE(digits);
    }
    if (parsed != -1) {
      FUZZ_REQUIRE(digits && parsed >= 1 && parsed <= 65535);
      FUZZ_REQUIRE(std::stoul(value) == static_cast<unsigned long>(parsed));
    }
  }
  // The shown location is the server and TLS keys, in a fixed order, and nothing else.
  std::string expected;
  for (const char* key : {"host", "port", "db", "ssl", "ca_cert", "ca_path", "cert", "key",
                          "ssl_verify"}) {
    if (auto it = params.find(key); it != params.end()) {
      expected += (expected.empty() ? "" : ",") + std::string(key) + ":" + it->second;
    }
  }
  FUZZ_REQUIRE(store::RedisLocationText(text) == expected);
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
        "******** (unreadable connection string) the connection string cannot be read";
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  switch (data.ConsumeIntegralInRange<int>(0, 2)) {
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
  }
  return 0;
}
