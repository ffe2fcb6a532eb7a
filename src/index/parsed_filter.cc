/*
 * Builds a query filter once: the text is parsed and checked, its patterns compiled into the
 * operands, which are then prepared for it.
 */
#include "index/parsed_filter.h"

#include <utility>

#include "metadata/filter_language.h"

namespace ombrix::internal {

// Parses this->text, not the moved-from parameter; declaration order builds text and operands
// before filter.
ParsedFilter::ParsedFilter(std::string text)
    : text(std::move(text)), filter(ValidateAndParseJsonString(this->text, &operands)) {
  // Runs once filter holds its final address, which the operands keep.
  operands.PrepareOnceFor(filter);
}

}  // namespace ombrix::internal
