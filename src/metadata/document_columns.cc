#include "metadata/document_columns.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "metadata/candidate_filter.h"
#include "metadata/metadata_manager.h"

namespace ombrix::internal {

namespace {

// A field earns a column when at least this share of the documents holds it (1 / n)...
constexpr uint64_t kColumnShareDivisor = 4;
// ... and when it is among this many such fields, the most frequent first.
constexpr size_t kMaxColumns = 16;

struct FieldCount {
  uint64_t documents = 0;
  bool scalar = true;  // every value of it is a scalar: copied into a column cheaply
};

using Entries = std::vector<uint32_t>;

Entries Intersection(const Entries& a, const Entries& b) {
  Entries both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return both;
}

// The ascending entries of every list in `lists`, each once.
Entries Union(std::vector<Entries> lists) {
  Entries all;
  for (const Entries& list : lists) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace

DocumentColumns::DocumentColumns(const std::vector<ombrix_encrypted_index::Items>& entries) {
  documents_.reserve(entries.size());
  std::unordered_map<std::string, FieldCount> counts;
  for (uint64_t j = 0; j < entries.size(); ++j) {
    documents_.push_back(DocumentOfText(entries[j].metadata, j));
    const nlohmann::json& document = documents_.back();
    if (!document.is_object()) continue;
    for (const auto& [key, value] : document.items()) {
      FieldCount& count = counts[key];
      ++count.documents;
      count.scalar = count.scalar && !value.is_structured();
    }
  }
  std::vector<std::pair<uint64_t, std::string>> chosen;
  for (const auto& [key, count] : counts) {
    if (count.scalar && count.documents * kColumnShareDivisor >= documents_.size()) {
      chosen.emplace_back(count.documents, key);
    }
  }
  std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (chosen.size() > kMaxColumns) chosen.resize(kMaxColumns);
  for (const auto& [held, key] : chosen) {
    std::vector<nlohmann::json> values(documents_.size());
    for (uint64_t j = 0; j < documents_.size(); ++j) {
      if (!documents_[j].is_object()) continue;
      const auto found = documents_[j].find(key);
      if (found != documents_[j].end()) values[j] = *found;
    }
    columns_.emplace_back(key, std::move(values));
  }
}

const nlohmann::json* DocumentColumns::Field(uint64_t j, std::string_view path) const {
  if (path.find('.') == std::string_view::npos) {
    for (const Column& column : columns_) {
      if (column.name == path) return &column.values[j];
    }
  }
  return FindNestedField(documents_[j], path);
}

const ValuePostings* DocumentColumns::Postings(std::string_view field) const {
  if (field.find('.') != std::string_view::npos) return nullptr;  // a path: Field reads no column for it
  for (const Column& column : columns_) {
    if (column.name != field) continue;
    std::call_once(column.grouped, [&] { column.postings = std::make_unique<const ValuePostings>(column.values); });
    return column.postings.get();
  }
  return nullptr;
}

// An entry whose column holds null lacks the field, which no condition of "$eq" and "$in" alone
// accepts (MissingFieldSatisfies); a column's other values are scalars, which such a condition
// accepts when they equal its operand or a member of it.
std::optional<Entries> DocumentColumns::EntriesSatisfying(std::string_view field,
                                                          const nlohmann::json& condition) const {
  const ValuePostings* postings = Postings(field);
  if (postings == nullptr || !condition.is_object() || condition.empty()) return std::nullopt;
  std::optional<Entries> entries;
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    Entries satisfying;
    if (it.key() == "$eq") {
      satisfying = postings->RowsEqualTo(it.value());
    } else if (it.key() == "$in" && it.value().is_array()) {
      std::vector<Entries> lists;
      for (const nlohmann::json& member : it.value()) lists.push_back(postings->RowsEqualTo(member));
      satisfying = Union(std::move(lists));
    } else {
      return std::nullopt;
    }
    entries = entries ? Intersection(*entries, satisfying) : std::move(satisfying);
  }
  return entries;
}

std::optional<Entries> DocumentColumns::EntriesMatching(const nlohmann::json& filter) const {
  if (!filter.is_object() || filter.empty()) return std::nullopt;
  std::optional<Entries> entries;  // of the members so far
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& operand = it.value();
    std::optional<Entries> matching;
    if (key == "$and" || key == "$or") {
      if (!operand.is_array() || operand.empty()) return std::nullopt;
      std::vector<Entries> lists;
      for (const nlohmann::json& member : operand) {
        std::optional<Entries> list = EntriesMatching(member);
        if (!list) return std::nullopt;
        lists.push_back(std::move(*list));
      }
      if (key == "$or") {
        matching = Union(std::move(lists));
      } else {
        matching = std::move(lists.front());
        for (size_t i = 1; i < lists.size(); ++i) matching = Intersection(*matching, lists[i]);
      }
    } else if (!key.empty() && key.front() == '$') {
      return std::nullopt;
    } else {
      matching = EntriesSatisfying(key, operand);
    }
    if (!matching) return std::nullopt;
    entries = entries ? Intersection(*entries, *matching) : std::move(*matching);
  }
  return entries;
}

}  // namespace ombrix::internal
