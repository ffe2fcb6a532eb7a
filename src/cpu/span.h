// A non-owning view of consecutive elements: a pointer and a count. The viewed storage must
// outlive the view; the view itself is copied freely.
#pragma once

#include <cstdint>

namespace ombrix {

template <typename T>
struct Span {
  T* data = nullptr;
  uint64_t size = 0;

  T& operator[](uint64_t i) const { return data[i]; }
  T* begin() const { return data; }
  T* end() const { return data + size; }
};

}  // namespace ombrix
