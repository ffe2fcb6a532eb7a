// The compiled "$regex" patterns of one filtering pass. Patterns come from the caller and run
// against every candidate's metadata, so they are compiled with RE2, whose matching time is
// linear in the subject (no catastrophic backtracking, no deep recursion), once per pass and on
// first use. Not thread-safe: each pass owns its cache.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

namespace ombrix::internal {

class RegexCache {
 public:
  // Whether `pattern` occurs anywhere in `subject` (case-sensitive search). A pattern RE2 cannot
  // compile (a syntax error, a back-reference, look-around) is logged at CRITICAL and thrown as
  // std::invalid_argument "Invalid regex pattern: <kind of error> (the pattern is not shown).",
  // never quoting the pattern.
  bool Search(const std::string& pattern, const std::string& subject);
  // The compiled pattern (compiled on first use); refuses a pattern as Search does.
  const re2::RE2& Compile(const std::string& pattern);

 private:

  std::unordered_map<std::string, std::unique_ptr<re2::RE2>> compiled_;
};

}  // namespace ombrix::internal
