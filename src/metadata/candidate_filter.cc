#include "metadata/candidate_filter.h"

#include "core/logger.h"
#include "metadata/filter_language.h"
#include "metadata/json_document.h"
#include "metadata/metadata_manager.h"

namespace ombrix::internal {

namespace {

using Documents = std::vector<nlohmann::json>;

bool Matches(const MetadataManager& evaluator, const nlohmann::json& filter, const nlohmann::json& document,
             uint64_t position) {
  return !document.is_discarded() && evaluator.EvaluateMatch<true>(filter, document, position);
}

}  // namespace

nlohmann::json DocumentOfText(const std::string& text, uint64_t position) {
  if (text.empty()) return nlohmann::json::object();
  std::string problem;
  if (auto document = ParseMetadataText(text, problem)) return std::move(*document);
  GetLogger().log(LogLevel::WARNING, "Invalid JSON string provided: " + problem + " (item at position " +
                                         std::to_string(position) + "); the item matches no filter");
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

std::shared_ptr<const void> ParseClusterMetadata(const std::vector<ombrix_encrypted_index::Items>& entries) {
  auto documents = std::make_shared<Documents>();
  documents->reserve(entries.size());
  for (size_t j = 0; j < entries.size(); ++j) documents->push_back(DocumentOfText(entries[j].metadata, j));
  return documents;
}

void MarkFilterPassed(const std::string& filters, ombrix_encrypted_index::QueryResult& candidates) {
  const nlohmann::json filter = ValidateAndParseJsonString(filters);
  if (filter.empty()) return;
  // The evaluator holds no documents here: it lends its regex cache to the evaluation of each.
  const MetadataManager evaluator(std::vector<std::string>{});
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  std::vector<uint8_t> passed(candidates.count(), 0);
  for (size_t t = 0; t + 1 < offsets.size(); ++t) {
    const auto* parsed = t < candidates.metadata_forms.size()
                             ? static_cast<const Documents*>(candidates.metadata_forms[t])
                             : nullptr;
    if (parsed != nullptr && parsed->size() != offsets[t + 1] - offsets[t]) parsed = nullptr;
    for (uint64_t j = offsets[t]; j < offsets[t + 1]; ++j) {
      if (candidates.id(t, j).empty()) continue;  // a missing record is no result
      passed[j] = parsed != nullptr ? Matches(evaluator, filter, (*parsed)[j - offsets[t]], j)
                                    : Matches(evaluator, filter, DocumentOfText(*candidates.metadata_of(t, j), j), j);
    }
  }
  candidates.filter_passed = std::move(passed);
}

}  // namespace ombrix::internal
