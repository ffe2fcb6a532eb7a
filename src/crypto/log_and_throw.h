// Reporting of refused arguments below the index layer: the full diagnostic goes to the
// encrypted-index logger at ERROR, then a short form is thrown. Callers must never pass key
// material or plaintext item data in either text.
#pragma once

#include <string>

#include "core/logger.h"

namespace ombrix_encrypted_index::internal::encrypted_index {

template <typename Exception>
[[noreturn]] void LogAndThrow(const std::string& logged, const std::string& thrown) {
  GetLogger().error(logged);
  throw Exception(thrown);
}

}  // namespace ombrix_encrypted_index::internal::encrypted_index
