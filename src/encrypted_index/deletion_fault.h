// Test seams of a name's life. deletion_fault_for_testing, of Client::DeleteStoredIndex: when set,
// called with "loaded" once the deletion has loaded the stored parameters (the identity it removes
// by), before it removes anything; and, in every deletion of a whole index, with "marked" once it
// has marked the index store (or found another index there), before it empties the stores or
// removes the configuration items. creation_fault_for_testing, of the creation of a new index:
// when set, called with "name claimed" once the creation has stored its parameters, before it
// stores its identity in the index store, and with "stores claimed" once it has stored its
// identity, before its first write guarded by it. Whatever they throw fails the call there. Null
// in production.
//
// Thread-safety: set them only while no deletion or creation runs.
#pragma once

#include <functional>
#include <string>

namespace ombrix_encrypted_index::internal {

extern std::function<void(const std::string& step)> deletion_fault_for_testing;
extern std::function<void(const std::string& step)> creation_fault_for_testing;

}  // namespace ombrix_encrypted_index::internal
