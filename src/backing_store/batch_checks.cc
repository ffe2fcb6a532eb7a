#include "backing_store/batch_checks.h"

#include <stdexcept>
#include <string>

#include "backing_store/failure.h"

namespace ombrix_encrypted_index::internal::backing_store {

void CheckBatchKeysGiven(const std::vector<uint64_t>& keys) {
  if (keys.empty()) LogErrorAndThrow<std::invalid_argument>("No keys provided for batch insertion");
}

void CheckFixedWidthBatch(const std::vector<uint64_t>& keys, const ombrix::Array2D<uint8_t>& values,
                          uint64_t value_size) {
  CheckBatchKeysGiven(keys);
  const uint64_t n = keys.size();
  if (values.rows != n) {
    Log().error("Mismatch between number of keys (" + std::to_string(n) + ") and batch size (" +
                std::to_string(values.rows) + ")");
    throw std::invalid_argument("Mismatch between number of keys and batch size");
  }
  if (values.rows * value_size != values.rows * values.cols) {
    Log().error("Amount of data (" + std::to_string(values.rows * values.cols) +
                ") must be divisible by the size of each value (" + std::to_string(n * value_size) +
                ")");
    throw std::invalid_argument("Amount of data must be divisible by the size of each value");
  }
}

}  // namespace ombrix_encrypted_index::internal::backing_store
