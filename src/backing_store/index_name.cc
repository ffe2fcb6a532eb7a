#include "backing_store/index_name.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

constexpr size_t kConfigColumnCharacters = 255;
constexpr size_t kConfigSuffixCharacters = 4;  // ".oei" / ".ovs"

// What the first byte of a UTF-8 sequence says: its length, the smallest code point that needs
// that length, and the code point bits it carries.
struct SequenceStart {
  size_t length;
  uint32_t lowest;
  uint32_t bits;
};

std::optional<SequenceStart> StartOf(uint8_t byte) {
  if (byte < 0x80) return SequenceStart{1, 0, byte};
  if ((byte & 0xE0) == 0xC0) return SequenceStart{2, 0x80, byte & 0x1Fu};
  if ((byte & 0xF0) == 0xE0) return SequenceStart{3, 0x800, byte & 0x0Fu};
  if ((byte & 0xF8) == 0xF0) return SequenceStart{4, 0x10000, byte & 0x07u};
  return std::nullopt;
}

// The number of characters of `text` when it is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF), nothing otherwise.
std::optional<size_t> Utf8Characters(std::string_view text) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++characters) {
    const std::optional<SequenceStart> start = StartOf(static_cast<uint8_t>(text[i]));
    if (!start || text.size() - i < start->length) return std::nullopt;
    uint32_t code = start->bits;
    for (size_t k = 1; k < start->length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (code < start->lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    i += start->length;
  }
  return characters;
}

}  // namespace

bool IsUtf8Text(std::string_view text) { return Utf8Characters(text).has_value(); }

void CheckIndexName(const std::string& index_name, ombrix::Location config_location) {
  if (index_name.find('\0') != std::string::npos) {
    throw std::invalid_argument("Index name cannot contain a NUL character.");
  }
  if (config_location != ombrix::Location::POSTGRES) return;
  const std::optional<size_t> characters = Utf8Characters(index_name);
  if (!characters) throw std::invalid_argument("Index name must be UTF-8 text to be stored in PostgreSQL.");
  if (*characters + kConfigSuffixCharacters > kConfigColumnCharacters) {
    throw std::invalid_argument("Index name cannot be longer than " +
                                std::to_string(kConfigColumnCharacters - kConfigSuffixCharacters) +
                                " characters in PostgreSQL: its configuration items add " +
                                std::to_string(kConfigSuffixCharacters) + " characters to it in a column of " +
                                std::to_string(kConfigColumnCharacters) + ".");
  }
}

}  // namespace ombrix_encrypted_index::internal::backing_store
