/*
 * Makes a filter's operands ready for evaluation on many items. Prepare walks "$and", "$or",
 * "$nor" and "$not" down to field conditions. There it compiles each "$regex" string into
 * patterns_ through Compile, and groups each "$in"/"$nin" array into a Members entry keyed by the
 * array's address. Search, IsMemberOf and GroupedScalars then only read these maps, and fall back
 * to compiling or scanning when an operand was not prepared. Every refusal, whether of one pattern
 * or of a filter's patterns together, goes through RefusePattern, which logs and throws without
 * quoting the pattern.
 */
#include "metadata/filter_operands.h"

#include <algorithm>
#include <stdexcept>

#include "core/logger.h"
#include "metadata/value_comparison.h"

namespace ombrix::internal {

namespace {

// Turns RE2's error code into a short kind of error that holds no part of the pattern; any code
// not listed gets the generic text.
const char* RegexProblem(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape: return "bad escape sequence";
    case re2::RE2::ErrorBadCharClass: return "bad character class";
    case re2::RE2::ErrorBadCharRange: return "bad character class range";
    case re2::RE2::ErrorMissingBracket: return "missing ]";
    case re2::RE2::ErrorMissingParen: return "missing )";
    case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash: return "trailing \\";
    case re2::RE2::ErrorRepeatArgument: return "repetition operator without an argument";
    case re2::RE2::ErrorRepeatSize: return "bad repetition count";
    case re2::RE2::ErrorRepeatOp: return "bad repetition operator";
    case re2::RE2::ErrorBadPerlOp: return "bad Perl operator";
    case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture: return "bad named capture group";
    case re2::RE2::ErrorPatternTooLarge: return "pattern too large (its compiled program exceeds 1 MiB)";
    default: return "the pattern does not compile";
  }
}

[[noreturn]] void RefusePattern(const std::string& problem) {
  // RE2's own text quotes the pattern: only the kind of error is told. A mistake in the caller's
  // filters, not a failure of the library: logged as the other refused filters are.
  const std::string message = "Invalid regex pattern: " + problem + " (the pattern is not shown).";
  GetLogger().log(LogLevel::ERROR, message);
  throw std::invalid_argument(message);
}

// The length check runs before RE2 parses anything, so a 1025-byte pattern costs nothing to
// refuse. Turning off log_errors keeps RE2 from writing the pattern to its own log. max_mem makes
// a too-large program come back not ok, and it is then refused through its error code like a
// syntax error.
std::unique_ptr<const re2::RE2> CompilePattern(const std::string& pattern) {
  if (pattern.size() > FilterOperands::kMaxPatternBytes) {
    RefusePattern("pattern too large (longer than " + std::to_string(FilterOperands::kMaxPatternBytes) + " bytes)");
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(FilterOperands::kPatternMemoryBudget);
  auto regex = std::make_unique<const re2::RE2>(pattern, options);
  if (!regex->ok()) RefusePattern(RegexProblem(regex->error_code()));
  return regex;
}

}  // namespace

// `structured` holds pointers into `list`, so the list must outlive this entry. Null and
// arrays/objects are recorded apart because IsMemberOf answers them from these fields, not from
// the grouping.
FilterOperands::Members::Members(const nlohmann::json& list)
    : scalars(list.get_ref<const nlohmann::json::array_t&>(), true) {
  for (const nlohmann::json& member : list) {
    if (member.is_null()) null = true;
    if (member.is_structured()) structured.push_back(&member);
  }
}

void FilterOperands::CheckFilterPatternBytes(size_t total) {
  if (total > kMaxFilterPatternBytes) {
    RefusePattern("patterns too large together (more than " + std::to_string(kMaxFilterPatternBytes) +
                  " bytes in one filter)");
  }
}

// Cached by pattern text, so a second call with the same text returns the same object. A refused
// pattern throws before emplace, so nothing is cached and a later call tries it again.
const re2::RE2& FilterOperands::Compile(const std::string& pattern) {
  auto found = patterns_.find(pattern);
  if (found != patterns_.end()) return *found->second;
  return *patterns_.emplace(pattern, CompilePattern(pattern)).first->second;
}

// Trace after PrepareOnceFor(f): the first Prepare(f) clears, walks, and sets prepared_once_. A
// second Prepare(f) returns at once. Prepare(g) clears f's lists, so a later Prepare(f) rebuilds
// them. The flag is reset before the walk so that a throw inside it leaves f marked unprepared.
void FilterOperands::Prepare(const nlohmann::json& filter) {
  const bool once = &filter == prepared_once_for_;
  if (once && prepared_once_) return;
  prepared_once_ = false;
  lists_.clear();  // of a filter prepared before, whose addresses another filter may now hold
  PrepareLevel(filter);
  prepared_once_ = once;
}

void FilterOperands::PrepareOnceFor(const nlohmann::json& filter) {
  prepared_once_for_ = &filter;
  prepared_once_ = false;
}

// Non-object nodes and logical operands that are not arrays are skipped rather than rejected.
// Other "$" keys are ignored, and the empty check keeps front() from reading an empty key.
void FilterOperands::PrepareLevel(const nlohmann::json& filter) {
  if (!filter.is_object()) return;
  for (const auto& [key, value] : filter.items()) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (value.is_array()) {
        for (const nlohmann::json& element : value) PrepareLevel(element);
      }
    } else if (key == "$not") {
      PrepareLevel(value);
    } else if (key.empty() || key.front() != '$') {
      PrepareCondition(value);
    }
  }
}

// try_emplace leaves an entry already made for the same array address as it is.
void FilterOperands::PrepareCondition(const nlohmann::json& condition) {
  if (!condition.is_object()) return;
  for (const auto& [op, operand] : condition.items()) {
    if (op == "$regex" && operand.is_string()) Compile(operand.get_ref<const std::string&>());
    if ((op == "$in" || op == "$nin") && operand.is_array()) lists_.try_emplace(&operand, operand);
  }
}

// An unprepared pattern is compiled into a temporary that is dropped after this one search. That
// keeps the object read-only for concurrent readers, but the compile is paid on every call.
bool FilterOperands::Search(const std::string& pattern, const std::string& subject) const {
  const auto found = patterns_.find(pattern);
  if (found != patterns_.end()) return re2::RE2::PartialMatch(subject, *found->second);
  return re2::RE2::PartialMatch(subject, *CompilePattern(pattern));
}

// An unprepared list is scanned member by member with ValuesEqual. A prepared one answers null
// from its flag, arrays/objects by scanning only those members, and scalars by one lookup in the
// grouping.
bool FilterOperands::IsMemberOf(const nlohmann::json& value, const nlohmann::json& list) const {
  const auto found = lists_.find(&list);
  if (found == lists_.end()) {
    return std::any_of(list.begin(), list.end(), [&](const nlohmann::json& member) { return ValuesEqual(member, value); });
  }
  const Members& members = found->second;
  if (value.is_null()) return members.null;
  if (value.is_structured()) {
    return std::any_of(members.structured.begin(), members.structured.end(),
                       [&](const nlohmann::json* member) { return ValuesEqual(*member, value); });
  }
  return !members.scalars.RowsEqualTo(value).empty();
}

const ValuePostings* FilterOperands::GroupedScalars(const nlohmann::json& list) const {
  const auto found = lists_.find(&list);
  return found == lists_.end() ? nullptr : &found->second.scalars;
}

}  // namespace ombrix::internal
