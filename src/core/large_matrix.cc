#include "core/large_matrix.h"

#include <sys/mman.h>

#include <algorithm>

namespace ombrix {
namespace {

// From this size on, an allocation is a mapping of its own (the largest threshold of glibc's
// allocator), so advice on its pages concerns no other allocation.
constexpr uint64_t kLargeFrom = uint64_t{32} << 20;
// The unit in which the team brings the memory in: one huge page.
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr uintptr_t kPage = 4096;

// Advice only: where huge pages or populating are not available, the memory is filled as it is.
void PrepareMemory(void* memory, uint64_t bytes) {
  auto* data = static_cast<uint8_t*>(memory);
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end <= begin) return;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  // One huge page per step, on the huge pages' own boundaries.
  const uintptr_t first_block = begin & ~(kHugePage - 1);
  const int64_t blocks = static_cast<int64_t>((end - first_block + kHugePage - 1) / kHugePage);
#pragma omp parallel for schedule(dynamic, 1)
  for (int64_t b = 0; b < blocks; ++b) {
    const uintptr_t block = first_block + static_cast<uintptr_t>(b) * kHugePage;
    const uintptr_t from = std::max(block, begin);
    const uintptr_t to = std::min(block + kHugePage, end);
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }
#endif
}

}  // namespace

template <typename T>
Array2D<T> NewLargeMatrix(uint64_t rows, uint64_t cols) {
  Array2D<T> matrix;
  matrix.rows = rows;
  matrix.cols = cols;
  matrix.data.reserve(rows * cols);
  if (rows * cols * sizeof(T) >= kLargeFrom) PrepareMemory(matrix.data.data(), rows * cols * sizeof(T));
  matrix.data.resize(rows * cols);
  return matrix;
}

template Array2D<uint8_t> NewLargeMatrix<uint8_t>(uint64_t, uint64_t);
template Array2D<float> NewLargeMatrix<float>(uint64_t, uint64_t);
template Array2D<unsigned int> NewLargeMatrix<unsigned int>(uint64_t, uint64_t);

}  // namespace ombrix
