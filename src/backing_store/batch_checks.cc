/*
 * Argument checks for keystore batch operations, each logging its diagnostic before throwing.
 * CheckFixedWidthBatch runs the key check first, then the row count, then the row width, so the
 * first failed rule is the one reported. FixedWidthBatchBytes turns a multiplication that
 * overflows into std::length_error.
 */
#include "backing_store/batch_checks.h"

#include <stdexcept>
#include <string>

#include "backing_store/failure.h"

namespace ombrix_encrypted_index::internal::backing_store {

void CheckBatchKeysGiven(const std::vector<uint64_t>& keys) {
  if (keys.empty()) LogErrorAndThrow<std::invalid_argument>("No keys provided for batch insertion");
}

void CheckSwapBatch(const std::vector<uint64_t>& keys, const std::vector<std::vector<uint8_t>>& expected,
                    const std::vector<std::vector<uint8_t>>& values) {
  // Both sizes are checked before the loop, which keeps expected[i] and values[i] in range.
  if (expected.size() != keys.size() || values.size() != keys.size()) {
    LogErrorAndThrow<std::invalid_argument>("Mismatch between number of keys, expected values and values");
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    // Only the pair of empty expected and empty value is refused; either one empty alone passes.
    if (expected[i].empty() && values[i].empty()) {
      LogErrorAndThrow<std::invalid_argument>("A compare-and-set cannot remove a value it expects absent");
    }
  }
}

void CheckFixedWidthBatch(const std::vector<uint64_t>& keys, const ombrix::Array2D<uint8_t>& values,
                          uint64_t value_size) {
  CheckBatchKeysGiven(keys);
  const uint64_t n = keys.size();
  // Checked before the width, so a batch wrong in both is reported as a row mismatch.
  if (values.rows != n) {
    Log().error("Mismatch between number of keys (" + std::to_string(n) + ") and batch size (" +
                std::to_string(values.rows) + ")");
    throw std::invalid_argument("Mismatch between number of keys and batch size");
  }
  // Compared directly: the products reported below may wrap around.
  if (values.cols != value_size) {
    Log().error("Amount of data (" + std::to_string(values.rows * values.cols) +
                ") must be divisible by the size of each value (" + std::to_string(n * value_size) +
                ")");
    throw std::invalid_argument("Amount of data must be divisible by the size of each value");
  }
}

uint64_t FixedWidthBatchBytes(uint64_t rows, uint64_t value_size) {
  uint64_t bytes = 0;
  // For example, 2^33 rows of 2^31 bytes make 2^64, which does not fit in 64 bits and throws.
  if (__builtin_mul_overflow(rows, value_size, &bytes)) {
    LogErrorAndThrow<std::length_error>("Batch of " + std::to_string(rows) + " values of " +
                                        std::to_string(value_size) + " bytes is too large");
  }
  return bytes;
}

}  // namespace ombrix_encrypted_index::internal::backing_store
