// Evaluation of filters on per-cluster summaries: a cluster passes unless its summaries prove
// that none of its items can match.
#include <algorithm>
#include <stdexcept>

#include "core/logger.h"
#include "metadata/metadata_manager.h"

namespace ombrix::internal {

namespace {

bool InRange(const MetadataCentroid& summary, double x) { return summary.min <= x && x <= summary.max; }

bool HoldsHash(const MetadataCentroid& summary, uint32_t hash) {
  return std::find(summary.hashes.begin(), summary.hashes.end(), hash) != summary.hashes.end();
}

// Whether some item of the cluster may hold `element`, one member of an "$in" list.
bool MayHoldElement(const MetadataCentroid& summary, const nlohmann::json& element) {
  if (element.is_number()) {
    return InRange(summary, element.get<double>());
  }
  if (auto hash = ScalarHash(element)) {
    return HoldsHash(summary, *hash);
  }
  // null, objects and arrays leave no trace in a summary that could rule them out.
  return true;
}

[[noreturn]] void RejectInOperand() {
  const std::string message = "$in/$nin requires an array";
  GetLogger().log(LogLevel::CRITICAL, message);
  throw std::invalid_argument(message);
}

}  // namespace

bool MetadataManager::EvaluateConditionPreFiltering(const std::string& op,
                                                    const MetadataCentroid& summary,
                                                    const nlohmann::json& operand) {
  if (op == "$regex" || op == "$exists" || op == "$type") {
    return true;
  }
  if (operand.is_number()) {
    if (summary.HasTextMark()) {
      return false;
    }
    const double x = operand.get<double>();
    if (op == "$eq") return InRange(summary, x);
    if (op == "$gt") return summary.max > x;
    if (op == "$gte") return summary.max >= x;
    if (op == "$lt") return summary.min < x;
    if (op == "$lte") return summary.min <= x;
    if (op == "$in") RejectInOperand();
    return true;
  }
  if (operand.is_string() || operand.is_boolean()) {
    if (op == "$eq") return HoldsHash(summary, *ScalarHash(operand));
    if (op == "$in") RejectInOperand();
    return true;
  }
  if (op == "$in") {
    if (!operand.is_array()) {
      RejectInOperand();
    }
    return std::any_of(operand.begin(), operand.end(), [&](const nlohmann::json& element) {
      return MayHoldElement(summary, element);
    });
  }
  return true;
}

bool MetadataManager::FieldMatches(const std::string& field, const nlohmann::json& condition,
                                   uint32_t centroid_id) const {
  if (!condition.is_object()) {
    return false;
  }
  const MetadataCentroid* summary = nullptr;
  if (auto summaries = centroid_metadata.find(field); summaries != centroid_metadata.end()) {
    if (auto found = summaries->second.find(centroid_id); found != summaries->second.end()) {
      summary = &found->second;
    }
  }
  if (summary == nullptr) {
    // No item of the cluster holds the field: it passes where a missing field matches.
    return MissingFieldSatisfies(condition);
  }
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    if (!EvaluateConditionPreFiltering(it.key(), *summary, it.value())) {
      return false;
    }
  }
  return true;
}

}  // namespace ombrix::internal
