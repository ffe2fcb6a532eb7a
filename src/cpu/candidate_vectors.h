// Where the candidate rows of a ranking lie (vectors of IVF-Flat, codes of IVF-PQ): for every
// query token of a retrieval, the first row of its candidates, rows back to back. The rows may lie
// in one matrix for all tokens, in a cached cluster's rows or in a fetched matrix; ranking reads
// them there, without a copy. Vectors served by the cluster cache may come with their squared
// norms, which the cache keeps.
//
// A view: whoever holds the rows (the matrix, or the QueryResult with its payload owners) keeps
// them alive and unchanged while the view is used. Safe to read from any number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"
#include "encrypted_index/records.h"

namespace ombrix::internal::cpu::ranking {

// T is the element type of a row: float for vectors, unsigned int for PQ codes.
template <typename T>
class CandidateRows {
 public:
  // The rows of `matrix`, cut by the retrieval's offsets (token t owns rows offsets[t] ..
  // offsets[t+1] - 1).
  static CandidateRows OfMatrix(const Array2D<T>& matrix, const std::vector<uint64_t>& offsets) {
    CandidateRows view(offsets, matrix.cols, matrix.rows);
    for (size_t t = 0; t + 1 < offsets.size(); ++t) view.runs_.push_back(matrix.data.data() + offsets[t] * matrix.cols);
    return view;
  }

  // The payloads of `candidates` read as rows of T: its payload runs when the retrieval left the
  // rows where they lie, else its payload matrix. Payload rows are a whole number of T.
  static CandidateRows OfPayloads(const ombrix_encrypted_index::QueryResult& candidates) {
    if (candidates.payload_runs.empty()) {
      const Array2D<uint8_t>& payloads = candidates.payloads;
      CandidateRows view(candidates.token_indices, payloads.cols / sizeof(T), payloads.rows);
      for (size_t t = 0; t + 1 < candidates.token_indices.size(); ++t) {
        view.runs_.push_back(AsRows(payloads.data.data() + candidates.token_indices[t] * payloads.cols));
      }
      return view;
    }
    CandidateRows view(candidates.token_indices, candidates.payload_width / sizeof(T),
                       candidates.token_indices.empty() ? 0 : candidates.token_indices.back());
    for (const uint8_t* run : candidates.payload_runs) view.runs_.push_back(AsRows(run));
    if (candidates.norm_runs.size() == candidates.payload_runs.size()) view.norm_runs_ = candidates.norm_runs;
    return view;
  }

  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }
  // Row j, which token t owns.
  const T* row(uint64_t t, uint64_t j) const { return runs_[t] + (j - offsets_[t]) * cols_; }
  // The squared norms (ranking::SquaredRowNorms) of token t's rows, first row first, where the
  // cluster cache keeps them; nullptr elsewhere.
  const float* squared_norms(uint64_t t) const { return t < norm_runs_.size() ? norm_runs_[t] : nullptr; }

 private:
  CandidateRows(const std::vector<uint64_t>& offsets, uint64_t cols, uint64_t rows)
      : offsets_(offsets), cols_(cols), rows_(rows) {
    runs_.reserve(offsets.size());
  }

  // Payload storage is aligned for 4-byte values and holds the rows' element bytes.
  static const T* AsRows(const uint8_t* bytes) { return reinterpret_cast<const T*>(bytes); }

  const std::vector<uint64_t>& offsets_;
  uint64_t cols_;
  uint64_t rows_;
  std::vector<const T*> runs_;
  std::vector<const float*> norm_runs_;  // empty, or one per token
};

using CandidateVectors = CandidateRows<float>;
using CandidateCodes = CandidateRows<unsigned int>;

}  // namespace ombrix::internal::cpu::ranking
