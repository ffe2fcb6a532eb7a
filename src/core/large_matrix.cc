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

uintptr_t PageStart(uintptr_t address, uintptr_t page) { return address & ~(page - 1); }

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

RowRelease::RowRelease(uint8_t* data, uint64_t rows, uint64_t row_bytes) : row_bytes_(row_bytes) {
  if (rows * row_bytes >= kLargeFrom) base_ = reinterpret_cast<uintptr_t>(data);
}

RowRelease::~RowRelease() { ReleaseUpTo(PageStart(run_end_, kPage)); }

void RowRelease::Finished(uint64_t first, uint64_t end) {
  if (base_ == 0 || end <= first) return;
  const uintptr_t begin = base_ + first * row_bytes_;
  if (begin != run_end_) {  // a new run: the last one's remaining whole pages go first
    ReleaseUpTo(PageStart(run_end_, kPage));
    released_to_ = PageStart(begin + kPage - 1, kPage);
  }
  run_end_ = base_ + end * row_bytes_;
  ReleaseUpTo(PageStart(run_end_, kHugePage));
}

void RowRelease::ReleaseUpTo(uintptr_t end) {
  if (end <= released_to_) return;
  madvise(reinterpret_cast<void*>(released_to_), end - released_to_, MADV_DONTNEED);
  released_to_ = end;
}

}  // namespace ombrix
