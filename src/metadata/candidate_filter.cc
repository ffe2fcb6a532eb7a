#include "metadata/candidate_filter.h"

#include <algorithm>
#include <optional>

#include "core/logger.h"
#include "cpu/parallel.h"
#include "metadata/document_columns.h"
#include "metadata/filter_language.h"
#include "metadata/json_document.h"
#include "metadata/metadata_manager.h"

namespace ombrix::internal {

namespace {

// Candidates whose filter evaluation one thread takes at a time, and below which a thread more
// costs more than it saves (an evaluation takes some tenths of a microsecond).
constexpr uint64_t kCandidatesPerRun = 1024;
constexpr uint64_t kMinCandidatesPerThread = 8192;

bool Matches(const MetadataManager& evaluator, const nlohmann::json& filter, const nlohmann::json& document,
             uint64_t position) {
  return !document.is_discarded() && evaluator.EvaluateMatch<true>(filter, document, position);
}

bool Matches(const MetadataManager& evaluator, const nlohmann::json& filter, const DocumentColumns& columns,
             uint64_t j, uint64_t position) {
  return !columns.document(j).is_discarded() && evaluator.EvaluateMatch<true>(filter, ColumnEntry{&columns, j}, position);
}

// The cache's parsed form of token t's candidates, when the retrieval points at one of them all.
const DocumentColumns* FormOf(const ombrix_encrypted_index::QueryResult& candidates, uint64_t t) {
  if (t >= candidates.metadata_forms.size() || candidates.metadata_forms[t] == nullptr) return nullptr;
  const auto* parsed = static_cast<const DocumentColumns*>(candidates.metadata_forms[t]);
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  return parsed->size() == offsets[t + 1] - offsets[t] ? parsed : nullptr;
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
  return std::make_shared<const DocumentColumns>(entries);
}

void MarkFilterPassed(const std::string& filters, ombrix_encrypted_index::QueryResult& candidates,
                      FilterOperands* operands) {
  FilterOperands own_operands;
  if (operands == nullptr) operands = &own_operands;
  MarkFilterPassed(ValidateAndParseJsonString(filters, operands), candidates, *operands);
}

void MarkFilterPassed(const nlohmann::json& filter, ombrix_encrypted_index::QueryResult& candidates,
                      FilterOperands& operands) {
  if (filter.empty()) return;
  // Once for every cluster: the columns read the "$in" lists grouped here, as the evaluator does.
  operands.Prepare(filter);
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  std::vector<uint8_t> passed(candidates.count(), 0);
  // Entries read in place from the cluster cache all have records; only copied ids can be missing.
  const bool may_lack_records = candidates.entry_runs.empty();
  // Runs of one token's candidates, each evaluated by one thread.
  struct Run {
    uint64_t token;
    uint64_t first;
    uint64_t end;
  };
  std::vector<Run> runs;
  for (uint64_t t = 0; t + 1 < offsets.size(); ++t) {
    // A cached form whose columns answer the filter names its matching entries at once.
    if (const DocumentColumns* parsed = FormOf(candidates, t)) {
      if (const std::optional<std::vector<uint32_t>> matching = parsed->EntriesMatching(filter, &operands)) {
        for (const uint32_t entry : *matching) {
          const uint64_t j = offsets[t] + entry;
          passed[j] = !(may_lack_records && candidates.item_ids[j].empty());
        }
        continue;
      }
    }
    for (uint64_t j = offsets[t]; j < offsets[t + 1]; j += kCandidatesPerRun) {
      runs.push_back({t, j, std::min(offsets[t + 1], j + kCandidatesPerRun)});
    }
  }
  if (!runs.empty()) {
    // One evaluator for every thread: it holds no documents, and with its operands prepared above
    // it only reads while the runs are evaluated.
    const MetadataManager evaluator(std::vector<std::string>{}, &operands);
    cpu::ParallelFor(
        runs.size(),
        [&](uint64_t r) {
          const Run& run = runs[r];
          const uint64_t t = run.token;
          const DocumentColumns* parsed = FormOf(candidates, t);
          for (uint64_t j = run.first; j < run.end; ++j) {
            if (may_lack_records && candidates.item_ids[j].empty()) continue;  // a missing record is no result
            passed[j] = parsed != nullptr
                            ? Matches(evaluator, filter, *parsed, j - offsets[t], j)
                            : Matches(evaluator, filter, DocumentOfText(*candidates.metadata_of(t, j), j), j);
          }
        },
        1 + candidates.count() / kMinCandidatesPerThread);
  }
  // Candidates the retrieval left out stay out.
  const std::vector<uint8_t>& left_in = candidates.filter_passed;
  for (uint64_t j = 0; j < left_in.size() && j < passed.size(); ++j) passed[j] &= left_in[j];
  candidates.filter_passed = std::move(passed);
}

}  // namespace ombrix::internal
