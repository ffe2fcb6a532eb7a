#include "metadata/json_document.h"

#include <cstring>
#include <vector>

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

// Reads a metadata text as a stream of values, keeping the path of the value being read, and stops
// at the first value that cannot be stored.
class StorableValueCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> problem;
  // Set when the problem is an integer outside the 64-bit ranges: the member names on the way to it.
  std::optional<std::vector<std::string>> keys_to_wide_integer;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t& literal) override {
    Value();
    // A literal without fraction or exponent is an integer that overflowed 64 bits.
    if (literal.find_first_of(".eE") != string_t::npos) return true;
    keys_to_wide_integer.emplace();
    for (const Frame& frame : frames_) {
      if (!frame.array) keys_to_wide_integer->push_back(frame.key);
    }
    return Refuse("an integer outside the 64-bit range (store it as a string or a float)");
  }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(false); }
  bool key(string_t& name) override {
    frames_.back().key = name;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().count;  // the value that failed
    return Refuse(error.id == 406 ? "a number too large for a double"
                                  : "text that is not strict JSON (NaN and Infinity are not JSON numbers)");
  }

 private:
  struct Frame {
    bool array = false;
    std::size_t count = 0;  // values begun, in an array
    std::string key;        // the member being read, in an object
  };

  bool Value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().count;
    return true;
  }
  bool Open(bool array) {
    Value();
    frames_.push_back({array, 0, {}});
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return true;
  }
  bool Refuse(const std::string& what) {
    std::string path;
    for (const Frame& frame : frames_) {
      if (frame.array) {
        path += "[" + std::to_string(frame.count - 1) + "]";
      } else {
        path += (path.empty() ? "" : ".") + frame.key;
      }
    }
    problem = what + (path.empty() ? std::string() : " at field '" + path + "'");
    return false;
  }

  std::vector<Frame> frames_;
};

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

std::optional<std::string> UnstorableMetadataValue(const std::string& text) {
  StorableValueCheck check;
  nlohmann::json::sax_parse(text, &check);
  return check.problem;
}

std::optional<std::vector<std::string>> KeysToIntegerBeyond64Bits(const std::string& text) {
  StorableValueCheck check;
  nlohmann::json::sax_parse(text, &check);
  return check.keys_to_wide_integer;
}

}  // namespace ombrix::internal
