#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "cpu/lane_vector.h"
#include "cpu/parallel.h"
#include "cpu/pq_code_blocks.h"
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
constexpr uint64_t kRowsAtOnce = 8;
// Row sums kept one to a register: packing the table entries of several rows into one vector
// (which GCC does on its own) costs more instructions than the additions it saves.
#if defined(__GNUC__) && !defined(__clang__)
#define SCALAR_SUMS __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define SCALAR_SUMS
#endif
// The rows of a later pass are asked from memory this many rows ahead, a cache line at a time:
// the passes of one scan take their codes in order, but wider codes outrun what the processor
// fetches ahead of them on its own.
constexpr uint64_t kPrefetchRows = 4 * kRowsAtOnce;
constexpr uint64_t kCacheLine = 64;
// Where a filter keeps at most one probed row in this many, the rows it keeps are listed once and
// only they are scored, one at a time, and offered: every row 16 at a time, and every flag read
// again by each pass, would cost more.
constexpr uint64_t kFewKeptDivisor = 8;

// The rows that a filter keeps of each probed token, as row numbers within the token: those of
// token t at rows[starts[t] .. starts[t + 1]).
struct KeptRows {
  std::vector<uint64_t> starts;
  std::vector<uint32_t> rows;
  const uint32_t* begin(unsigned int t) const { return rows.data() + starts[t]; }
  const uint32_t* end(unsigned int t) const { return rows.data() + starts[t + 1]; }
};

// The kept rows of the probed tokens (`probed`, ascending) when few of their rows are kept (flags
// `passed` per candidate, `standing` of the `count` candidates set), nothing otherwise. The count
// alone answers where the standing candidates are too many for the unprobed rows to hold all
// but a few: so a query whose flags only pass over a few entries reads none of them here.
std::optional<KeptRows> FewKeptRows(const std::vector<uint64_t>& offsets, const std::vector<unsigned int>& probed,
                                    uint64_t probed_rows, const uint8_t* passed, uint64_t standing, uint64_t count) {
  if (passed == nullptr) return std::nullopt;
  const uint64_t unprobed_rows = count > probed_rows ? count - probed_rows : 0;
  if (standing > unprobed_rows && (standing - unprobed_rows) * kFewKeptDivisor > probed_rows) return std::nullopt;
  KeptRows kept;
  kept.starts.assign(offsets.size(), 0);
  size_t next = 0;
  for (unsigned int t = 0; t + 1 < offsets.size(); ++t) {
    kept.starts[t] = kept.rows.size();
    if (next == probed.size() || probed[next] != t) continue;
    ++next;
    const uint8_t* flags = passed + offsets[t];
    const uint64_t n = offsets[t + 1] - offsets[t];
    uint64_t r = 0;
    // Thirty-two flags at a time where none is set: the kept rows are few.
    for (uint64_t words[4]; r + sizeof words <= n; r += sizeof words) {
      std::memcpy(words, flags + r, sizeof words);
      if ((words[0] | words[1] | words[2] | words[3]) == 0) continue;
      for (uint64_t i = r; i < r + sizeof words; ++i) {
        if (flags[i] != 0) kept.rows.push_back(static_cast<uint32_t>(i));
      }
    }
    for (; r < n; ++r) {
      if (flags[r] != 0) kept.rows.push_back(static_cast<uint32_t>(r));
    }
    if (kept.rows.size() * kFewKeptDivisor > probed_rows) return std::nullopt;
  }
  kept.starts.back() = kept.rows.size();
  return kept;
}

// A table entry of codebook m and centroid c under the cosine metric when the pass over the codes
// also sums the reconstruction's squared norm: {product with the query, centroid's squared norm},
// read with one load and added lane by lane (each lane rounds as its own scalar sum would).
using Pair = float __attribute__((vector_size(2 * sizeof(float))));

// One codebook's part of a query's table, sixteen centroids at a time: out[c] = the sum over
// d < sub_dim of the query's part[d] times (kProducts) or minus, squared, (kSquaredDifferences)
// element d of centroid c, in index order; `transposed` holds element d of centroid c at d * n + c.
// Each lane rounds as the scalar expression would (this layer is built without contraction).
template <bool products>
inline __attribute__((always_inline)) void FillCodebookPart(const float* transposed, uint64_t n, uint64_t sub_dim,
                                                            const float* part, float* out) {
  uint64_t c = 0;
  for (; c + kLanes <= n; c += kLanes) {
    LaneVector sum = {};
    for (uint64_t d = 0; d < sub_dim; ++d) {
      LaneVector centres;
      Load(centres, transposed + d * n + c);
      const float q = part[d];
      if constexpr (products) {
        sum += q * centres;
      } else {
        centres = q - centres;
        sum += centres * centres;
      }
    }
    Store(out + c, sum);
  }
  for (; c < n; ++c) {
    float sum = 0.0f;
    for (uint64_t d = 0; d < sub_dim; ++d) {
      const float centre = transposed[d * n + c];
      sum += products ? part[d] * centre : (part[d] - centre) * (part[d] - centre);
    }
    out[c] = sum;
  }
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void FillProductsPart(
    const float* transposed, uint64_t n, uint64_t sub_dim, const float* part, float* out) {
  FillCodebookPart<true>(transposed, n, sub_dim, part, out);
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void FillSquaresPart(
    const float* transposed, uint64_t n, uint64_t sub_dim, const float* part, float* out) {
  FillCodebookPart<false>(transposed, n, sub_dim, part, out);
}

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
    for (const Quantizer& q : pq) forms_.push_back(&RankingFormsOf(q, sub_dim));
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
      float* out = table + m * stride_;
      (products ? FillProductsPart : FillSquaresPart)(forms_[m]->transposed.data(), n, sub_dim_, query + m * sub_dim_,
                                                      out);
      std::fill(out + n, out + stride_, std::numeric_limits<float>::quiet_NaN());
    }
  }

  // Entry c of codebook m of a query's table (FillTable), computed on its own: the same bits.
  template <bool products>
  float Entry(const float* query, uint64_t m, unsigned int c) const {
    const float* part = query + m * sub_dim_;
    const float* centre = pq_[m].centroids.row(c);
    float sum = 0.0f;
    for (uint64_t d = 0; d < sub_dim_; ++d) {
      sum += products ? part[d] * centre[d] : (part[d] - centre[d]) * (part[d] - centre[d]);
    }
    return sum;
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
  const std::vector<Quantizer>& pq_;
  uint64_t sub_dim_;
  uint64_t stride_;
  bool masked_codes_suffice_;
  std::vector<const CodebookForms*> forms_;
};

// sums[r] = the sum over m < parts of table[m * stride + (codes of row r)[m] & mask], in index
// order, for the n rows at `rows` (`width` codes apart, each a 4-byte code or a masked byte);
// Entry is float, or Pair for two sums in one pass. Each code is read once, as a scalar, and
// names its entry directly. Returns the bitwise or of every code read, from which the caller
// tells a code beyond the mask.
template <typename Entry, typename Code>
SCALAR_SUMS unsigned int SumCodeParts(const Entry* table, uint64_t stride, unsigned int mask, uint64_t parts,
                                      const Code* rows, uint64_t width, uint64_t n, Entry* sums) {
  unsigned int seen = 0;
  uint64_t r = 0;
  for (; r + kRowsAtOnce <= n; r += kRowsAtOnce) {
    const Code* row = rows + r * width;
    if (r + kPrefetchRows + kRowsAtOnce <= n) {
      const char* ahead = reinterpret_cast<const char*>(row + kPrefetchRows * width);
      for (uint64_t byte = 0; byte < kRowsAtOnce * width * sizeof(Code); byte += kCacheLine) {
        __builtin_prefetch(ahead + byte);
      }
    }
    Entry row_sums[kRowsAtOnce] = {};
    for (uint64_t m = 0; m < parts; ++m) {
      const Entry* part = table + m * stride;
#pragma GCC unroll 8
      for (uint64_t i = 0; i < kRowsAtOnce; ++i) {
        const unsigned int code = row[i * width + m];
        seen |= code;
        row_sums[i] += part[code & mask];
      }
    }
    std::copy_n(row_sums, kRowsAtOnce, sums + r);
  }
  for (; r < n; ++r) {
    const Code* row = rows + r * width;
    Entry sum = {};
    for (uint64_t m = 0; m < parts; ++m) {
      seen |= row[m];
      sum += table[m * stride + (row[m] & mask)];
    }
    sums[r] = sum;
  }
  return seen;
}

// bytes[r * parts + m] = (codes of row r)[m] & mask for the n rows at `rows` (`width` codes
// apart), mask below 256. Returns the bitwise or of every code read, as SumCodeParts does.
unsigned int MaskToBytes(const unsigned int* rows, uint64_t width, uint64_t parts, uint64_t n, unsigned int mask,
                         uint8_t* bytes) {
  unsigned int seen = 0;
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t m = 0; m < parts; ++m) {
      const unsigned int code = rows[r * width + m];
      seen |= code;
      bytes[r * parts + m] = static_cast<uint8_t>(code & mask);
    }
  }
  return seen;
}

// The cosine distance of a query and a reconstructed vector from their product, the root of the
// query's squared norm and the reconstruction's squared norm, as utils::ComputeDistance<Cosine>
// finishes a pair.
inline float CosineFromSums(float dot, float query_root, float code_norm) {
  const float denominator = query_root * std::sqrt(code_norm);
  return denominator == 0.0f ? 1.0f : 1.0f - dot / denominator;
}

// out[r] = the cosine distance from the product out[r], the root of the query's squared norm and
// roots[r], the root of the reconstruction's: as CosineFromSums with the reconstruction's root
// taken, lane by lane, for the n rows.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void FinishCosine(
    float* out, uint64_t n, float query_root, const float* roots) {
  uint64_t r = 0;
  for (; r + kLanes <= n; r += kLanes) {
    LaneVector dot, root;
    Load(dot, out + r);
    Load(root, roots + r);
    const LaneVector denominator = query_root * root;
    const LaneIndex cosine = reinterpret_cast<LaneIndex>(1.0f - dot / denominator);
    const LaneIndex one = reinterpret_cast<LaneIndex>(LaneVector{} + 1.0f);
    const LaneIndex zero = denominator == 0.0f;  // all bits set where the denominator is 0
    Store(out + r, reinterpret_cast<LaneVector>((cosine & ~zero) | (one & zero)));
  }
  for (; r < n; ++r) {
    const float denominator = query_root * roots[r];
    out[r] = denominator == 0.0f ? 1.0f : 1.0f - out[r] / denominator;
  }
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

// Per query token, the blocks the cluster cache keeps of its codes (PQCodeBlocks) for these
// codebooks and metric, where every probed token with rows has them; else nothing, and the
// ranking reads the code rows.
std::vector<const PQCodeBlocks*> KeptBlocks(const ombrix_encrypted_index::QueryResult& candidates,
                                            const QuantizedQueries& quantized_queries,
                                            const std::vector<Quantizer>& pq, DistanceMetric metric) {
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  const std::vector<const void*>& forms = candidates.payload_forms;
  if (offsets.empty() || forms.size() + 1 != offsets.size()) return {};
  const uint64_t key = CodeBlocksKey(pq, metric);
  std::vector<const PQCodeBlocks*> blocks(forms.size(), nullptr);
  for (const unsigned int t : quantized_queries.probes.data) {
    const uint64_t rows = offsets[t + 1] - offsets[t];
    if (rows == 0 || blocks[t] != nullptr) continue;
    const auto* kept = static_cast<const PQCodeBlocks*>(forms[t]);
    if (kept == nullptr || kept->made_for != key || kept->rows != rows || kept->parts != pq.size()) return {};
    blocks[t] = kept;
  }
  return blocks;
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
  const std::vector<const PQCodeBlocks*> blocks = KeptBlocks(candidates, quantized_queries, pq_quantizers, metric);
  if (blocks.empty()) {
    CheckCodeRows(codes, candidates, quantized_queries, pq_quantizers, codebooks.masked_codes_suffice());
  }

  constexpr bool cosine = metric == DistanceMetric::Cosine;
  const Array2D<unsigned int>& probes = quantized_queries.probes;
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  const uint64_t n_tokens = offsets.size() - 1;
  const uint64_t stride = codebooks.stride();
  const unsigned int mask = codebooks.mask();
  const uint64_t table_size = n_parts * stride;
  const auto cluster_size = [&](unsigned int t) { return offsets[t + 1] - offsets[t]; };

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
  const uint64_t prepare_team = 1 + probed_rows * n_parts / kMinLookupsPerThread;
  // Where the queries of the call probe the same clusters several times over, each probed
  // cluster's codes are read from their rows once, masked to one byte each (codebooks of at most
  // 256 centroids), and every probe of the cluster scans those: a quarter of the bytes per pass.
  const bool shared_clusters = probes.data.size() >= 2 * probed_tokens.size();
  std::vector<uint8_t> byte_codes;
  unsigned int seen_in_bytes = 0;
  if (shared_clusters && blocks.empty() && stride <= 256) {
    byte_codes.resize(candidates.count() * n_parts);
    std::vector<unsigned int> seen_by_token(probed_tokens.size(), 0);
    ParallelFor(probed_tokens.size(), [&](uint64_t i) {
      const unsigned int t = probed_tokens[i];
      seen_by_token[i] = MaskToBytes(codes.row(t, offsets[t]), codes.cols(), n_parts, cluster_size(t), mask,
                                     byte_codes.data() + offsets[t] * n_parts);
    }, prepare_team);
    for (const unsigned int seen : seen_by_token) seen_in_bytes |= seen;
    if ((seen_in_bytes & ~mask) != 0) throw std::invalid_argument("PQ codes do not match the product quantizer");
  }
  // Token t's rows of codes, for `scan` to read as (rows, width) with codes of either width.
  const auto with_rows = [&](unsigned int t, auto&& scan) {
    return byte_codes.empty() ? scan(codes.row(t, offsets[t]), codes.cols())
                              : scan(byte_codes.data() + offsets[t] * n_parts, n_parts);
  };

  // Cosine: the root of every query's squared norm, and the root of the squared norm of every
  // probed candidate's reconstruction: kept with the blocks, else once for all queries where the
  // clusters are probed by several queries of the call, else (one query per call, mostly) summed
  // in the pass that sums the candidate's products, from a table that holds each product beside
  // its centroid's norm.
  std::vector<float> norm_table;
  std::vector<float> code_roots;
  std::vector<float> query_roots;
  const bool norms_in_pass = cosine && !shared_clusters && blocks.empty();
  const auto roots_of = [&](unsigned int t) {
    return blocks.empty() ? code_roots.data() + offsets[t] : blocks[t]->roots.data();
  };
  if constexpr (cosine) {
    if (blocks.empty()) norm_table = codebooks.NormTable();
    if (!norms_in_pass && blocks.empty()) {
      code_roots.resize(candidates.count());
      ParallelFor(probed_tokens.size(), [&](uint64_t i) {
        const unsigned int t = probed_tokens[i];
        float* roots = code_roots.data() + offsets[t];
        with_rows(t, [&](const auto* rows, uint64_t width) {
          return SumCodeParts(norm_table.data(), stride, mask, n_parts, rows, width, cluster_size(t), roots);
        });
        for (uint64_t r = 0; r < cluster_size(t); ++r) roots[r] = std::sqrt(roots[r]);
      }, prepare_team);
    }
    query_roots.resize(quantized_queries.num_queries);
    SquaredRowNorms(queries.data.data(), quantized_queries.num_queries, queries.cols, query_roots.data());
    for (float& root : query_roots) root = std::sqrt(root);
  }

  // Entries read in place from the cluster cache all have records (it holds no placeholders);
  // only copied ids can be missing ones.
  const bool may_lack_records = candidates.entry_runs.empty();
  const uint8_t* const passed = candidates.filter_passed.empty() ? nullptr : candidates.filter_passed.data();
  const std::optional<KeptRows> few_kept =
      FewKeptRows(offsets, probed_tokens, probed_rows, passed, passed == nullptr ? 0 : candidates.standing_count(),
                  candidates.count());
  // Code m of row r of token t, from its blocks or its row.
  const auto code_of = [&](unsigned int t, uint32_t r, uint64_t m) -> unsigned int {
    if (blocks.empty()) return codes.row(t, offsets[t])[r * codes.cols() + m];
    return blocks[t]->block(r / kCodeBlockRows)[m * kCodeBlockRows + r % kCodeBlockRows];
  };
  // The distances a query's walk holds for token t: one per row, or per kept row where few are kept.
  const auto walk_size = [&](unsigned int t) -> uint64_t {
    return few_kept ? few_kept->end(t) - few_kept->begin(t) : cluster_size(t);
  };
  // The kept rows of token t scored for a query into out[0 ..], one row at a time, with the entries of
  // its table, or (`table` null) with each entry computed on its own: a table costs more than the
  // entries of a few rows. The sums run in the order of the scans over every row. Returns the
  // bitwise or of the codes read.
  const auto sum_kept_rows = [&](const float* table, unsigned int t, uint64_t query, float* out) {
    unsigned int seen = 0;
    for (const uint32_t* kept = few_kept->begin(t); kept != few_kept->end(t); ++kept, ++out) {
      const uint32_t r = *kept;
      float sum = 0.0f, norm = 0.0f;
      for (uint64_t m = 0; m < n_parts; ++m) {
        const unsigned int code = code_of(t, r, m);
        seen |= code;
        const unsigned int c = code & mask;
        sum += table != nullptr ? table[m * stride + c] : codebooks.Entry<cosine>(queries.row(query), m, c);
        if (norms_in_pass) norm += norm_table[m * stride + c];
      }
      *out = norms_in_pass ? CosineFromSums(sum, query_roots[query], norm) : sum;
      if (cosine && !norms_in_pass) FinishCosine(out, 1, query_roots[query], roots_of(t) + r);
    }
    return seen;
  };
  // Whether a query's kept rows are few enough to be scored without a table.
  const auto without_table = [&](uint64_t query) {
    if (!few_kept) return false;
    uint64_t rows = 0;
    for (uint64_t p = 0; p < probes.cols; ++p) {
      const unsigned int t = probes.row(query)[p];
      rows += few_kept->end(t) - few_kept->begin(t);
    }
    return rows * kLanes <= stride;
  };
  QueryResults results(quantized_queries.num_queries, k);
  std::vector<float> tables;
  std::vector<Pair> pair_tables;  // cosine with the norms summed in the pass: each entry beside its norm
  std::vector<uint8_t> tableless;  // per query of the chunk: its kept rows are scored without a table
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
      for (uint64_t p = 0; p < probes.cols; ++p) next += walk_size(probes.row(last)[p]);
      if (last > first && length + next + (last + 1 - first) * table_size > kChunkDistances) break;
      walk_starts.push_back(length);
      length += next;
      ++last;
    }
    const uint64_t n_queries = last - first;
    const uint64_t team = 1 + length * n_parts / kMinLookupsPerThread;
    walks.resize(length);
    tableless.resize(n_queries);
    // Tables only for a chunk that builds one: a query keeping very few rows sets none up.
    bool any_table = false;
    for (uint64_t i = 0; i < n_queries; ++i) {
      tableless[i] = without_table(first + i);
      any_table = any_table || !tableless[i];
    }
    if (any_table) tables.resize(n_queries * table_size);
    if (any_table && norms_in_pass) pair_tables.resize(n_queries * table_size);
    ParallelFor(n_queries, [&](uint64_t i) {
      if (tableless[i]) return;
      float* table = tables.data() + i * table_size;
      codebooks.FillTable<cosine>(queries.row(first + i), table);
      if (!norms_in_pass) return;
      Pair* pairs = pair_tables.data() + i * table_size;
      for (uint64_t e = 0; e < table_size; ++e) pairs[e] = Pair{table[e], norm_table[e]};
    }, team);
    // One task per probe slot of the chunk: its cluster's rows scored against its query's table.
    seen_codes.assign(n_queries * probes.cols, 0);
    ParallelFor(n_queries * probes.cols, [&](uint64_t slot) {
      const uint64_t i = slot / probes.cols;
      const uint64_t query = first + i;
      uint64_t start = walk_starts[i];
      for (uint64_t p = 0; p < slot % probes.cols; ++p) start += walk_size(probes.row(query)[p]);
      const unsigned int t = probes.row(query)[slot % probes.cols];
      const uint64_t n = cluster_size(t);
      if (n == 0) return;
      float* out = walks.data() + start;
      if (few_kept) {
        seen_codes[slot] = sum_kept_rows(tableless[i] ? nullptr : tables.data() + i * table_size, t, query, out);
        return;
      }
      if (norms_in_pass) {
        const unsigned int* rows = codes.row(t, offsets[t]);
        thread_local std::vector<Pair> pass_sums;
        pass_sums.resize(n);
        seen_codes[slot] = SumCodeParts(pair_tables.data() + i * table_size, stride, mask, n_parts, rows, codes.cols(),
                                        n, pass_sums.data());
        for (uint64_t r = 0; r < n; ++r) out[r] = CosineFromSums(pass_sums[r][0], query_roots[query], pass_sums[r][1]);
        return;
      }
      if (blocks.empty()) {
        seen_codes[slot] = with_rows(t, [&](const auto* rows, uint64_t width) {
          return SumCodeParts(tables.data() + i * table_size, stride, mask, n_parts, rows, width, n, out);
        });
      } else {
        SumCodeBlocks(tables.data() + i * table_size, stride, *blocks[t], out);
      }
      if constexpr (cosine) FinishCosine(out, n, query_roots[query], roots_of(t));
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
        if (few_kept) {
          for (const uint32_t* r = few_kept->begin(t); r != few_kept->end(t); ++r, ++distance) {
            if (!top.Admits(*distance)) continue;
            const uint64_t j = offsets[t] + *r;
            if (may_lack_records && candidates.item_ids[j].empty()) continue;
            top.Offer(*distance, &candidates.id(t, j), candidates.metadata_of(t, j));
          }
          continue;
        }
        for (uint64_t j = offsets[t]; j < offsets[t + 1]; ++j, ++distance) {
          if (!top.Admits(*distance)) continue;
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
