#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "cpu/parallel.h"
#include "cpu/probed_scan.h"
#include "cpu/ranking.h"
#include "cpu/top_k.h"

namespace ombrix::internal::cpu::ranking {
namespace {

// Walk distances held at once (16 MiB), as in the IVF-Flat scan.
constexpr uint64_t kChunkDistances = uint64_t{1} << 22;
// Table lookups below which one more thread costs more than it saves.
constexpr uint64_t kMinLookupsPerThread = uint64_t{1} << 18;
// Code rows scored side by side: each row's sum is a chain of additions that waits on itself.
constexpr uint64_t kRowsAtOnce = 4;

// Four floats per instruction for the tables, sixteen centroids at a time in four registers; each
// lane rounds as the scalar expression would (this layer is built without contraction), so a
// table entry is the index-order sum of its sub-vector.
using Four = float __attribute__((vector_size(4 * sizeof(float))));
constexpr uint64_t kFour = 4;
constexpr uint64_t kTableBlock = 4 * kFour;

// The codebooks of one ranking call: the forms each keeps, and the stride of the per-query table
// (the most centroids of a codebook, rounded up to a power of two, so that a code masked to the
// stride never reads outside its codebook's part of the table).
class Codebooks {
 public:
  Codebooks(const std::vector<Quantizer>& pq, uint64_t sub_dim) : pq_(pq), sub_dim_(sub_dim) {
    uint64_t most = 1;
    bool uniform = true;
    for (const Quantizer& q : pq) {
      most = std::max<uint64_t>(most, q.centroids.rows);
      uniform = uniform && q.centroids.rows == pq.front().centroids.rows;
    }
    stride_ = std::bit_ceil(most);
    // Where every codebook fills the stride, a code above it shows in the bits the mask clears.
    masked_codes_suffice_ = uniform && stride_ == most;
    forms_.reserve(pq.size());
    for (const Quantizer& q : pq) forms_.push_back(&FormsOf(q));
  }

  uint64_t parts() const { return pq_.size(); }
  uint64_t stride() const { return stride_; }
  unsigned int mask() const { return static_cast<unsigned int>(stride_ - 1); }
  bool masked_codes_suffice() const { return masked_codes_suffice_; }

  // table[m * stride + c] = the part of codebook m's centroid c for `query`: its squared distance
  // to sub-vector m (kSquaredDifferences) or its product with it (kProducts), summed in index
  // order. Entries of centroids a codebook lacks are NaN.
  template <bool products>
  void FillTable(const float* query, float* table) const {
    for (uint64_t m = 0; m < pq_.size(); ++m) {
      const uint64_t n = pq_[m].centroids.rows;
      const float* transposed = forms_[m]->transposed.data();
      const float* part = query + m * sub_dim_;
      float* out = table + m * stride_;
      uint64_t c = 0;
      for (; c + kTableBlock <= n; c += kTableBlock) {
        Four sum0 = {}, sum1 = {}, sum2 = {}, sum3 = {};
        for (uint64_t d = 0; d < sub_dim_; ++d) {
          const float* centres = transposed + d * n + c;
          Four c0, c1, c2, c3;
          std::memcpy(&c0, centres, sizeof c0);
          std::memcpy(&c1, centres + kFour, sizeof c1);
          std::memcpy(&c2, centres + 2 * kFour, sizeof c2);
          std::memcpy(&c3, centres + 3 * kFour, sizeof c3);
          const float q = part[d];
          if constexpr (products) {
            sum0 += q * c0;
            sum1 += q * c1;
            sum2 += q * c2;
            sum3 += q * c3;
          } else {
            c0 = q - c0;
            c1 = q - c1;
            c2 = q - c2;
            c3 = q - c3;
            sum0 += c0 * c0;
            sum1 += c1 * c1;
            sum2 += c2 * c2;
            sum3 += c3 * c3;
          }
        }
        std::memcpy(out + c, &sum0, sizeof sum0);
        std::memcpy(out + c + kFour, &sum1, sizeof sum1);
        std::memcpy(out + c + 2 * kFour, &sum2, sizeof sum2);
        std::memcpy(out + c + 3 * kFour, &sum3, sizeof sum3);
      }
      for (; c < n; ++c) {
        float sum = 0.0f;
        for (uint64_t d = 0; d < sub_dim_; ++d) {
          const float centre = transposed[d * n + c];
          sum += products ? part[d] * centre : (part[d] - centre) * (part[d] - centre);
        }
        out[c] = sum;
      }
      std::fill(out + n, out + stride_, std::numeric_limits<float>::quiet_NaN());
    }
  }

  // The same layout as a table: each centroid's squared norm.
  std::vector<float> NormTable() const {
    std::vector<float> table(pq_.size() * stride_, std::numeric_limits<float>::quiet_NaN());
    for (uint64_t m = 0; m < pq_.size(); ++m) {
      std::copy(forms_[m]->squared_norms.begin(), forms_[m]->squared_norms.end(), table.begin() + m * stride_);
    }
    return table;
  }

 private:
  // The forms kept with the codebook, made first when it has none or they were made from other
  // storage (the codebook is a copy). Made on the calling thread, before any parallel work.
  const CodebookForms& FormsOf(const Quantizer& q) const {
    const float* data = q.centroids.data.data();
    const uint64_t n = q.centroids.rows;
    const CodebookForms* kept = q.ranking_forms.get();
    if (kept != nullptr && kept->made_from == data && kept->squared_norms.size() == n &&
        kept->transposed.size() == n * sub_dim_) {
      return *kept;
    }
    auto forms = std::make_shared<CodebookForms>();
    forms->made_from = data;
    forms->transposed.resize(n * sub_dim_);
    forms->squared_norms.resize(n);
    for (uint64_t c = 0; c < n; ++c) {
      float norm = 0.0f;
      for (uint64_t d = 0; d < sub_dim_; ++d) {
        const float value = q.centroids.row(c)[d];
        forms->transposed[d * n + c] = value;
        norm += value * value;
      }
      forms->squared_norms[c] = norm;
    }
    q.ranking_forms = forms;
    return *forms;
  }

  const std::vector<Quantizer>& pq_;
  uint64_t sub_dim_;
  uint64_t stride_;
  bool masked_codes_suffice_;
  std::vector<const CodebookForms*> forms_;
};

// out[r] = the sum over m < parts of table[m * stride + (codes of row r)[m] & mask], in index
// order, for the n rows at `rows` (`width` codes apart); with `norms`, likewise norms_out[r] from
// `norm_table` in the same pass. Returns the bitwise or of every code read, from which the caller
// tells a code beyond the mask.
template <bool norms>
unsigned int SumCodeParts(const float* table, const float* norm_table, uint64_t stride, unsigned int mask,
                          uint64_t parts, const unsigned int* rows, uint64_t width, uint64_t n, float* out,
                          float* norms_out) {
  unsigned int seen = 0;
  uint64_t r = 0;
  for (; r + kRowsAtOnce <= n; r += kRowsAtOnce) {
    const unsigned int* row = rows + r * width;
    float sums[kRowsAtOnce] = {};
    float norm_sums[kRowsAtOnce] = {};
    for (uint64_t m = 0; m < parts; ++m) {
      const float* part = table + m * stride;
      for (uint64_t i = 0; i < kRowsAtOnce; ++i) {
        const unsigned int code = row[i * width + m];
        seen |= code;
        sums[i] += part[code & mask];
        if constexpr (norms) norm_sums[i] += norm_table[m * stride + (code & mask)];
      }
    }
    std::copy_n(sums, kRowsAtOnce, out + r);
    if constexpr (norms) std::copy_n(norm_sums, kRowsAtOnce, norms_out + r);
  }
  for (; r < n; ++r) {
    const unsigned int* row = rows + r * width;
    float sum = 0.0f;
    float norm_sum = 0.0f;
    for (uint64_t m = 0; m < parts; ++m) {
      seen |= row[m];
      sum += table[m * stride + (row[m] & mask)];
      if constexpr (norms) norm_sum += norm_table[m * stride + (row[m] & mask)];
    }
    out[r] = sum;
    if constexpr (norms) norms_out[r] = norm_sum;
  }
  return seen;
}

// The cosine distance of a query and a reconstructed vector from their three sums, as
// utils::ComputeDistance<Cosine> finishes a pair.
inline float CosineFromSums(float dot, float query_norm, float code_norm) {
  const float denominator = std::sqrt(query_norm) * std::sqrt(code_norm);
  return denominator == 0.0f ? 1.0f : 1.0f - dot / denominator;
}

// Refuses codes that could not name a centroid of every codebook: rows narrower than the number
// of codebooks, or (where masking does not tell) a code beyond its codebook.
void CheckCodeRows(const CandidateCodes& codes, const ombrix_encrypted_index::QueryResult& candidates,
                   const QuantizedQueries& quantized_queries, const std::vector<Quantizer>& pq,
                   bool masked_codes_suffice) {
  const uint64_t n = candidates.count();
  bool sound = codes.rows() >= n && (n == 0 || codes.cols() >= pq.size());
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  if (sound && !masked_codes_suffice) {
    std::vector<bool> probed(offsets.size(), false);
    for (const unsigned int t : quantized_queries.probes.data) probed[t] = true;
    for (uint64_t t = 0; sound && t + 1 < offsets.size(); ++t) {
      for (uint64_t j = offsets[t]; probed[t] && sound && j < offsets[t + 1]; ++j) {
        const unsigned int* row = codes.row(t, j);
        for (uint64_t m = 0; sound && m < pq.size(); ++m) sound = row[m] < pq[m].centroids.rows;
      }
    }
  }
  if (!sound) throw std::invalid_argument("PQ codes do not match the product quantizer");
}

}  // namespace

QueryResults RankIVFPQ(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<unsigned int>& codes,
                       const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                       const std::vector<Quantizer>& pq_quantizers, uint32_t top_k, DistanceMetric metric,
                       std::vector<ResultFields> include) {
  return RankIVFPQInPlace(candidates, CandidateCodes::OfMatrix(codes, candidates.token_indices), quantized_queries,
                          queries, pq_quantizers, top_k, metric, std::move(include));
}

QueryResults RankIVFPQInPlace(const ombrix_encrypted_index::QueryResult& candidates, const CandidateCodes& codes,
                              const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                              const std::vector<Quantizer>& pq_quantizers, uint32_t top_k, DistanceMetric metric,
                              std::vector<ResultFields> include) {
  const uint64_t standing = candidates.standing_count();
  if (standing == 0 || quantized_queries.num_queries == 0 || queries.rows == 0 || top_k == 0) {
    return QueryResults(quantized_queries.num_queries, 0);
  }
  const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(top_k, standing));
  switch (metric) {
    case DistanceMetric::Cosine:
      return RankIVFPQMetric<DistanceMetric::Cosine>(candidates, codes, quantized_queries, queries, pq_quantizers,
                                                      k, std::move(include));
    case DistanceMetric::Euclidean:
      return RankIVFPQMetric<DistanceMetric::Euclidean>(candidates, codes, quantized_queries, queries,
                                                         pq_quantizers, k, std::move(include));
    case DistanceMetric::SquaredEuclidean:
      return RankIVFPQMetric<DistanceMetric::SquaredEuclidean>(candidates, codes, quantized_queries, queries,
                                                                pq_quantizers, k, std::move(include));
  }
  throw std::runtime_error("Unsupported distance metric.");
}

template <DistanceMetric metric>
QueryResults RankIVFPQMetric(const ombrix_encrypted_index::QueryResult& candidates, const CandidateCodes& codes,
                             const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                             const std::vector<Quantizer>& pq_quantizers, uint32_t k,
                             std::vector<ResultFields> include) {
  const bool want_metadata = std::find(include.begin(), include.end(), ResultFields::METADATA) != include.end();
  const uint64_t sub_dim = pq_quantizers.empty() ? 0 : pq_quantizers[0].centroids.cols;
  const uint64_t n_parts = pq_quantizers.size();
  const bool same_widths = std::all_of(pq_quantizers.begin(), pq_quantizers.end(),
                                       [&](const Quantizer& q) { return q.centroids.cols == sub_dim; });
  if (sub_dim * n_parts != queries.cols || !same_widths) {
    throw std::invalid_argument("Query embedding dimension does not match product quantizer");
  }
  CheckCandidateRanges(candidates, quantized_queries);
  CheckQueryRows(queries, quantized_queries);
  const Codebooks codebooks(pq_quantizers, sub_dim);
  CheckCodeRows(codes, candidates, quantized_queries, pq_quantizers, codebooks.masked_codes_suffice());

  constexpr bool cosine = metric == DistanceMetric::Cosine;
  const Array2D<unsigned int>& probes = quantized_queries.probes;
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  const uint64_t n_tokens = offsets.size() - 1;
  const uint64_t stride = codebooks.stride();
  const unsigned int mask = codebooks.mask();
  const uint64_t table_size = n_parts * stride;
  const auto cluster_size = [&](unsigned int t) { return offsets[t + 1] - offsets[t]; };

  // Cosine: the squared norm of every query, and of every probed candidate's reconstruction: once
  // for all queries where the clusters are probed by several queries of the call, else (one query
  // per call, mostly) in the pass that sums the candidate's products.
  std::vector<float> norm_table;
  std::vector<float> code_norms;
  std::vector<float> query_norms;
  bool norms_in_pass = false;
  if constexpr (cosine) {
    norm_table = codebooks.NormTable();
    std::vector<bool> probed(n_tokens, false);
    for (const unsigned int t : probes.data) probed[t] = true;
    std::vector<unsigned int> probed_tokens;
    uint64_t probed_rows = 0;
    for (unsigned int t = 0; t < n_tokens; ++t) {
      if (probed[t] && cluster_size(t) != 0) {
        probed_tokens.push_back(t);
        probed_rows += cluster_size(t);
      }
    }
    norms_in_pass = probes.data.size() < 2 * probed_tokens.size();
    if (!norms_in_pass) {
      code_norms.resize(candidates.count());
      ParallelFor(probed_tokens.size(), [&](uint64_t i) {
        const unsigned int t = probed_tokens[i];
        SumCodeParts<false>(norm_table.data(), nullptr, stride, mask, n_parts, codes.row(t, offsets[t]), codes.cols(),
                            cluster_size(t), code_norms.data() + offsets[t], nullptr);
      }, 1 + probed_rows * n_parts / kMinLookupsPerThread);
    }
    query_norms.resize(quantized_queries.num_queries);
    SquaredRowNorms(queries.data.data(), quantized_queries.num_queries, queries.cols, query_norms.data());
  }

  // Entries read in place from the cluster cache all have records (it holds no placeholders);
  // only copied ids can be missing ones.
  const bool may_lack_records = candidates.entry_runs.empty();
  const uint8_t* const passed = candidates.filter_passed.empty() ? nullptr : candidates.filter_passed.data();
  QueryResults results(quantized_queries.num_queries, k);
  std::vector<float> tables;
  std::vector<float> walks;
  std::vector<uint64_t> walk_starts;
  std::vector<unsigned int> seen_codes;
  uint64_t first = 0;
  while (first < quantized_queries.num_queries) {
    // A chunk holds at least one query and stops before its walks would pass the budget.
    uint64_t last = first;
    uint64_t length = 0;
    walk_starts.clear();
    while (last < quantized_queries.num_queries) {
      uint64_t next = 0;
      for (uint64_t p = 0; p < probes.cols; ++p) next += cluster_size(probes.row(last)[p]);
      if (last > first && length + next + (last + 1 - first) * table_size > kChunkDistances) break;
      walk_starts.push_back(length);
      length += next;
      ++last;
    }
    const uint64_t n_queries = last - first;
    const uint64_t team = 1 + length * n_parts / kMinLookupsPerThread;
    tables.resize(n_queries * table_size);
    walks.resize(length);
    ParallelFor(n_queries, [&](uint64_t i) {
      codebooks.FillTable<cosine>(queries.row(first + i), tables.data() + i * table_size);
    }, team);
    // One task per probe slot of the chunk: its cluster's rows scored against its query's table.
    seen_codes.assign(n_queries * probes.cols, 0);
    ParallelFor(n_queries * probes.cols, [&](uint64_t slot) {
      const uint64_t i = slot / probes.cols;
      const uint64_t query = first + i;
      uint64_t start = walk_starts[i];
      for (uint64_t p = 0; p < slot % probes.cols; ++p) start += cluster_size(probes.row(query)[p]);
      const unsigned int t = probes.row(query)[slot % probes.cols];
      const uint64_t n = cluster_size(t);
      if (n == 0) return;
      float* out = walks.data() + start;
      const float* table = tables.data() + i * table_size;
      const unsigned int* rows = codes.row(t, offsets[t]);
      if (!norms_in_pass) {
        seen_codes[slot] = SumCodeParts<false>(table, nullptr, stride, mask, n_parts, rows, codes.cols(), n, out,
                                               nullptr);
      }
      if constexpr (cosine) {
        thread_local std::vector<float> pass_norms;
        const float* norms = code_norms.data() + offsets[t];
        if (norms_in_pass) {
          pass_norms.resize(n);
          seen_codes[slot] = SumCodeParts<true>(table, norm_table.data(), stride, mask, n_parts, rows, codes.cols(),
                                                n, out, pass_norms.data());
          norms = pass_norms.data();
        }
        for (uint64_t r = 0; r < n; ++r) out[r] = CosineFromSums(out[r], query_norms[query], norms[r]);
      }
    }, team);
    unsigned int seen = 0;
    for (const unsigned int codes_of_slot : seen_codes) seen |= codes_of_slot;
    if ((seen & ~mask) != 0) throw std::invalid_argument("PQ codes do not match the product quantizer");
    ParallelFor(n_queries, [&](uint64_t i) {
      const uint64_t query = first + i;
      TopK top(k);
      const float* distance = walks.data() + walk_starts[i];
      for (uint64_t p = 0; p < probes.cols; ++p) {
        const unsigned int t = probes.row(query)[p];
        for (uint64_t j = offsets[t]; j < offsets[t + 1]; ++j, ++distance) {
          // A missing record (an item removed since its cluster was counted) is no result.
          if (may_lack_records && candidates.item_ids[j].empty()) continue;
          if (passed != nullptr && passed[j] == 0) continue;  // refused by a filter
          top.Offer(*distance, &candidates.id(t, j), candidates.metadata_of(t, j));
        }
      }
      top.WriteRow(results, query, want_metadata, metric == DistanceMetric::Euclidean);
    }, team);
    first = last;
  }
  return results;
}

template QueryResults RankIVFPQMetric<DistanceMetric::Cosine>(const ombrix_encrypted_index::QueryResult&,
                                                              const CandidateCodes&, const QuantizedQueries&,
                                                              const Array2D<float>&, const std::vector<Quantizer>&,
                                                              uint32_t, std::vector<ResultFields>);
template QueryResults RankIVFPQMetric<DistanceMetric::Euclidean>(const ombrix_encrypted_index::QueryResult&,
                                                                 const CandidateCodes&, const QuantizedQueries&,
                                                                 const Array2D<float>&, const std::vector<Quantizer>&,
                                                                 uint32_t, std::vector<ResultFields>);
template QueryResults RankIVFPQMetric<DistanceMetric::SquaredEuclidean>(
    const ombrix_encrypted_index::QueryResult&, const CandidateCodes&, const QuantizedQueries&,
    const Array2D<float>&, const std::vector<Quantizer>&, uint32_t, std::vector<ResultFields>);

}  // namespace ombrix::internal::cpu::ranking
