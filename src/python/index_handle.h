// The native object behind a Python `EncryptedIndex`: the index, owned, with the lock that
// serialises calls on it from several Python threads (see locked_object.h).
#pragma once

#include <string>

#include "index/encrypted_index.h"
#include "python/locked_object.h"

namespace ombrix::python {

using IndexHandle = LockedObject<EncryptedIndex>;

// The name of the index's embedding model, or the empty text when it has none.
inline std::string EmbeddingModelName(IndexHandle& handle) {
  return handle.Locked([](EncryptedIndex& index) { return index.Config().embedding_model.value_or(""); });
}

}  // namespace ombrix::python
