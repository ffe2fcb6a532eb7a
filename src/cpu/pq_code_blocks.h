// The form of a cached cluster's PQ code rows that IVF-PQ ranking scans in their place: each code
// narrowed to a byte and the rows laid out in blocks of 16, a block holding the codes of its rows
// codebook by codebook, so that one vector load takes the codes of one codebook for 16 rows and
// one gather their table entries; with, under cosine, the root of each row's reconstruction's
// squared norm.
// `PQCodeBlocksForm` is what the ranking asks the cluster cache to keep (a PayloadForm), keyed by
// the codebooks it was made for. A made form is immutable: read it from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/index_config.h"
#include "cpu/quantizer.h"
#include "encrypted_index/records.h"

namespace ombrix::internal::cpu::ranking {

inline constexpr uint64_t kCodeBlockRows = 16;

struct PQCodeBlocks {
  uint64_t made_for = 0;  // the CodeBlocksKey of the codebooks and metric
  uint64_t rows = 0;
  uint64_t parts = 0;  // codebooks: codes per row
  // Code m of row r at ((r / 16) * parts + m) * 16 + r % 16; the rows past the last of the final
  // block have code 0.
  std::vector<uint8_t> codes;
  // Cosine: per row, the square root of the reconstruction's squared norm (the sum over m of
  // codebook m's centroid's squared norm, CodebookForms, in index order); empty otherwise.
  std::vector<float> roots;

  const uint8_t* block(uint64_t b) const { return codes.data() + b * parts * kCodeBlockRows; }
};

// What a cached cluster of IVF-PQ code rows keeps for ranking with `pq` under `metric`: blocks of
// its rows (PQCodeBlocks) where they share one width of whole 4-byte codes, at least one per
// codebook, each naming a centroid of its codebook (codes past the codebooks are not read);
// no form otherwise, and the ranking reads the rows themselves. Nothing where a codebook has
// more than 256 centroids or the codebooks differ in width. Makes the codebooks' ranking forms
// first where they lack them (on the calling thread); the form holds no reference to `pq`.
std::optional<ombrix_encrypted_index::PayloadForm> PQCodeBlocksForm(const std::vector<Quantizer>& pq,
                                                                    DistanceMetric metric);

// The key of PQCodeBlocksForm(pq, metric), which blocks made by it carry: unique to the codebooks'
// ranking forms (made here where they lack them) and the metric.
uint64_t CodeBlocksKey(const std::vector<Quantizer>& pq, DistanceMetric metric);

// The codebooks' ranking forms (CodebookForms), made from them where they lack any or were made
// from other storage; `sub_dim` is every codebook's width.
const CodebookForms& RankingFormsOf(const Quantizer& q, uint64_t sub_dim);

// sums[r] = the sum over m < blocks.parts of table[m * stride + code m of row r], added in index
// order from 0 as a scalar sum would be, for every row of `blocks`.
// Each gathers 16 (or 8) entries at a time where the processor can.
void SumCodeBlocks(const float* table, uint64_t stride, const PQCodeBlocks& blocks, float* sums);

// The sum of SumCodeBlocks for row r alone: for a cluster of which a filter keeps few rows.
float SumOfBlockRow(const float* table, uint64_t stride, const PQCodeBlocks& blocks, uint64_t r);

// The forms of SumCodeBlocks this processor runs, widest first; SumCodeBlocks runs the first.
using SumCodeBlocksKernel = void (*)(const float* table, uint64_t stride, const PQCodeBlocks& blocks, float* sums);
std::vector<SumCodeBlocksKernel> SumCodeBlocksKernels();

}  // namespace ombrix::internal::cpu::ranking
