// Guards for JSON documents that reach the recursive walks of metadata filtering: a fixed
// nesting limit (checked on parsed documents, and on metadata texts before they are stored), and
// the parsing of one item's metadata text into a document without letting any part of that text
// reach a log line or an exception text, and the check that a metadata text to be stored holds
// only values a filter can compare (and the search for an integer no filter can compare exactly).
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::internal {

// Filters and item metadata may nest objects and arrays at most this deep.
inline constexpr std::size_t kMaxNestingDepth = 64;

// True when `value` holds objects or arrays nested more than `max_depth` levels deep (a scalar
// has depth 0, {} and [] depth 1). Recurses at most `max_depth` + 1 levels.
bool IsNestedDeeperThan(const nlohmann::json& value, std::size_t max_depth);

// The same judged on JSON text from its brackets outside strings, without parsing it: for
// well-formed JSON the answer equals IsNestedDeeperThan of its document (bytes after a NUL, where
// the parser stops reading, may only make it deeper). Allocates nothing.
bool TextNestedDeeperThan(std::string_view text, std::size_t max_depth);

// Parses one item's metadata text strictly (one JSON value, no comments). On failure returns
// nothing and sets `problem` to a description that names the kind of failure and its byte offset
// only, never an excerpt of the text: a syntax error, a number too large for a double, or
// nesting deeper than kMaxNestingDepth.
std::optional<nlohmann::json> ParseMetadataText(const std::string& text, std::string& problem);

// What keeps a metadata text from being stored, if anything: text that is not strict JSON (NaN
// and Infinity, which Python's json.dumps writes for non-finite floats, are not JSON numbers), a
// number too large for a double, or an integer outside the 64-bit range (the parser would keep it
// as an inexact double, so no filter could match it exactly). The description says what and at
// which field ("score", "tags[2]", "a.b"); it quotes no value.
std::optional<std::string> UnstorableMetadataValue(const std::string& text);

// The member names on the way to the first integer of `text` outside both 64-bit ranges (below
// -2^63 or above 2^64-1, which the parser would keep as an inexact double), outermost first, array
// positions left out; nothing when the text holds none before its first syntax error.
std::optional<std::vector<std::string>> KeysToIntegerBeyond64Bits(const std::string& text);

}  // namespace ombrix::internal
