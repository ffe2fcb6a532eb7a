#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "cpu/distance.h"
#include "cpu/parallel.h"
#include "cpu/probed_scan.h"
#include "cpu/product_scan.h"
#include "cpu/ranking.h"
#include "cpu/top_k.h"

namespace ombrix::internal::cpu::ranking {
namespace {

// A filter that lets at most one candidate in this many stand: only the standing ones are scored.
constexpr uint64_t kFewStandingOneIn = 8;
// Queries per exhaustive call from which the scan runs through matrix products.
constexpr uint64_t kMinProductQueries = 16;

// A candidate of one query's walk that might be kept, with its distance or estimate.
struct Contender {
  uint64_t row;
  unsigned int token;  // the query token owning the row
  const float* vector;
  float value;  // its distance, or an estimate of it
  bool exact;
  bool kept = false;  // still a contender against the final bound
};

// Whether an estimate is refused by a bound on estimates: finite and above it (NaN is never
// refused, infinity neither).
inline bool Refused(float estimate, float bound) {
  return estimate > bound && estimate < std::numeric_limits<float>::infinity();
}

// The number of leading values of values[0 .. n) that `bound` refuses: once the first k
// candidates are seen most estimates are, and this loop passes over them.
uint64_t LeadingRefused(const float* values, uint64_t n, float bound) {
  uint64_t i = 0;
  while (i < n && Refused(values[i], bound)) ++i;
  return i;
}

// Appends to `standing` the positions in [first, end) whose flag in `passed` is set, passing over
// thirty-two unset flags at a time: a rare filter leaves long runs of them.
void AppendStanding(const uint8_t* passed, uint64_t first, uint64_t end, std::vector<uint64_t>& standing) {
  uint64_t j = first;
  for (uint64_t words[4]; j + sizeof words <= end; j += sizeof words) {
    std::memcpy(words, passed + j, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) == 0) continue;
    for (uint64_t i = j; i < j + sizeof words; ++i) {
      if (passed[i] != 0) standing.push_back(i);
    }
  }
  for (; j < end; ++j) {
    if (passed[j] != 0) standing.push_back(j);
  }
}

// Ranks, for each query, the candidates of its probed clusters that a filter let stand (flag 1 in
// `passed`, which only candidates with records carry), in walk order, with their pairwise values.
template <DistanceMetric selection>
void RankStanding(const ombrix_encrypted_index::QueryResult& candidates, const CandidateVectors& vectors,
                  const QuantizedQueries& quantized_queries, const Array2D<float>& queries, uint32_t k,
                  const uint8_t* passed, bool want_metadata, bool take_root, QueryResults& results) {
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  const Array2D<unsigned int>& probes = quantized_queries.probes;
  std::vector<std::vector<uint64_t>> standing(offsets.size() - 1);
  for (uint64_t t = 0; t < standing.size(); ++t) AppendStanding(passed, offsets[t], offsets[t + 1], standing[t]);
  uint64_t terms = 0;
  for (const unsigned int cluster : probes.data) terms += standing[cluster].size() * queries.cols;
  ParallelFor(
      quantized_queries.num_queries,
      [&](uint64_t query) {
        thread_local std::vector<const float*> rows;
        thread_local std::vector<float> values;
        rows.clear();
        for (uint64_t p = 0; p < probes.cols; ++p) {
          const unsigned int cluster = probes.row(query)[p];
          for (const uint64_t j : standing[cluster]) rows.push_back(vectors.row(cluster, j));
        }
        values.resize(rows.size());
        utils::ComputeDistances<selection>({queries.row(query), queries.cols}, rows.data(), rows.size(),
                                           values.data());
        TopK top(k);
        const float* value = values.data();
        for (uint64_t p = 0; p < probes.cols; ++p) {
          const unsigned int cluster = probes.row(query)[p];
          for (const uint64_t j : standing[cluster]) {
            top.Offer(*value++, &candidates.id(cluster, j), candidates.metadata_of(cluster, j));
          }
        }
        top.WriteRow(results, query, want_metadata, take_root);
      },
      1 + terms / kMinDistanceTermsPerThread);
}

// Ranks the many queries of an exhaustive search (every query probes the one token) through
// matrix products (cpu/product_scan.h), passing over missing records and refused candidates.
template <DistanceMetric selection>
void RankByProducts(const ombrix_encrypted_index::QueryResult& candidates, const CandidateVectors& vectors,
                    const QuantizedQueries& quantized_queries, const Array2D<float>& queries, uint32_t k,
                    const uint8_t* passed, bool want_metadata, bool take_root, QueryResults& results) {
  const uint64_t first = candidates.token_indices[0];
  const uint64_t end = candidates.token_indices[1];
  const bool may_lack_records = candidates.entry_runs.empty();
  std::vector<TopK> tops(quantized_queries.num_queries, TopK(k));
  ScanByProducts<selection>(
      vectors.row(0, first), vectors.squared_norms(0), end - first, queries, quantized_queries.num_queries, k,
      [&](uint64_t row) {
        const uint64_t j = first + row;
        if (passed != nullptr && passed[j] == 0) return false;
        return !(may_lack_records && candidates.item_ids[j].empty());
      },
      [&](uint64_t query, uint64_t row, float value) {
        tops[query].Offer(value, &candidates.id(0, first + row), candidates.metadata_of(0, first + row));
      },
      [&](uint64_t query) { tops[query].WriteRow(results, query, want_metadata, take_root); });
}

}  // namespace

QueryResults RankIVFFlat(const ombrix_encrypted_index::QueryResult& candidates, const Array2D<float>& vectors,
                         const QuantizedQueries& quantized_queries, const Array2D<float>& queries,
                         uint32_t top_k, DistanceMetric metric, std::vector<ResultFields> include) {
  return RankIVFFlatInPlace(candidates, CandidateVectors::OfMatrix(vectors, candidates.token_indices),
                            quantized_queries, queries, top_k, metric, std::move(include));
}

QueryResults RankIVFFlatInPlace(const ombrix_encrypted_index::QueryResult& candidates,
                                const CandidateVectors& vectors, const QuantizedQueries& quantized_queries,
                                const Array2D<float>& queries, uint32_t top_k, DistanceMetric metric,
                                std::vector<ResultFields> include) {
  const uint64_t standing = candidates.standing_count();
  if (standing == 0 || quantized_queries.num_queries == 0 || queries.rows == 0 || top_k == 0) {
    return QueryResults(quantized_queries.num_queries, 0);
  }
  const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(top_k, standing));
  switch (metric) {
    case DistanceMetric::Cosine:
      return RankIVFFlatMetric<DistanceMetric::Cosine>(candidates, vectors, quantized_queries, queries, k,
                                                        std::move(include));
    case DistanceMetric::Euclidean:
      return RankIVFFlatMetric<DistanceMetric::Euclidean>(candidates, vectors, quantized_queries, queries, k,
                                                           std::move(include));
    case DistanceMetric::SquaredEuclidean:
      return RankIVFFlatMetric<DistanceMetric::SquaredEuclidean>(candidates, vectors, quantized_queries,
                                                                  queries, k, std::move(include));
  }
  throw std::runtime_error("Unsupported distance metric.");
}

template <DistanceMetric metric>
QueryResults RankIVFFlatMetric(const ombrix_encrypted_index::QueryResult& candidates,
                               const CandidateVectors& vectors, const QuantizedQueries& quantized_queries,
                               const Array2D<float>& queries, uint32_t k, std::vector<ResultFields> include) {
  const bool want_metadata = std::find(include.begin(), include.end(), ResultFields::METADATA) != include.end();
  if (vectors.rows() != candidates.count()) {
    throw std::invalid_argument("Matching IDs and embeddings have different sizes");
  }
  if (vectors.rows() == 0) return QueryResults(quantized_queries.num_queries, k);
  if (queries.cols != vectors.cols()) {
    throw std::invalid_argument("Query embedding dimension does not match item embedding");
  }
  CheckCandidateRanges(candidates, quantized_queries);
  CheckQueryRows(queries, quantized_queries);

  QueryResults results(quantized_queries.num_queries, k);
  // Euclidean ranking selects on squared distances and takes the root of the kept ones.
  constexpr DistanceMetric selection =
      metric == DistanceMetric::Cosine ? DistanceMetric::Cosine : DistanceMetric::SquaredEuclidean;
  const Array2D<unsigned int>& probes = quantized_queries.probes;
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  const uint64_t dim = queries.cols;
  const EstimateBound<selection> bound(dim);
  // Entries read in place from the cluster cache all have records (it holds no placeholders);
  // only copied ids can be missing ones.
  const bool may_lack_records = candidates.entry_runs.empty();
  const uint8_t* const passed = candidates.filter_passed.empty() ? nullptr : candidates.filter_passed.data();
  constexpr bool take_root = metric == DistanceMetric::Euclidean;
  if (passed != nullptr && candidates.standing_count() * kFewStandingOneIn <= candidates.count()) {
    RankStanding<selection>(candidates, vectors, quantized_queries, queries, k, passed, want_metadata, take_root,
                            results);
    return results;
  }
  if (offsets.size() == 2 && probes.cols == 1 && quantized_queries.num_queries >= kMinProductQueries &&
      ProductsBound(dim)) {
    RankByProducts<selection>(candidates, vectors, quantized_queries, queries, k, passed, want_metadata, take_root,
                              results);
    return results;
  }
  ScanProbedCandidates<selection>(
      vectors, queries, quantized_queries, offsets, passed, [&](uint64_t query, const Walk& walk) {
        // In walk order, a candidate is set aside only while it might still be kept: not beyond
        // the k-th smallest of the values that the candidates seen so far are certainly not
        // above (a candidate beyond that has k nearer ones).
        thread_local std::vector<Contender> contenders;
        contenders.clear();
        KthSmallest kth(k);
        float refuse_above = std::numeric_limits<float>::infinity();  // estimates beyond: never kept
        const float* distance = walk.distances;
        for (uint64_t p = 0; p < probes.cols; ++p) {
          const unsigned int cluster = probes.row(query)[p];
          const bool exact = walk.exact[p] != 0;
          const uint64_t first = offsets[cluster];
          const uint64_t end = offsets[cluster + 1];
          const float* run = distance;
          distance += end - first;
          for (uint64_t j = first; j < end; ++j) {
            if (!exact) {
              j += LeadingRefused(run + (j - first), end - j, refuse_above);
              if (j == end) break;
            }
            // A missing record (an item removed since its cluster was counted) is no result.
            if (may_lack_records && candidates.item_ids[j].empty()) continue;
            if (passed != nullptr && passed[j] == 0) continue;  // refused by a filter
            const float value = run[j - first];
            if (exact) {
              if (value > kth.Value()) continue;
              kth.Offer(value);
            } else {
              const float at_most = bound.PairwiseAtMost(value);
              if (at_most < kth.Value()) {
                kth.Offer(at_most);
                refuse_above = bound.EstimatesRefusedAbove(kth.Value());
              }
            }
            contenders.push_back({j, cluster, vectors.row(cluster, j), value, exact, false});
          }
        }
        // Then the contenders against the final bound: the estimated ones that pass get their
        // index-order sums, and all are offered in walk order.
        const float keep_at_most = kth.Value();
        refuse_above = bound.EstimatesRefusedAbove(keep_at_most);
        thread_local std::vector<const float*> rows_to_sum;
        thread_local std::vector<float> sums;
        rows_to_sum.clear();
        for (Contender& contender : contenders) {
          if (contender.exact) {
            contender.kept = !(contender.value > keep_at_most);
          } else {
            contender.kept = !Refused(contender.value, refuse_above);
            if (contender.kept) rows_to_sum.push_back(contender.vector);
          }
        }
        sums.resize(rows_to_sum.size());
        utils::ComputeDistances<selection>({queries.row(query), dim}, rows_to_sum.data(), rows_to_sum.size(),
                                           sums.data());
        TopK top(k);
        const float* sum = sums.data();
        for (const Contender& contender : contenders) {
          if (!contender.kept) continue;
          const float value = contender.exact ? contender.value : *sum++;
          top.Offer(value, &candidates.id(contender.token, contender.row),
                    candidates.metadata_of(contender.token, contender.row));
        }
        top.WriteRow(results, query, want_metadata, take_root);
      });
  return results;
}

template QueryResults RankIVFFlatMetric<DistanceMetric::Cosine>(const ombrix_encrypted_index::QueryResult&,
                                                                const CandidateVectors&, const QuantizedQueries&,
                                                                const Array2D<float>&, uint32_t,
                                                                std::vector<ResultFields>);
template QueryResults RankIVFFlatMetric<DistanceMetric::Euclidean>(const ombrix_encrypted_index::QueryResult&,
                                                                   const CandidateVectors&, const QuantizedQueries&,
                                                                   const Array2D<float>&, uint32_t,
                                                                   std::vector<ResultFields>);
template QueryResults RankIVFFlatMetric<DistanceMetric::SquaredEuclidean>(
    const ombrix_encrypted_index::QueryResult&, const CandidateVectors&, const QuantizedQueries&,
    const Array2D<float>&, uint32_t, std::vector<ResultFields>);

}  // namespace ombrix::internal::cpu::ranking
