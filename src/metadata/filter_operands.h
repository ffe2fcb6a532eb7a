// The operands of the filters of one filtering pass, made ready for evaluating them on many items:
// "$regex" patterns compiled, and "$in"/"$nin" lists grouped by value (ValuePostings), so that a
// pass compiles each pattern and groups each list once, and a membership test costs one lookup
// rather than one comparison per member.
//
// Patterns come from the caller and run against every candidate's metadata, so they are compiled
// with RE2, whose matching time is linear in the subject (no catastrophic backtracking, no deep
// recursion). RE2 reads a pattern into its own form before it compiles it within a memory budget,
// and that reading alone takes time and memory in proportion to the pattern (a Unicode class such
// as \p{L} costs some tens of KB): a pattern longer than kMaxPatternBytes is refused before RE2
// sees it, and one whose compiled program would exceed kPatternMemoryBudget is refused by RE2. A
// filter's patterns together are bounded too (kMaxFilterPatternBytes), checked before any of them
// is compiled: each costs its reading on its own.
//
// Compile and Prepare change the object; Search and IsMemberOf only read it (an operand that was
// not prepared is evaluated without a prepared form), so once prepared it may be read from any
// number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "metadata/value_postings.h"

namespace ombrix::internal {

class FilterOperands {
 public:
  // The longest pattern accepted, in bytes.
  static constexpr size_t kMaxPatternBytes = 1024;
  // The memory RE2 may give a pattern's compiled programs and the matching state it caches.
  static constexpr int64_t kPatternMemoryBudget = int64_t{1} << 20;
  // The most bytes the patterns of one filter may hold together: eight of the longest.
  static constexpr size_t kMaxFilterPatternBytes = 8 * kMaxPatternBytes;

  // Refuses, as Compile refuses a pattern, a filter whose patterns hold `total` bytes together,
  // when that is beyond kMaxFilterPatternBytes.
  static void CheckFilterPatternBytes(size_t total);

  // The compiled `pattern` (compiled on first use). A pattern refused (longer than
  // kMaxPatternBytes, a syntax error, a back-reference, look-around, a program beyond the budget) is
  // logged at CRITICAL and thrown as std::invalid_argument "Invalid regex pattern: <kind of
  // error> (the pattern is not shown).", never quoting the pattern.
  const re2::RE2& Compile(const std::string& pattern);

  // Compiles the patterns and groups the lists of the field conditions of `filter` (in the form
  // ValidateAndParseJsonString gives) at every level of "$and", "$or", "$nor" and "$not". Lists
  // are known by their address: those of a filter prepared before are dropped, and `filter` must
  // live while the lists are read (only the filter last prepared, or one never prepared while
  // another lives, may be evaluated). Patterns compiled before are kept. Throws as Compile does.
  void Prepare(const nlohmann::json& filter);
  // From now on `filter` (which the caller keeps, unchanged, while these operands live) is prepared
  // once: Prepare of it again keeps its lists, until Prepare of another filter drops them.
  void PrepareOnceFor(const nlohmann::json& filter);

  // Whether `pattern` occurs anywhere in `subject` (case-sensitive search); a pattern that is not
  // compiled yet is compiled for this search alone, and refused as Compile refuses it.
  bool Search(const std::string& pattern, const std::string& subject) const;

  // Whether `value` equals (ValuesEqual) a member of `list`: its elements, its member values, or
  // itself.
  bool IsMemberOf(const nlohmann::json& value, const nlohmann::json& list) const;

  // The scalars of `list` grouped by value, when `list` was prepared; nullptr otherwise.
  const ValuePostings* GroupedScalars(const nlohmann::json& list) const;

 private:
  // The members of one list (an array): its scalars grouped by value, whether it holds null, and
  // its arrays and objects, which no grouping holds.
  struct Members {
    explicit Members(const nlohmann::json& list);
    ValuePostings scalars;
    bool null = false;
    std::vector<const nlohmann::json*> structured;
  };

  void PrepareLevel(const nlohmann::json& filter);
  void PrepareCondition(const nlohmann::json& condition);

  std::unordered_map<std::string, std::unique_ptr<const re2::RE2>> patterns_;
  std::unordered_map<const nlohmann::json*, Members> lists_;
  const nlohmann::json* prepared_once_for_ = nullptr;  // see PrepareOnceFor
  bool prepared_once_ = false;  // whether lists_ are those of prepared_once_for_
};

}  // namespace ombrix::internal
