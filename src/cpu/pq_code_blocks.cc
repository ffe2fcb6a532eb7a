/*
 * Lays out product-quantization codes in blocks of kCodeBlockRows rows, where the codes of one
 * codebook for a block sit next to each other so that one load fetches a code for each row of the
 * block. PQCodeBlocksForm returns a payload form whose builder turns uniform payload rows into
 * such blocks, checking every code against its codebook's size and, for cosine, keeping the root
 * of each row's summed squared centroid norms. SumCodeBlocks then adds, for every row, the table
 * entries its codes select, using the widest kernel the CPU supports. RankingFormsOf keeps per
 * quantizer a transposed codebook and squared norms, whose serials make the key that ties blocks
 * to the codebooks they were built from.
 */
#include "cpu/pq_code_blocks.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

namespace ombrix::internal::cpu::ranking {
namespace {

constexpr __mmask16 kAllLanes = 0xFFFF;

// The sums of every block, 16 rows at a time: lane i takes row i's entries codebook by codebook.
__attribute__((target("avx512f"))) void SumBlocksWide(const float* table, uint64_t stride, const PQCodeBlocks& blocks,
                                                      float* sums) {
  // With 16-row blocks, 40 rows give full = 2 and n_blocks = 3; only the last, partial block needs
  // a masked store.
  const uint64_t full = blocks.rows / kCodeBlockRows;
  const uint64_t n_blocks = (blocks.rows + kCodeBlockRows - 1) / kCodeBlockRows;
  for (uint64_t b = 0; b < n_blocks; ++b) {
    const uint8_t* codes = blocks.block(b);
    __m512 sum = _mm512_setzero_ps();
    // The masked forms with every lane set: the plain ones start from a register GCC warns is
    // never set.
    for (uint64_t m = 0; m < blocks.parts; ++m) {
      // Each code byte is widened to a 32-bit index, and the gather reads table[m * stride + code]
      // for every lane at once.
      const __m512i index =
          _mm512_maskz_cvtepu8_epi32(kAllLanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
      sum = _mm512_add_ps(sum, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), kAllLanes, index, table + m * stride,
                                                        sizeof(float)));
      // The codes of the next codebook for this block follow kCodeBlockRows bytes later.
      codes += kCodeBlockRows;
    }
    if (b < full) {
      _mm512_storeu_ps(sums + b * kCodeBlockRows, sum);
    } else {
      // Only the rows that exist are written: 40 % 16 = 8 gives the mask 0xFF, so nothing is
      // stored past the end of `sums`.
      const __mmask16 kept = static_cast<__mmask16>((1u << (blocks.rows % kCodeBlockRows)) - 1);
      _mm512_mask_storeu_ps(sums + b * kCodeBlockRows, kept, sum);
    }
  }
}

// The same, eight rows of a block at a time.
__attribute__((target("avx2"))) void SumBlocksHalves(const float* table, uint64_t stride, const PQCodeBlocks& blocks,
                                                     float* sums) {
  const uint64_t n_blocks = (blocks.rows + kCodeBlockRows - 1) / kCodeBlockRows;
  for (uint64_t b = 0; b < n_blocks; ++b) {
    const uint8_t* codes = blocks.block(b);
    __m256 low = _mm256_setzero_ps();
    __m256 high = _mm256_setzero_ps();
    for (uint64_t m = 0; m < blocks.parts; ++m) {
      const float* part = table + m * stride;
      const __m128i both = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
      low = _mm256_add_ps(low, _mm256_i32gather_ps(part, _mm256_cvtepu8_epi32(both), sizeof(float)));
      // Shifting by 8 bytes moves the codes of rows 8 to 15 into the low bytes that the widening
      // reads.
      high = _mm256_add_ps(high, _mm256_i32gather_ps(part, _mm256_cvtepu8_epi32(_mm_srli_si128(both, 8)),
                                                     sizeof(float)));
      codes += kCodeBlockRows;
    }
    alignas(32) float block_sums[kCodeBlockRows];
    _mm256_store_ps(block_sums, low);
    _mm256_store_ps(block_sums + kCodeBlockRows / 2, high);
    const uint64_t first = b * kCodeBlockRows;
    // The block goes through a local array so that only the existing rows of a partial last block
    // reach `sums`.
    std::copy_n(block_sums, std::min(kCodeBlockRows, blocks.rows - first), sums + first);
  }
}

void SumBlocksScalar(const float* table, uint64_t stride, const PQCodeBlocks& blocks, float* sums) {
  for (uint64_t r = 0; r < blocks.rows; ++r) sums[r] = SumOfBlockRow(table, stride, blocks, r);
}

}  // namespace

float SumOfBlockRow(const float* table, uint64_t stride, const PQCodeBlocks& blocks, uint64_t r) {
  const uint8_t* codes = blocks.block(r / kCodeBlockRows) + r % kCodeBlockRows;
  float sum = 0.0f;
  // Row r's code for codebook m lies kCodeBlockRows bytes after its code for codebook m - 1.
  for (uint64_t m = 0; m < blocks.parts; ++m) sum += table[m * stride + codes[m * kCodeBlockRows]];
  return sum;
}

// Widest kernel first, which SumCodeBlocks picks; the scalar one is always added, so the list is
// never empty.
std::vector<SumCodeBlocksKernel> SumCodeBlocksKernels() {
  std::vector<SumCodeBlocksKernel> kernels;
  if (__builtin_cpu_supports("avx512f")) kernels.push_back(&SumBlocksWide);
  if (__builtin_cpu_supports("avx2")) kernels.push_back(&SumBlocksHalves);
  kernels.push_back(&SumBlocksScalar);
  return kernels;
}

namespace {

// The blocks of `rows` (see PQCodeBlocksForm), or nullptr.
std::shared_ptr<const PQCodeBlocks> MakeBlocks(const ombrix_encrypted_index::PayloadRows& rows, uint64_t key,
                                               const std::vector<uint64_t>& centroids,
                                               const std::vector<const std::vector<float>*>& norms) {
  const uint64_t parts = centroids.size();
  const uint64_t width = rows.width / sizeof(uint32_t);
  // Rejected: rows of differing widths, a width that is not whole 32-bit words, or fewer words
  // than codebooks; a row's first `parts` words are its codes.
  if (!rows.uniform() || rows.width % sizeof(uint32_t) != 0 || width < parts || parts == 0) return nullptr;
  auto blocks = std::make_shared<PQCodeBlocks>();
  blocks->made_for = key;
  blocks->rows = rows.count;
  blocks->parts = parts;
  // Rounded up to whole blocks and zero-filled, so the kernels can read a full last block; padding
  // rows hold code 0.
  blocks->codes.assign((rows.count + kCodeBlockRows - 1) / kCodeBlockRows * kCodeBlockRows * parts, 0);
  if (!norms.empty()) blocks->roots.resize(rows.count);
  for (uint64_t r = 0; r < rows.count; ++r) {
    // Payload storage is aligned for 4-byte values.
    const uint32_t* row = reinterpret_cast<const uint32_t*>(rows.row(r));
    uint8_t* out = blocks->codes.data() + (r / kCodeBlockRows) * parts * kCodeBlockRows + r % kCodeBlockRows;
    float norm = 0.0f;
    for (uint64_t m = 0; m < parts; ++m) {
      // One out-of-range code rejects the whole payload; with at most 256 centroids the byte cast
      // below keeps the value.
      if (row[m] >= centroids[m]) return nullptr;
      out[m * kCodeBlockRows] = static_cast<uint8_t>(row[m]);
      if (!norms.empty()) norm += (*norms[m])[row[m]];
    }
    // For cosine, the root of the summed squared norms of the centroids this row's codes name.
    if (!norms.empty()) blocks->roots[r] = std::sqrt(norm);
  }
  return blocks;
}

}  // namespace

const CodebookForms& RankingFormsOf(const Quantizer& q, uint64_t sub_dim) {
  // Shared by all quantizers, so every rebuilt CodebookForms gets a serial no other has.
  static std::atomic<uint64_t> made{0};
  const float* data = q.centroids.data.data();
  const uint64_t n = q.centroids.rows;
  const CodebookForms* kept = q.ranking_forms.get();
  // Kept forms are reused only while they were made from the same centroid storage with matching
  // sizes; otherwise they are rebuilt.
  if (kept != nullptr && kept->made_from == data && kept->squared_norms.size() == n &&
      kept->transposed.size() == n * sub_dim) {
    return *kept;
  }
  auto forms = std::make_shared<CodebookForms>();
  forms->made_from = data;
  forms->serial = ++made;
  forms->transposed.resize(n * sub_dim);
  forms->squared_norms.resize(n);
  for (uint64_t c = 0; c < n; ++c) {
    float norm = 0.0f;
    for (uint64_t d = 0; d < sub_dim; ++d) {
      const float value = q.centroids.row(c)[d];
      // Transposed so that dimension d of all n centroids is contiguous.
      forms->transposed[d * n + c] = value;
      norm += value * value;
    }
    forms->squared_norms[c] = norm;
  }
  q.ranking_forms = forms;
  return *forms;
}

uint64_t CodeBlocksKey(const std::vector<Quantizer>& pq, DistanceMetric metric) {
  const uint64_t sub_dim = pq.empty() ? 0 : pq.front().centroids.cols;
  uint64_t key = 0xcbf29ce484222325ull ^ static_cast<uint64_t>(metric);
  // The serials, folded in order with the metric, change whenever any codebook's forms are
  // rebuilt, so blocks built for older codebooks carry a different key.
  for (const Quantizer& q : pq) key = (key ^ RankingFormsOf(q, sub_dim).serial) * 0x100000001b3ull;
  return key;
}

std::optional<ombrix_encrypted_index::PayloadForm> PQCodeBlocksForm(const std::vector<Quantizer>& pq,
                                                                    DistanceMetric metric) {
  const uint64_t sub_dim = pq.empty() ? 0 : pq.front().centroids.cols;
  std::vector<uint64_t> centroids;
  std::vector<std::shared_ptr<const CodebookForms>> forms;
  for (const Quantizer& q : pq) {
    // A code names a centroid in a byte.
    if (q.centroids.rows > 256 || q.centroids.cols != sub_dim) return std::nullopt;
    RankingFormsOf(q, sub_dim);
    // The builder holds the forms, so the norms it reads outlive any later rebuild that replaces
    // the quantizer's.
    forms.push_back(q.ranking_forms);
    centroids.push_back(q.centroids.rows);
  }
  if (pq.empty()) return std::nullopt;
  const uint64_t key = CodeBlocksKey(pq, metric);
  const bool cosine = metric == DistanceMetric::Cosine;
  return ombrix_encrypted_index::PayloadForm{
      key, [key, centroids = std::move(centroids), forms = std::move(forms),
            cosine](const ombrix_encrypted_index::PayloadRows& rows) -> std::shared_ptr<const void> {
        std::vector<const std::vector<float>*> norms;
        if (cosine) {
          for (const auto& codebook : forms) norms.push_back(&codebook->squared_norms);
        }
        return MakeBlocks(rows, key, centroids, norms);
      }};
}

void SumCodeBlocks(const float* table, uint64_t stride, const PQCodeBlocks& blocks, float* sums) {
  // Chosen once, on the first call.
  static const SumCodeBlocksKernel widest = SumCodeBlocksKernels().front();
  widest(table, stride, blocks, sums);
}

}  // namespace ombrix::internal::cpu::ranking
