// Which index names the backends can hold. An index name reaches a backend only inside the names
// of the index's two configuration items, "<name>.oei" and "<name>.ovs": a Redis hash field (any
// bytes), a PostgreSQL VARCHAR(255) (text: no NUL, valid in the connection's encoding, at most 255
// characters) or a key of the process-memory map. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/types.h"

namespace ombrix_encrypted_index::internal::backing_store {

// Throws std::invalid_argument, naming what is wrong but never the name itself, when the
// configuration items of `index_name` cannot be stored in a config store at `config_location`:
// a NUL byte anywhere (no backend keeps it apart from the bytes after it in every command that
// names the items); for PostgreSQL also text that is not UTF-8, or item names longer than the
// column, counted in characters as a UTF8 database counts them.
void CheckIndexName(const std::string& index_name, ombrix::Location config_location);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsUtf8Text(std::string_view text);

}  // namespace ombrix_encrypted_index::internal::backing_store
