// Argument checks shared by the batch operations of the keystores. Each check logs its diagnostic
// at ERROR through the storage-side logger, then throws.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"

namespace ombrix_encrypted_index::internal::backing_store {

// std::invalid_argument "No keys provided for batch insertion" when `keys` is empty.
void CheckBatchKeysGiven(const std::vector<uint64_t>& keys);

// The checks of BatchPushItems, in order: keys given, one row per key, rows of `value_size`
// bytes. All throw std::invalid_argument.
void CheckFixedWidthBatch(const std::vector<uint64_t>& keys, const ombrix::Array2D<uint8_t>& values,
                          uint64_t value_size);

// The check of BatchSwapVariable: one expected value and one value per key
// (std::invalid_argument).
void CheckSwapBatch(const std::vector<uint64_t>& keys, const std::vector<std::vector<uint8_t>>& expected,
                    const std::vector<std::vector<uint8_t>>& values);

// The byte size of `rows` rows of `value_size` bytes; std::length_error when it does not fit in
// 64 bits (a value size no batch could be held with).
uint64_t FixedWidthBatchBytes(uint64_t rows, uint64_t value_size);

}  // namespace ombrix_encrypted_index::internal::backing_store
