// The native object behind a Python `EncryptedIndex`: the index, owned, with the lock that
// serialises calls on it from several Python threads (see locked_object.h).
#pragma once

#include "index/encrypted_index.h"
#include "python/locked_object.h"

namespace ombrix::python {

using IndexHandle = LockedObject<EncryptedIndex>;

}  // namespace ombrix::python
