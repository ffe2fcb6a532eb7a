// The number of single-character edits between two short words, for messages that suggest the
// known word a mistyped one resembles.
//
// A pure function; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace ombrix {

// The fewest insertions, deletions and substitutions of one character that turn `a` into `b`
// (time |a| x |b|, memory |b|).
size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace ombrix
