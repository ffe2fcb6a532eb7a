// CheckIndexName: which names the config stores of each backend can hold.
#include "backing_store/index_name.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ombrix_test {
namespace {

using ombrix::Location;
using ombrix_encrypted_index::internal::backing_store::CheckIndexName;

constexpr const char* kNul = "Index name cannot contain a NUL character.";
constexpr const char* kNotUtf8 = "Index name must be UTF-8 text to be stored in PostgreSQL.";
constexpr const char* kTooLong =
    "Index name cannot be longer than 251 characters in PostgreSQL: its configuration items add 4 characters to it "
    "in a column of 255.";

struct NameCase {
  std::string name;
  const char* postgres;      // the refusal in PostgreSQL, nullptr when held
  const char* other_stores;  // the same in Redis and memory
};

std::string Repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(IndexNameTest, EachBackendRefusesTheNamesItsConfigItemsCannotHold) {
  using namespace std::string_literals;
  const std::vector<NameCase> cases = {
      {"docs", nullptr, nullptr},
      {"a\0b"s, kNul, kNul},
      {"\0"s, kNul, kNul},
      {"victim.ovs\0x"s, kNul, kNul},
      {"ends\0"s, kNul, kNul},
      // Characters, not bytes, count in the column.
      {Repeated("n", 251), nullptr, nullptr},
      {Repeated("n", 252), kTooLong, nullptr},
      {Repeated("\xE7\x95\x8C", 84), nullptr, nullptr},          // 84 characters in 252 bytes
      {Repeated("\xF0\x9F\x99\x82", 63), nullptr, nullptr},      // 63 four-byte characters
      {Repeated("\xC3\xA9", 251), nullptr, nullptr},
      {Repeated("\xC3\xA9", 252), kTooLong, nullptr},
      // Not UTF-8: a stray continuation byte, a cut sequence, an overlong form, a surrogate, a
      // code point above U+10FFFF, a byte no sequence starts with.
      {"caf\xE9", kNotUtf8, nullptr},
      {"\x80", kNotUtf8, nullptr},
      {"cut\xE7\x95", kNotUtf8, nullptr},
      {"\xC0\xAF", kNotUtf8, nullptr},
      {"\xE0\x80\xAF", kNotUtf8, nullptr},
      {"\xED\xA0\x80", kNotUtf8, nullptr},
      {"\xF4\x90\x80\x80", kNotUtf8, nullptr},
      {"\xFF", kNotUtf8, nullptr},
      {"\xF4\x8F\xBF\xBF", nullptr, nullptr},  // U+10FFFF
  };
  for (const NameCase& c : cases) {
    for (Location location : {Location::POSTGRES, Location::REDIS, Location::MEMORY}) {
      const char* expected = location == Location::POSTGRES ? c.postgres : c.other_stores;
      const std::string shown = "case of " + std::to_string(c.name.size()) + " bytes, location " +
                                std::to_string(static_cast<int>(location));
      if (expected == nullptr) {
        EXPECT_NO_THROW(CheckIndexName(c.name, location)) << shown;
        continue;
      }
      try {
        CheckIndexName(c.name, location);
        ADD_FAILURE() << "accepted: " << shown;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), expected) << shown;
      }
    }
  }
}

}  // namespace
}  // namespace ombrix_test
