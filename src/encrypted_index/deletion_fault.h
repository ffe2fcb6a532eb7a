// A test seam of Client::DeleteStoredIndex: when set, called with "loaded" once the deletion has
// loaded the stored parameters (the identity it removes by), before it removes anything; whatever
// it throws fails the deletion there. Null in production.
//
// Thread-safety: set it only while no deletion runs.
#pragma once

#include <functional>
#include <string>

namespace ombrix_encrypted_index::internal {

extern std::function<void(const std::string& step)> deletion_fault_for_testing;

}  // namespace ombrix_encrypted_index::internal
