#include "metadata/document_columns.h"

#include <algorithm>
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
    for (const auto& [name, values] : columns_) {
      if (name == path) return &values[j];
    }
  }
  return FindNestedField(documents_[j], path);
}

}  // namespace ombrix::internal
