// How filters compare metadata values: numbers by the exact values they hold, whatever their kind
// (signed or unsigned 64-bit integer, double), and every other value as the JSON library does.
// The library's own comparisons convert first (an unsigned 2^64-1 equals a signed -1, and integers
// above 2^53 compared with doubles lose their last bits); these never do. Every evaluation of a
// filter, on items and on cluster summaries, compares through here. Free functions without
// state; safe to call from any thread.
#pragma once

#include <compare>
#include <optional>

#include <nlohmann/json.hpp>

namespace ombrix::internal {

// The order of two numbers (each of any number kind) as mathematics has it; unordered when either
// is NaN. Undefined for values that are not numbers.
std::partial_ordering CompareNumbers(const nlohmann::json& a, const nlohmann::json& b);

// Every signed and unsigned 64-bit value, and the whole part of every double between them.
using WideInteger = __int128;

// The integer that the number `number` equals exactly, if any: the value of an integer, and the
// value of a double that is whole and within [-2^63, 2^64). Two numbers that both have one are
// equal exactly when theirs are; a number that has one never equals a number that has none.
// Undefined for values that are not numbers.
std::optional<WideInteger> ExactInteger(const nlohmann::json& number);

// Whether two values are equal: numbers of any kinds when CompareNumbers finds them equivalent,
// arrays element by element and objects member by member in the same way, and other values as the
// JSON library compares them (a number never equals a value of another type).
bool ValuesEqual(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace ombrix::internal
