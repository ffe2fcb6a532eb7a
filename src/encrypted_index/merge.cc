#include "encrypted_index/merge.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/logger.h"
#include "crypto/log_and_throw.h"

namespace ombrix_encrypted_index {
namespace {

using internal::encrypted_index::GetLogger;
using internal::encrypted_index::LogAndThrow;

// Item ids are item data: failure texts name the entry's position instead.
constexpr const char* kWithheldId = "[withheld]";

std::string N(uint64_t value) { return std::to_string(value); }

// One walk over the query tokens; the counters are the ones the failure texts name.
class Merger {
 public:
  Merger(const std::vector<std::vector<Items>>& cache_hit, const std::vector<uint32_t>& cache_misses,
         const QueryResult& fetched, uint64_t num_results, uint64_t payload_size,
         QueryResult& merged, LRUCache& cache)
      : cache_hit_(cache_hit),
        cache_misses_(cache_misses),
        fetched_(fetched),
        num_results_(num_results),
        payload_size_(payload_size),
        merged_(merged),
        cache_(cache) {}

  uint64_t current_result_index() const { return current_result_index_; }

  void Prepare() {
    if (num_results_ == 0) return;
    merged_.item_ids.resize(num_results_);
    if (payload_size_ != 0) merged_.payloads = ombrix::Array2D<uint8_t>(num_results_, payload_size_);
    merged_.metadata.resize(num_results_);
  }

  void CopyServed() {
    if (cache_hit_index_ >= cache_hit_.size()) {
      LogAndThrow<std::out_of_range>("Cache hit index out of bounds.\ncache_hit_index: " +
                                         N(cache_hit_index_) + "\ncache_hit.size(): " +
                                         N(cache_hit_.size()),
                                     "Cache hit index out of bounds.");
    }
    for (const Items& entry : cache_hit_[cache_hit_index_]) {
      CheckRoom();
      merged_.item_ids[current_result_index_] = entry.item_id;
      if (payload_size_ != 0) {
        if (entry.payload.size() < payload_size_) {
          LogAndThrow<std::length_error>(
              std::string("Insufficient payload size for item_id: ") + kWithheldId +
                  "\ntoken payload size: " + N(entry.payload.size()) +
                  "\npayload_size: " + N(payload_size_),
              std::string("Insufficient payload size for item_id: ") + kWithheldId);
        }
        std::memcpy(merged_.payloads.row(current_result_index_), entry.payload.data(),
                    payload_size_);
      }
      merged_.metadata[current_result_index_] = entry.metadata;
      ++current_result_index_;
    }
    ++cache_hit_index_;
  }

  void CopyFetched() {
    if (cache_miss_index_ >= cache_misses_.size()) {
      LogAndThrow<std::out_of_range>("Cache miss index out of bounds.\ncache_miss_index: " +
                                         N(cache_miss_index_) + "\ncache_misses.size(): " +
                                         N(cache_misses_.size()),
                                     "Cache miss index out of bounds.");
    }
    const uint32_t token = cache_misses_[cache_miss_index_];
    if (cache_miss_index_ + 1 >= fetched_.token_indices.size()) {
      LogAndThrow<std::out_of_range>(
          "Cache miss token index out of bounds.\ncache_miss_index: " + N(cache_miss_index_) +
              "\ncache_miss_result.token_indices.size(): " + N(fetched_.token_indices.size()),
          "Cache miss token index out of bounds.");
    }
    const uint64_t start = fetched_.token_indices[cache_miss_index_];
    const uint64_t end = fetched_.token_indices[cache_miss_index_ + 1];
    std::vector<Items> to_cache;
    // Sized by the entries that exist, not by offsets that may run past them.
    const uint64_t fetched_end = std::min<uint64_t>(end, fetched_.item_ids.size());
    if (fetched_end > start) to_cache.reserve(fetched_end - start);
    for (uint64_t k = start; k < end; ++k) {
      CheckRoom();
      if (k >= fetched_.item_ids.size()) {
        LogAndThrow<std::out_of_range>("Cache miss result index out of bounds.\ncache miss index: " +
                                           N(k) + "\ncache_miss_result.item_ids.size(): " +
                                           N(fetched_.item_ids.size()),
                                       "Cache miss result index out of bounds.");
      }
      Items entry;
      entry.item_id = fetched_.item_ids[k];
      merged_.item_ids[current_result_index_] = entry.item_id;
      if (payload_size_ != 0) CopyFetchedPayload(k, entry);
      if (k >= fetched_.metadata.size()) {
        LogAndThrow<std::out_of_range>(std::string("Metadata index out of bounds for item_id: ") +
                                           kWithheldId + "\nmetadata index: " + N(k) +
                                           "\ncache_miss_result.metadata.size(): " +
                                           N(fetched_.metadata.size()),
                                       std::string("Metadata index out of bounds for item_id: ") +
                                           kWithheldId);
      }
      entry.metadata = fetched_.metadata[k];
      merged_.metadata[current_result_index_] = entry.metadata;
      to_cache.push_back(std::move(entry));
      ++current_result_index_;
    }
    cache_.putBatch(token, to_cache);
    ++cache_miss_index_;
  }

 private:
  void CheckRoom() const {
    if (current_result_index_ >= num_results_) {
      LogAndThrow<std::out_of_range>(
          "Exceeded allocated size for merged_results.\ncurrent_result_index: " +
              N(current_result_index_) + "\nnum_results: " + N(num_results_),
          "Exceeded allocated size for merged_results.");
    }
  }

  void CopyFetchedPayload(uint64_t k, Items& entry) {
    const ombrix::Array2D<uint8_t>& payloads = fetched_.payloads;
    const uint64_t available = std::min<uint64_t>(payloads.rows * payloads.cols, payloads.data.size());
    const uint64_t start_idx = k * payloads.cols;
    const uint64_t end_idx = start_idx + payload_size_;
    if (end_idx > available) {
      LogAndThrow<std::length_error>(
          std::string("Payload extraction index out of bounds for item_id: ") + kWithheldId +
              "\nstart_idx: " + N(start_idx) + "\nend_idx: " + N(end_idx) +
              "\ncache_miss_result.payloads.size(): " + N(payloads.rows * payloads.cols),
          std::string("Payload extraction index out of bounds for item_id: ") + kWithheldId);
    }
    const uint8_t* first = payloads.data.data() + start_idx;
    entry.payload.assign(first, first + payload_size_);
    std::memcpy(merged_.payloads.row(current_result_index_), first, payload_size_);
  }

  const std::vector<std::vector<Items>>& cache_hit_;
  const std::vector<uint32_t>& cache_misses_;
  const QueryResult& fetched_;
  const uint64_t num_results_;
  const uint64_t payload_size_;
  QueryResult& merged_;
  LRUCache& cache_;
  uint64_t current_result_index_ = 0;
  uint64_t cache_hit_index_ = 0;
  uint64_t cache_miss_index_ = 0;
};

void CheckConsistency(const std::vector<uint32_t>& query_tokens,
                      const std::vector<bool>& hit_and_miss,
                      const std::vector<std::vector<Items>>& cache_hit,
                      const std::vector<uint32_t>& cache_misses) {
  if (hit_and_miss.size() != query_tokens.size()) {
    LogAndThrow<std::invalid_argument>(
        "Size mismatch: query_tokens and hit_and_miss must have the same size.\n"
        "query_tokens size: " + N(query_tokens.size()) +
            "\nhit_and_miss size: " + N(hit_and_miss.size()),
        "Size mismatch: query_tokens and hit_and_miss must have the same size.");
  }
  const uint64_t hits =
      static_cast<uint64_t>(std::count(hit_and_miss.begin(), hit_and_miss.end(), true));
  const uint64_t misses = hit_and_miss.size() - hits;
  if (!cache_hit.empty() && cache_hit.size() != hits) {
    LogAndThrow<std::invalid_argument>(
        "Size mismatch: cache_hit must match the number of hits.\ncache_hit size: " +
            N(cache_hit.size()) + "\nhit_and_miss count: " + N(hits),
        "Size mismatch: cache_hit must match the number of hits.");
  }
  if (!cache_misses.empty() && cache_misses.size() != misses) {
    LogAndThrow<std::invalid_argument>(
        "Size mismatch: cache_misses must match the number of misses.\ncache_misses size: " +
            N(cache_misses.size()) + "\nhit_and_miss count: " + N(misses),
        "Size mismatch: cache_misses must match the number of misses.");
  }
}

}  // namespace

void MergeResults(const std::vector<uint32_t>& query_tokens, const std::vector<bool>& hit_and_miss,
                  const std::vector<std::vector<Items>>& cache_hit,
                  const std::vector<uint32_t>& cache_misses, const QueryResult& cache_miss_result,
                  uint64_t num_results, uint64_t payload_size,
                  std::unordered_map<uint64_t, uint64_t>& token_offsets, QueryResult& merged_results,
                  LRUCache& cache) {
  Merger merger(cache_hit, cache_misses, cache_miss_result, num_results, payload_size,
                merged_results, cache);
  try {
    CheckConsistency(query_tokens, hit_and_miss, cache_hit, cache_misses);
    merger.Prepare();
    if (merged_results.token_indices.size() < query_tokens.size() + 1) {
      merged_results.token_indices.resize(query_tokens.size() + 1);
    }
    merged_results.token_indices[0] = 0;
    for (size_t i = 0; i < query_tokens.size(); ++i) {
      if (hit_and_miss[i]) {
        merger.CopyServed();
      } else {
        merger.CopyFetched();
      }
      token_offsets[query_tokens[i]] = merger.current_result_index();
      merged_results.token_indices[i + 1] = merger.current_result_index();
    }
  } catch (const std::exception& e) {
    const std::string message = std::string("Error in MergeResults: ") + e.what() +
                                " current_result_index: " + N(merger.current_result_index());
    GetLogger().error(message);
    throw std::runtime_error(message);
  }
}

}  // namespace ombrix_encrypted_index
