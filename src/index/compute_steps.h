// The quantization and ranking steps of one index operation, taken from the CPU or the GPU
// implementations by the index's GPU flags (one bit per operation). In the CPU-only build the GPU
// entries are the stubs of src/cpu_only, which raise the CUDA-required error when called.
//
// Plain function pointers; stateless and safe to share between threads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/index_config.h"
#include "core/types.h"
#include "cpu/quantizer.h"
#include "cpu/query_results.h"
#include "encrypted_index/records.h"

namespace ombrix::internal {

struct UpsertSteps {
  Array2D<unsigned int> (*quantize)(const Array2D<float>&, const std::vector<Quantizer>&, DistanceMetric);
  bool on_gpu;
};

struct TrainingSteps {
  std::vector<Quantizer> (*train)(Array2D<float>&, QuantizerConfig&, DistanceMetric);
  bool on_gpu;
};

struct QuerySteps {
  QuantizedQueries (*quantize_with_distances)(const Array2D<float>&, const std::vector<Quantizer>&, uint64_t,
                                              DistanceMetric, float);
  QuantizedQueries (*quantize)(const Array2D<float>&, const std::vector<Quantizer>&, uint64_t, DistanceMetric,
                               float);
  QueryResults (*rank_ivf)(const ombrix_encrypted_index::QueryResult&, const QuantizedQueries&, uint32_t);
  QueryResults (*rank_ivf_flat)(const ombrix_encrypted_index::QueryResult&, const Array2D<float>&,
                                const QuantizedQueries&, const Array2D<float>&, uint32_t, DistanceMetric,
                                std::vector<ResultFields>);
  QueryResults (*rank_ivf_pq)(const ombrix_encrypted_index::QueryResult&, const Array2D<unsigned int>&,
                              const QuantizedQueries&, const Array2D<float>&, const std::vector<Quantizer>&,
                              uint32_t, DistanceMetric, std::vector<ResultFields>);
  bool on_gpu;
};

// The GPU set when `gpu_flags` holds the operation's bit (UPSERT, TRAIN, QUERY), else the CPU set.
UpsertSteps ChooseUpsertSteps(uint8_t gpu_flags);
TrainingSteps ChooseTrainingSteps(uint8_t gpu_flags);
QuerySteps ChooseQuerySteps(uint8_t gpu_flags);

// The PQ codebooks of an index under cosine stand for the directions of the vectors: they are
// trained on, and find the codes of, the vectors scaled to unit length (UnitRows) by squared
// Euclidean distance, so that the reconstruction that ranking compares with a query by cosine is
// near the vector's direction. Under the other metrics they see the vectors as they are.
DistanceMetric PQMetric(DistanceMetric metric);
// The rows of `vectors` scaled to unit Euclidean length; a zero row stays zero.
Array2D<float> UnitRows(const Array2D<float>& vectors);

// Payload rows of 4-byte values (raw float32 vectors or PQ codes) as a matrix of T with a quarter
// of the columns. `payloads` is emptied.
template <typename T>
Array2D<T> PayloadsAs(Array2D<uint8_t>& payloads);
// The reverse: the values' bytes as payload rows; `values` is emptied.
template <typename T>
Array2D<uint8_t> AsPayloads(Array2D<T>& values);

}  // namespace ombrix::internal
