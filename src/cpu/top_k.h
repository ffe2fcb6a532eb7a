// Per-query selection of the k nearest candidates for the rankers, and the checks that make a
// ranker's candidate walk safe. A `TopK` belongs to one query and one thread; it refers to the
// candidates' id and metadata strings, which must outlive it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/quantizer.h"
#include "cpu/query_results.h"
#include "encrypted_index/records.h"

namespace ombrix::internal::cpu::ranking {

class TopK {
 public:
  explicit TopK(uint32_t k) : k_(k) { heap_.reserve(k); }

  // Keeps the candidate while fewer than k are kept, or in place of the greatest kept entry when
  // that one is strictly farther; an equal distance never displaces a kept entry. A NaN or
  // infinite distance counts as farther than every finite one.
  void Offer(float distance, const std::string* id, const std::string* metadata) {
    // Most candidates of a scan are refused here: once k are kept, only a distance below the bar
    // can be before the greatest kept one.
    if (heap_.size() == k_ && !(distance < bar_)) return;
    Keep(distance, id, metadata);
  }

  // Whether Offer would weigh a candidate at this distance: false for most of a scan once k are
  // kept, which a ranker tests before it looks up the candidate's id, metadata and flags.
  bool Admits(float distance) const { return heap_.size() < k_ || distance < bar_; }

  // Writes the kept entries into row `query`, nearest first, and its count; with `take_root`
  // each written distance is the square root of the kept one. With metadata wanted, the row's
  // metadata list is first extended to the row width. Leaves the selection empty.
  void WriteRow(QueryResults& results, uint64_t query, bool want_metadata, bool take_root) {
    if (query >= results.num_queries) throw std::out_of_range("Query index is out of bounds");
    if (want_metadata && results.metadata[query].size() < results.top_k) {
      results.metadata[query].resize(results.top_k);
    }
    std::sort_heap(heap_.begin(), heap_.end(), Less);
    for (uint64_t r = 0; r < heap_.size(); ++r) {
      const Entry& entry = heap_[r];
      const uint64_t at = query * results.top_k + r;
      results.ids.data[at] = *entry.id;
      results.distances.data[at] = take_root ? std::sqrt(entry.distance) : entry.distance;
      if (want_metadata) results.metadata[query][r] = *entry.metadata;
    }
    results.counts[query] = static_cast<uint32_t>(heap_.size());
    heap_.clear();
  }

 private:
  struct Entry {
    float distance;
    const std::string* id;
    const std::string* metadata;
  };

  // Offer past its first test.
  void Keep(float distance, const std::string* id, const std::string* metadata) {
    if (heap_.size() < k_) {
      heap_.push_back({distance, id, metadata});
      std::push_heap(heap_.begin(), heap_.end(), Less);
    } else if (k_ > 0 && DistanceBefore(distance, heap_.front().distance)) {
      std::pop_heap(heap_.begin(), heap_.end(), Less);
      heap_.back() = {distance, id, metadata};
      std::push_heap(heap_.begin(), heap_.end(), Less);
    } else {
      return;
    }
    if (heap_.size() == k_) bar_ = std::isfinite(heap_.front().distance) ? heap_.front().distance : kAboveFinite;
  }

  // Finite distances in ascending order, then every NaN or infinite one, those all alike: a strict
  // weak order on any values, which the heap and the sort need.
  static bool DistanceBefore(float a, float b) {
    const bool a_finite = std::isfinite(a);
    const bool b_finite = std::isfinite(b);
    if (a_finite != b_finite) return a_finite;
    return a_finite && a < b;
  }

  // Lexicographic: distance, then id bytes, then metadata text.
  static bool Less(const Entry& a, const Entry& b) {
    if (DistanceBefore(a.distance, b.distance)) return true;
    if (DistanceBefore(b.distance, a.distance)) return false;
    const int by_id = a.id->compare(*b.id);
    if (by_id != 0) return by_id < 0;
    return *a.metadata < *b.metadata;
  }

  // The bar while the greatest kept distance is not finite: only finite distances (and minus
  // infinity, which DistanceBefore then refuses) are below it.
  static constexpr float kAboveFinite = std::numeric_limits<float>::infinity();

  uint32_t k_;
  std::vector<Entry> heap_;
  float bar_ = kAboveFinite;  // with k kept: the greatest kept distance, where finite
};

// The k-th smallest finite value offered, from a max-heap of the k smallest; a value at or above
// the heap's top is refused with one comparison. Belongs to one query and one thread.
class KthSmallest {
 public:
  // With k = 0 nothing is kept and the value is minus infinity.
  explicit KthSmallest(uint32_t k)
      : k_(k), threshold_(k == 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity()) {
    heap_.reserve(k);
  }

  // NaN and infinite values are ignored.
  void Offer(float value) {
    if (value < threshold_) Keep(value);
  }

  // Infinity until k finite values were offered.
  float Value() const { return threshold_; }

 private:
  void Keep(float value) {
    if (heap_.size() < k_) {
      heap_.push_back(value);
      std::push_heap(heap_.begin(), heap_.end());
      if (heap_.size() == k_) threshold_ = heap_.front();
      return;
    }
    std::pop_heap(heap_.begin(), heap_.end());
    heap_.back() = value;
    std::push_heap(heap_.begin(), heap_.end());
    threshold_ = heap_.front();
  }

  uint32_t k_;
  std::vector<float> heap_;
  // Values below this are kept: the heap's top once it holds k values, infinity before.
  float threshold_;
};

// The metadata text of candidate j; candidates without a text read as "".
inline const std::string* MetadataOf(const ombrix_encrypted_index::QueryResult& candidates, uint64_t j) {
  static const std::string kNone;
  return j < candidates.metadata.size() ? &candidates.metadata[j] : &kNone;
}

// Refuses probes that a candidate walk could not follow safely: a probe row count other than the
// number of queries, a probe naming no candidate range, or ranges that decrease or pass the end.
inline void CheckCandidateRanges(const ombrix_encrypted_index::QueryResult& candidates,
                                 const QuantizedQueries& quantized_queries) {
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  const Array2D<unsigned int>& probes = quantized_queries.probes;
  bool sound = probes.rows == quantized_queries.num_queries &&
               probes.data.size() == probes.rows * probes.cols;
  for (uint64_t c = 0; sound && c + 1 < offsets.size(); ++c) {
    sound = offsets[c] <= offsets[c + 1] && offsets[c + 1] <= candidates.count();
  }
  for (uint64_t p = 0; sound && p < probes.data.size(); ++p) {
    sound = uint64_t{probes.data[p]} + 1 < offsets.size();
  }
  if (!sound) throw std::invalid_argument("Probes do not match the retrieved candidates");
}

// Refuses a query matrix with fewer rows than there are quantized queries.
inline void CheckQueryRows(const Array2D<float>& queries, const QuantizedQueries& quantized_queries) {
  if (queries.rows < quantized_queries.num_queries) {
    throw std::invalid_argument("Query embeddings do not match the quantized queries");
  }
}

// Refuses codes that do not give every candidate a valid centroid in every codebook.
inline void CheckCodes(const Array2D<unsigned int>& codes, uint64_t n_candidates, const std::vector<Quantizer>& pq) {
  bool sound = codes.rows >= n_candidates && codes.cols >= pq.size();
  for (uint64_t j = 0; sound && j < n_candidates; ++j) {
    for (uint64_t m = 0; sound && m < pq.size(); ++m) sound = codes.row(j)[m] < pq[m].centroids.rows;
  }
  if (!sound) throw std::invalid_argument("PQ codes do not match the product quantizer");
}

}  // namespace ombrix::internal::cpu::ranking
