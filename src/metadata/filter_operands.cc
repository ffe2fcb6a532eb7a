#include "metadata/regex_cache.h"

#include <stdexcept>

#include "core/logger.h"

namespace ombrix::internal {

bool RegexCache::Search(const std::string& pattern, const std::string& subject) {
  return re2::RE2::PartialMatch(subject, Compile(pattern));
}

namespace {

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
    case re2::RE2::ErrorPatternTooLarge: return "pattern too large";
    default: return "the pattern does not compile";
  }
}

}  // namespace

const re2::RE2& RegexCache::Compile(const std::string& pattern) {
  auto found = compiled_.find(pattern);
  if (found != compiled_.end()) {
    return *found->second;
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_unique<re2::RE2>(pattern, options);
  if (!regex->ok()) {
    // RE2's own text quotes the pattern: only the kind of error is told.
    const std::string message = std::string("Invalid regex pattern: ") + RegexProblem(regex->error_code()) +
                                " (the pattern is not shown).";
    GetLogger().log(LogLevel::CRITICAL, message);
    throw std::invalid_argument(message);
  }
  return *compiled_.emplace(pattern, std::move(regex)).first->second;
}

}  // namespace ombrix::internal
