// The filter language on arbitrary text: a refusal is std::invalid_argument, nothing else; an
// accepted filter is empty (no filter), one logical operator, or one field with one supported
// operator; its field names come out sorted and distinct. The same text as item metadata: the
// nesting check made on texts before they are stored agrees with the walk of the parsed document.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "metadata/filter_language.h"
#include "metadata/json_document.h"
#include "fuzz_support.h"

namespace {

void CheckNestingOfTheText(const std::string& text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // The parser ends its input at a NUL byte, the scan reads on: past one it may only refuse more.
  const bool ends_early = text.find('\0') != std::string::npos;
  // Small limits reach the bracket-by-bracket scan that the counting settles for larger ones.
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3},
                                  ombrix::internal::kMaxNestingDepth}) {
    const bool scanned = ombrix::internal::TextNestedDeeperThan(text, limit);
    const bool walked = ombrix::internal::IsNestedDeeperThan(document, limit);
    FUZZ_REQUIRE(ends_early ? scanned || !walked : scanned == walked);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  CheckNestingOfTheText(text);
  nlohmann::json filter;
  try {
    filter = ombrix::internal::ValidateAndParseJsonString(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  FUZZ_REQUIRE(filter.empty() || (filter.is_object() && filter.size() == 1));
  if (!filter.empty() && !filter.begin().key().starts_with("$")) {
    const nlohmann::json& condition = filter.begin().value();
    FUZZ_REQUIRE(condition.is_object() && condition.size() == 1);
    FUZZ_REQUIRE(ombrix::internal::kSupportedOperators.contains(condition.begin().key()));
  }
  const std::vector<std::string> keys = ombrix::internal::GetUniqueMetadataKeys(filter);
  for (size_t i = 1; i < keys.size(); ++i) FUZZ_REQUIRE(keys[i - 1] < keys[i]);
  return 0;
}
