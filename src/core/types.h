// Plain value types that cross every seam of the system: the row-major matrix, backend
// locations, the GPU operation bits and the parameter records of training and querying.
// They hold data only; the layers that use them interpret them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ombrix {

// A dense matrix stored row by row: element (r, c) is data[r * cols + c].
template <typename T>
struct Array2D {
  uint64_t rows = 0;
  uint64_t cols = 0;
  std::vector<T> data;

  Array2D() = default;
  // A zero-filled matrix of the given shape.
  Array2D(uint64_t rows_, uint64_t cols_) : rows(rows_), cols(cols_), data(rows_ * cols_) {}
  // Takes over a flat stream and cuts it into rows of `cols_` elements; `bytes` is left empty.
  Array2D(std::vector<T>&& flat, uint64_t cols_) {
    if (cols_ == 0 || flat.size() % cols_ != 0) {
      throw std::invalid_argument("Data size must be a multiple of the number of columns");
    }
    cols = cols_;
    rows = flat.size() / cols_;
    data = std::move(flat);
  }

  T* row(uint64_t r) { return data.data() + r * cols; }
  const T* row(uint64_t r) const { return data.data() + r * cols; }
};

enum class Location : int32_t { REDIS = 0, MEMORY = 1, POSTGRES = 2, NONE = 4 };

// One backend location. The optionals are checked by the keystore that uses them.
struct DBConfig {
  Location location = Location::NONE;
  std::optional<std::string> table_name;
  std::optional<std::string> connection_string;

  DBConfig() = default;
  DBConfig(Location location_, std::optional<std::string> table_name_ = std::nullopt,
           std::optional<std::string> connection_string_ = std::nullopt)
      : location(location_),
        table_name(std::move(table_name_)),
        connection_string(std::move(connection_string_)) {}
  // Maps "redis", "memory" or "postgres" (exactly, case-sensitively); anything else is refused
  // with std::invalid_argument "Unknown DB location: <text>".
  DBConfig(const std::string& location_text, std::optional<std::string> table_name_ = std::nullopt,
           std::optional<std::string> connection_string_ = std::nullopt);
};

// Set of operations that run on the GPU, stored in one byte.
enum class GPUConfig : uint8_t { NONE = 0, UPSERT = 1, TRAIN = 2, QUERY = 4, ALL = 7 };

constexpr GPUConfig operator|(GPUConfig a, GPUConfig b) {
  return static_cast<GPUConfig>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool HasGPUBit(GPUConfig value, GPUConfig bit) {
  return (static_cast<uint8_t>(value) & static_cast<uint8_t>(bit)) != 0;
}
// The value behind the Python constructor's two flags; the query bit is never set here.
GPUConfig MakeGPUConfig(bool upsert, bool train);
// "GPUConfig(upsert=True, train=False, query=True)" for value 5.
std::string GPUConfigToString(GPUConfig value);

struct TrainingConfig {
  uint64_t batch_size = 0;
  uint64_t max_iters = 0;
  double tolerance = 0.0;
  uint64_t max_memory = 0;  // megabytes, 0 = no limit; carried along, read by no training step
  uint64_t n_lists = 0;     // 0 = the training operation chooses
};

enum class ResultFields : int32_t { DISTANCE = 0, METADATA = 1 };

struct QueryParams {
  uint64_t top_k = 0;
  uint64_t n_probes = 0;  // 0 = computed by the query operation
  std::vector<ResultFields> include;
  bool greedy = false;
  std::string filters;  // JSON text; empty = no filter

  bool Includes(ResultFields field) const {
    for (ResultFields f : include) {
      if (f == field) return true;
    }
    return false;
  }
};

}  // namespace ombrix
