// One stored item as Get returns it, and the conversion of stored payload bytes into floats.
// Plain data owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix {

struct Item {
  std::string id;
  std::vector<float> vector;      // empty unless requested
  std::vector<uint8_t> contents;  // empty unless requested and stored
  std::string metadata;           // empty unless requested and stored
};

// The bytes read four at a time as native (little-endian) float32 values. A length that is not a
// multiple of 4 is logged and refused with std::invalid_argument.
std::vector<float> convertBytesToFloats(const std::vector<uint8_t>& bytes);

}  // namespace ombrix
