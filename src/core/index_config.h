// Index configuration: vector dimension, distance metric, index kind, optional embedding model and
// number of coarse clusters, plus the product-quantization shape of the IVF-PQ kind. The classes
// hold data and check nothing; index creation validates them and keeps its own clone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ombrix {

enum class DistanceMetric : int32_t { Cosine = 0, Euclidean = 1, SquaredEuclidean = 2 };
enum class IndexType : int32_t { IVF = 0, IVFPQ = 1, IVFFLAT = 2 };

// "ivf", "ivfpq", "ivfflat"; any other value gives "unknown".
std::string IndexTypeToString(IndexType type);
// "cosine", "euclidean", "squared_euclidean"; any other value throws std::invalid_argument
// "Invalid distance metric".
std::string DistanceMetricToString(DistanceMetric metric);

class IndexConfig {
 public:
  virtual ~IndexConfig() = default;

  virtual uint64_t n_lists() const = 0;
  virtual void n_lists(uint64_t value) = 0;
  virtual uint64_t pq_dim() const { return 0; }
  virtual uint64_t pq_bits() const { return 0; }
  virtual std::unique_ptr<IndexConfig> clone() const = 0;

  uint64_t dimension() const { return dimension_; }

  uint64_t dimension_ = 0;  // 0 = unset until the first upsert supplies it
  DistanceMetric metric = DistanceMetric::Euclidean;
  IndexType index_type;
  std::optional<std::string> embedding_model = std::string();  // absent or empty = no model

 protected:
  IndexConfig(uint64_t dimension, IndexType type) : dimension_(dimension), index_type(type) {}
  IndexConfig(const IndexConfig&) = default;
  IndexConfig& operator=(const IndexConfig&) = default;
};

// The two kinds without product quantization differ only in their index type.
template <IndexType kType>
class IndexWithLists : public IndexConfig {
 public:
  explicit IndexWithLists(uint64_t dimension = 0) : IndexConfig(dimension, kType) {}

  uint64_t n_lists() const override { return n_lists_; }
  void n_lists(uint64_t value) override { n_lists_ = value; }
  std::unique_ptr<IndexConfig> clone() const override { return std::make_unique<IndexWithLists>(*this); }

  uint64_t n_lists_ = 1;
};

using IndexIVF = IndexWithLists<IndexType::IVF>;
using IndexIVFFlat = IndexWithLists<IndexType::IVFFLAT>;

class IndexIVFPQ : public IndexConfig {
 public:
  IndexIVFPQ(uint64_t dimension, uint64_t pq_dim, uint64_t pq_bits)
      : IndexConfig(dimension, IndexType::IVFPQ), pq_dim_(pq_dim), pq_bits_(pq_bits) {}

  uint64_t n_lists() const override { return n_lists_; }
  void n_lists(uint64_t value) override { n_lists_ = value; }
  uint64_t pq_dim() const override { return pq_dim_; }
  uint64_t pq_bits() const override { return pq_bits_; }
  std::unique_ptr<IndexConfig> clone() const override { return std::make_unique<IndexIVFPQ>(*this); }

  uint64_t n_lists_ = 1;
  uint64_t pq_dim_;
  uint64_t pq_bits_;
};

}  // namespace ombrix
