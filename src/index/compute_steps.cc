/*
 * Picks, per operation, whether the quantization and ranking functions come from the GPU or the
 * CPU implementations. It also holds the helpers that move vectors between byte payload rows and
 * typed matrices, and those that prepare vectors for PQ under cosine. The Choose functions only
 * read the flag byte; PayloadsAs and AsPayloads copy their input and then empty it.
 */
#include "index/compute_steps.h"

#include <cmath>
#include <cstring>

#include "core/large_matrix.h"
#include "cpu/embedding_quantization.h"
#include "cpu/kmeans.h"
#include "cpu/query_quantization.h"
#include "cpu/ranking.h"
#include "gpu/quantization.h"
#include "gpu/ranking.h"

namespace ombrix::internal {

namespace {

// The flag byte is read as a GPUConfig so that one bit test serves all three operations.
bool Has(uint8_t gpu_flags, GPUConfig bit) { return HasGPUBit(static_cast<GPUConfig>(gpu_flags), bit); }

}  // namespace

UpsertSteps ChooseUpsertSteps(uint8_t gpu_flags) {
  if (Has(gpu_flags, GPUConfig::UPSERT)) return {&gpu::quantization::QuantizeEmbeddings, true};
  return {&cpu::quantization::QuantizeEmbeddings, false};
}

TrainingSteps ChooseTrainingSteps(uint8_t gpu_flags) {
  if (Has(gpu_flags, GPUConfig::TRAIN)) return {&gpu::quantization::TrainQuantizers, true};
  return {&cpu::quantization::TrainQuantizers, false};
}

QuerySteps ChooseQuerySteps(uint8_t gpu_flags) {
  if (Has(gpu_flags, GPUConfig::QUERY)) {
    // Entries follow the QuerySteps field order: the <true> instance fills quantize_with_distances
    // and the <false> one fills quantize.
    return {&gpu::quantization::QuantizeQueries<true>, &gpu::quantization::QuantizeQueries<false>,
            &gpu::ranking::RankIVF, &gpu::ranking::RankIVFFlat, &gpu::ranking::RankIVFPQ, true};
  }
  return {&cpu::quantization::QuantizeQueries<true>, &cpu::quantization::QuantizeQueries<false>,
          &cpu::ranking::RankIVF, &cpu::ranking::RankIVFFlat, &cpu::ranking::RankIVFPQ, false};
}

template <typename T>
Array2D<T> PayloadsAs(Array2D<uint8_t>& payloads) {
  Array2D<T> values = NewLargeMatrix<T>(payloads.rows, payloads.cols / sizeof(T));
  // Skipped for an empty matrix, since memcpy must not get the null pointer that an empty vector
  // may return.
  if (!values.data.empty()) {
    std::memcpy(values.data.data(), payloads.data.data(), values.data.size() * sizeof(T));
  }
  payloads = Array2D<uint8_t>();
  return values;
}

template <typename T>
Array2D<uint8_t> AsPayloads(Array2D<T>& values) {
  Array2D<uint8_t> payloads;
  payloads.rows = values.rows;
  // Each value becomes sizeof(T) bytes, so 3 float columns give 12 byte columns.
  payloads.cols = values.cols * sizeof(T);
  const auto* bytes = reinterpret_cast<const uint8_t*>(values.data.data());
  payloads.data.assign(bytes, bytes + payloads.rows * payloads.cols);
  values = Array2D<T>();
  return payloads;
}

DistanceMetric PQMetric(DistanceMetric metric) {
  return metric == DistanceMetric::Cosine ? DistanceMetric::SquaredEuclidean : metric;
}

Array2D<float> UnitRows(const Array2D<float>& vectors) {
  Array2D<float> unit = vectors;
  for (uint64_t r = 0; r < unit.rows; ++r) {
    float* row = unit.row(r);
    double norm = 0.0;
    for (uint64_t d = 0; d < unit.cols; ++d) norm += static_cast<double>(row[d]) * row[d];
    if (norm == 0.0) continue;
    const double scale = 1.0 / std::sqrt(norm);
    // For the row (3, 4) the norm is 25 and the scale 0.2, giving (0.6, 0.8); a zero row is
    // skipped above because it would divide by zero.
    for (uint64_t d = 0; d < unit.cols; ++d) row[d] = static_cast<float>(row[d] * scale);
  }
  return unit;
}

// The templates are defined in this file, so only these float and unsigned int instantiations can
// be linked from elsewhere.
template Array2D<float> PayloadsAs<float>(Array2D<uint8_t>&);
template Array2D<unsigned int> PayloadsAs<unsigned int>(Array2D<uint8_t>&);
template Array2D<uint8_t> AsPayloads<float>(Array2D<float>&);
template Array2D<uint8_t> AsPayloads<unsigned int>(Array2D<unsigned int>&);

}  // namespace ombrix::internal
