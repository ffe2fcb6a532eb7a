// Matrices made anew for every call that can take tens of megabytes: retrieval payloads and the
// candidate vectors that ranking reads. They are zero-filled like any matrix made for a shape,
// but a large one has its memory asked for in huge pages, which its readers then walk with far
// fewer address-translation misses, and brought in by the calling thread's OpenMP team before
// it is filled: first touching it page by page on one thread would cost more than the parallel
// work that fills it. Stateless; thread-safe.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace ombrix {

// T is uint8_t, float or unsigned int.
template <typename T>
Array2D<T> NewLargeMatrix(uint64_t rows, uint64_t cols);

}  // namespace ombrix
