// Matrices made anew for every call that can take tens of megabytes: retrieval payloads and the
// candidate vectors that ranking reads. They are zero-filled like any matrix made for a shape,
// but a large one has its memory asked for in huge pages, which its readers then walk with far
// fewer address-translation misses, and brought in by the calling thread's OpenMP team before
// it is filled: first touching it page by page on one thread would cost more than the parallel
// work that fills it. Their pages can also be handed back a run of rows at a time once those rows
// were copied elsewhere (RowRelease). NewLargeMatrix is stateless and thread-safe.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace ombrix {

// T is uint8_t, float or unsigned int.
template <typename T>
Array2D<T> NewLargeMatrix(uint64_t rows, uint64_t cols);

// Hands the pages under a large matrix's rows back to the system as its reader finishes with them,
// rows in ascending order, so that a matrix copied elsewhere piece by piece never lies in memory
// twice whole. Only whole pages inside finished rows go, in huge pages while a run of finished
// rows goes on and the rest of the run's pages when it ends (another run starts, or at
// destruction); they read as zeros afterwards. A matrix of fewer bytes than NewLargeMatrix asks
// huge pages for keeps its pages. Advice only, as for NewLargeMatrix. Used by one thread; the
// storage must outlive it and not move.
class RowRelease {
 public:
  RowRelease(uint8_t* data, uint64_t rows, uint64_t row_bytes);
  RowRelease(const RowRelease&) = delete;
  RowRelease& operator=(const RowRelease&) = delete;
  ~RowRelease();

  // Rows [first, end) will not be read again; `first` is not before the end of the rows finished
  // before.
  void Finished(uint64_t first, uint64_t end);

 private:
  void ReleaseUpTo(uintptr_t end);

  uintptr_t base_ = 0;  // 0: the matrix keeps its pages
  uint64_t row_bytes_;
  uintptr_t run_end_ = 0;
  uintptr_t released_to_ = 0;
};

}  // namespace ombrix
