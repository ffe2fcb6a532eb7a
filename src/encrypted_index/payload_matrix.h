// The payload matrix of a retrieval result, which can take tens of megabytes and is made anew for
// every retrieval. It is zero-filled like any matrix made for a shape, but a large one has its
// memory asked for in huge pages and brought in by the calling thread's OpenMP team before it is
// filled: first touching it page by page on one thread would cost more than the retrieval's
// parallel work. Stateless; thread-safe.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace ombrix_encrypted_index {

ombrix::Array2D<uint8_t> NewPayloadMatrix(uint64_t rows, uint64_t cols);

}  // namespace ombrix_encrypted_index
