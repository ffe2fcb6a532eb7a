#include "metadata/json_document.h"

#include <cstring>

namespace ombrix::internal {

namespace {

// How often `wanted` occurs in `text`.
std::size_t CountOf(std::string_view text, char wanted) {
  std::size_t count = 0;
  const char* position = text.data();
  const char* const end = text.data() + text.size();
  while ((position = static_cast<const char*>(std::memchr(position, wanted, end - position))) != nullptr) {
    ++count;
    ++position;
  }
  return count;
}

}  // namespace

bool IsNestedDeeperThan(const nlohmann::json& value, std::size_t max_depth) {
  if (!value.is_structured()) {
    return false;
  }
  if (max_depth == 0) {
    return true;
  }
  for (const auto& member : value) {
    if (IsNestedDeeperThan(member, max_depth - 1)) {
      return true;
    }
  }
  return false;
}

bool TextNestedDeeperThan(std::string_view text, std::size_t max_depth) {
  // No more opening brackets than the limit, inside strings or not, cannot nest deeper: this count
  // (memchr reads many bytes at a time) settles most texts without the scan below.
  if (CountOf(text, '{') + CountOf(text, '[') <= max_depth) return false;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included, stays inside the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<nlohmann::json> ParseMetadataText(const std::string& text, std::string& problem) {
  try {
    nlohmann::json document = nlohmann::json::parse(text);
    if (IsNestedDeeperThan(document, kMaxNestingDepth)) {
      problem = "nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
      return std::nullopt;
    }
    return document;
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes the last bytes read; only its id and offset are kept.
    problem = "parse error " + std::to_string(e.id) + " at byte " + std::to_string(e.byte);
  } catch (const nlohmann::json::out_of_range& e) {
    // Raised for a number literal too large for a double; its text quotes the literal.
    problem = "number out of range (error " + std::to_string(e.id) + ")";
  }
  return std::nullopt;
}

}  // namespace ombrix::internal
