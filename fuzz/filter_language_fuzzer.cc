// The filter language on arbitrary text: a refusal is std::invalid_argument, nothing else; an
// accepted filter is empty (no filter), one logical operator, or one field with one supported
// operator; its field names come out sorted and distinct.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "metadata/filter_language.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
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
