/*
 * Compiles each regex pattern once and keeps it under its text, so later searches with the same
 * pattern reuse the compiled form. Search succeeds when the pattern occurs anywhere in the
 * subject.
 */
#include "metadata/regex_cache.h"

#include <stdexcept>

#include "core/logger.h"

namespace ombrix::internal {

bool RegexCache::Search(const std::string& pattern, const std::string& subject) {
  return re2::RE2::PartialMatch(subject, Compile(pattern));
}

const re2::RE2& RegexCache::Compile(const std::string& pattern) {
  auto found = compiled_.find(pattern);
  if (found != compiled_.end()) {
    return *found->second;
  }
  re2::RE2::Options options;
  // Errors are reported once by the code below rather than by the library; an invalid pattern is
  // never cached, so every use of it throws again.
  options.set_log_errors(false);
  auto regex = std::make_unique<re2::RE2>(pattern, options);
  if (!regex->ok()) {
    const std::string message = "Invalid regex pattern: " + pattern + "\nError: " + regex->error();
    GetLogger().log(LogLevel::CRITICAL, message);
    throw std::invalid_argument(message);
  }
  return *compiled_.emplace(pattern, std::move(regex)).first->second;
}

}  // namespace ombrix::internal
