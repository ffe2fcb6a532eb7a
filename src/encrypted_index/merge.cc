#include "encrypted_index/merge.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "backing_store/keystore.h"
#include "core/logger.h"
#include "crypto/log_and_throw.h"
#include "core/large_matrix.h"

namespace ombrix_encrypted_index {
namespace {

using internal::encrypted_index::GetLogger;
using internal::encrypted_index::LogAndThrow;

// Item ids are item data: failure texts name the entry's position instead.
constexpr const char* kWithheldId = "[withheld]";

std::string N(uint64_t value) { return std::to_string(value); }

using Entries = std::vector<Items>;

// Entries copied per step of the parallel copy.
constexpr int64_t kCopyChunk = 256;
// Served entries from which their payload sizes are checked on the thread team.
constexpr int64_t kParallelCheckFrom = 4096;
// Entries copied per thread of the team at least: a smaller share costs more to hand out than
// to copy.
constexpr uint64_t kCopyEntriesPerThread = 8192;

int CopyTeam(uint64_t entries) {
  return static_cast<int>(std::clamp<uint64_t>(entries / kCopyEntriesPerThread, 1,
                                               static_cast<uint64_t>(omp_get_max_threads())));
}

// One query token's share of the merged result.
struct Segment {
  uint32_t token = 0;               // a missed token's cluster, for the cache
  uint64_t position = 0;            // its first position in the merged result
  uint64_t count = 0;               // entries to copy: fewer than it has when the walk failed in it
  const ServedCluster* served = nullptr;  // a served token's cached entries
  // The served entries laid out from `sources_from` on, by their positions in the cluster, when
  // hidden ones are left out (a copied merge): the entries before the first hidden one are laid
  // out where they lie. Empty when the first `count` are.
  uint64_t sources_from = 0;
  std::vector<uint64_t> sources;
  uint64_t fetched_start = 0;       // a missed token's first fetched entry
  bool complete = false;            // the walk passed all its entries
  Entries to_cache;                 // a missed token's ids and metadata, for the cache
};

// The merge in three steps. The walk over the query tokens lays out every token's positions and
// makes every check, in the order and with the counters the failure texts name, stopping at the
// first failure. The copy then fills the positions the walk reached on the thread team; last, the
// tokens the walk completed are recorded and their fetched entries handed to the cache, in query
// order, the cache copying their payload rows from the fetched matrix, whose pages under rows it
// took whole go back to the system as it goes. Cached entries are thus all read before the cache
// changes.
class Merger {
 public:
  Merger(const std::vector<ServedCluster>& cache_hit, const std::vector<uint32_t>& cache_misses,
         QueryResult& fetched, uint64_t num_results, uint64_t payload_size,
         QueryResult& merged, LRUCache& cache, bool payloads_in_place)
      : in_place_(payloads_in_place && CanReadInPlace(cache_hit, fetched, payload_size)),
        entries_in_place_(in_place_ && cache_misses.empty()),
        any_hidden_(in_place_ && std::any_of(cache_hit.begin(), cache_hit.end(), [](const ServedCluster& served) {
                      return !served.hidden.empty();
                    })),
        cache_hit_(cache_hit),
        cache_misses_(cache_misses),
        fetched_(fetched),
        num_results_(num_results),
        payload_size_(payload_size),
        merged_(merged),
        cache_(cache) {}

  uint64_t current_result_index() const { return current_result_index_; }

  // Ends the result at the last position laid out, when hidden entries were left out of it.
  void DropUnusedPositions() {
    if (left_out_ == 0) return;
    const uint64_t used = current_result_index_;
    merged_.item_ids.resize(std::min<uint64_t>(merged_.item_ids.size(), used));
    merged_.metadata.resize(std::min<uint64_t>(merged_.metadata.size(), used));
    if (merged_.payloads.rows > used) {
      merged_.payloads.rows = used;
      merged_.payloads.data.resize(used * merged_.payloads.cols);
    }
  }

  void Prepare(size_t tokens) {
    segments_.reserve(tokens);
    if (in_place_) {
      merged_.payload_width = payload_size_;
      merged_.payload_runs.reserve(tokens);
      merged_.norm_runs.reserve(tokens);
      merged_.metadata_forms.reserve(tokens);
      merged_.payload_forms.reserve(tokens);
      merged_.payload_owners.reserve(2 * tokens);
    }
    if (entries_in_place_) merged_.entry_runs.reserve(tokens);
    if (any_hidden_) merged_.filter_passed.assign(num_results_, 1);
    if (num_results_ == 0 || entries_in_place_) return;
    merged_.item_ids.resize(num_results_);
    if (payload_size_ != 0 && !in_place_) {
      merged_.payloads = ombrix::NewLargeMatrix<uint8_t>(num_results_, payload_size_);
    }
    if (AnyMetadata()) merged_.metadata.resize(num_results_);
  }

  void Walk(const std::vector<bool>& hit_and_miss) {
    first_short_payloads_ = FirstShortPayloads();
    for (const bool served : hit_and_miss) {
      if (served) {
        WalkServed();
      } else {
        WalkFetched();
      }
      segments_.back().complete = true;
    }
  }

  void Copy() {
    if (entries_in_place_) return;  // nothing is copied: every token was served and read in place
    uint64_t entries = 0;
    for (Segment& segment : segments_) {
      if (segment.served == nullptr) segment.to_cache.resize(segment.count);
      entries += segment.count;
    }
    std::exception_ptr failure;
#pragma omp parallel num_threads(CopyTeam(entries))
    for (Segment& segment : segments_) {
#pragma omp for schedule(dynamic, 1) nowait
      for (int64_t chunk = 0; chunk < static_cast<int64_t>(segment.count); chunk += kCopyChunk) {
        try {
          const uint64_t end = std::min<uint64_t>(segment.count, chunk + kCopyChunk);
          for (uint64_t j = chunk; j < end; ++j) {
            if (segment.served != nullptr) {
              CopyServed(segment, j);
            } else {
              CopyFetched(segment, j);
            }
          }
        } catch (...) {
#pragma omp critical(ombrix_merge_failure)
          if (!failure) failure = std::current_exception();
        }
      }
    }
    if (failure) std::rethrow_exception(failure);
    // The fetched ids and metadata are all copied by now.
    std::vector<std::string>().swap(fetched_.item_ids);
    std::vector<std::string>().swap(fetched_.metadata);
  }

  void Commit(const std::vector<uint32_t>& query_tokens,
              std::unordered_map<uint64_t, uint64_t>& token_offsets) {
    ombrix::RowRelease release(fetched_.payloads.data.data(), fetched_.payloads.rows, fetched_.payloads.cols);
    for (size_t i = 0; i < segments_.size() && segments_[i].complete; ++i) {
      Segment& segment = segments_[i];
      // Rows the cache took whole are read there from now on: the fetched ones are not needed.
      std::shared_ptr<const PayloadRows> cached_rows;
      if (segment.served == nullptr) {
        const uint8_t* rows = payload_size_ == 0 ? nullptr : fetched_.payloads.row(segment.fetched_start);
        cached_rows = cache_.putBatch(segment.token, segment.to_cache, rows, payload_size_, fetched_.payloads.cols);
        if (cached_rows) release.Finished(segment.fetched_start, segment.fetched_start + segment.count);
        Entries().swap(segment.to_cache);  // what the cache took, it holds now
      }
      if (in_place_) {
        merged_.payload_runs.push_back(cached_rows                ? cached_rows->row(0)
                                       : segment.served == nullptr ? fetched_.payloads.row(segment.fetched_start)
                                       : segment.served->rows      ? segment.served->rows->row(0)
                                                                   : nullptr);
        if (cached_rows) merged_.payload_owners.push_back(cached_rows);
        const bool has_norms = segment.served != nullptr && segment.served->rows && segment.served->rows->has_norms();
        merged_.norm_runs.push_back(has_norms ? segment.served->rows->norms.data() : nullptr);
        LendForm(segment.served, &ServedCluster::metadata_form, merged_.metadata_forms);
        LendForm(segment.served, &ServedCluster::payload_form, merged_.payload_forms);
        if (segment.served != nullptr && segment.served->rows) merged_.payload_owners.push_back(segment.served->rows);
      }
      if (entries_in_place_) {
        merged_.entry_runs.push_back(segment.served->entries->empty() ? nullptr : segment.served->entries->data());
      }
      const uint64_t end = segment.position + segment.count;
      token_offsets[query_tokens[i]] = end;
      merged_.token_indices[i + 1] = end;
    }
  }

 private:
  // Appends to `forms` the served cluster's form (the member `form` of it; nullptr for a fetched
  // cluster or one without), which the result then keeps alive.
  void LendForm(const ServedCluster* served, std::shared_ptr<const void> ServedCluster::*form,
                std::vector<const void*>& forms) {
    const std::shared_ptr<const void>* kept = served != nullptr && served->*form ? &(served->*form) : nullptr;
    forms.push_back(kept != nullptr ? kept->get() : nullptr);
    if (kept != nullptr) merged_.payload_owners.push_back(*kept);
  }

  Segment& StartSegment() {
    segments_.emplace_back();
    segments_.back().position = current_result_index_;
    return segments_.back();
  }

  void WalkServed() {
    if (cache_hit_index_ >= cache_hit_.size()) {
      LogAndThrow<std::out_of_range>("Cache hit index out of bounds.\ncache_hit_index: " +
                                         N(cache_hit_index_) + "\ncache_hit.size(): " +
                                         N(cache_hit_.size()),
                                     "Cache hit index out of bounds.");
    }
    const ServedCluster& served = cache_hit_[cache_hit_index_];
    const Entries& entries = *served.entries;
    Segment& segment = StartSegment();
    segment.served = &served;
    const uint64_t fit = std::min<uint64_t>(entries.size(), num_results_ - current_result_index_);
    const uint64_t whole = std::min(fit, first_short_payloads_[cache_hit_index_]);
    segment.count = whole;
    if (in_place_) {
      for (const uint64_t hidden : served.hidden) {
        if (hidden < whole) merged_.filter_passed[segment.position + hidden] = 0;
      }
    } else if (!served.hidden.empty() && served.hidden.front() < whole) {  // copied: hidden ones left out
      segment.sources_from = served.hidden.front();
      auto next_hidden = served.hidden.begin();
      for (uint64_t j = segment.sources_from; j < whole; ++j) {
        if (next_hidden != served.hidden.end() && *next_hidden == j) {
          ++next_hidden;
        } else {
          segment.sources.push_back(j);
        }
      }
      segment.count = segment.sources_from + segment.sources.size();
      left_out_ += whole - segment.count;
    }
    current_result_index_ += segment.count;
    if (whole < fit) {
      LogAndThrow<std::length_error>(
          std::string("Insufficient payload size for item_id: ") + kWithheldId +
              "\ntoken payload size: " + N(served.rows->size(whole)) +
              "\npayload_size: " + N(payload_size_),
          std::string("Insufficient payload size for item_id: ") + kWithheldId);
    }
    if (fit < entries.size()) CheckRoom();
    ++cache_hit_index_;
  }

  // For each served vector, the first entry whose payload is shorter than `payload_size_` (its
  // size when none is), looked for by the thread team in one pass over all of them.
  std::vector<uint64_t> FirstShortPayloads() const {
    std::vector<uint64_t> first(cache_hit_.size());
    uint64_t entries = 0;
    for (size_t h = 0; h < cache_hit_.size(); ++h) {
      const uint64_t held = cache_hit_[h].entries->size();
      first[h] = held;
      // Rows of one width are all long enough or none is.
      const PayloadRows* rows = cache_hit_[h].rows.get();
      if (held != 0 && rows->uniform()) {
        if (payload_size_ != 0 && rows->width < payload_size_) first[h] = 0;
      } else {
        entries += held;
      }
    }
    if (payload_size_ == 0 || entries == 0) return first;
#pragma omp parallel if (entries >= kParallelCheckFrom)
    for (size_t h = 0; h < cache_hit_.size(); ++h) {
      const PayloadRows* rows = cache_hit_[h].rows.get();
      const uint64_t held = cache_hit_[h].entries->size();
      if (held == 0 || rows->uniform()) continue;
      uint64_t mine = held;
#pragma omp for schedule(static) nowait
      for (int64_t j = 0; j < static_cast<int64_t>(held); ++j) {
        if (mine == held && rows->size(j) < payload_size_) mine = j;
      }
#pragma omp critical(ombrix_merge_short_payload)
      first[h] = std::min(first[h], mine);
    }
    return first;
  }

  void WalkFetched() {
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
    Segment& segment = StartSegment();
    segment.token = token;
    segment.fetched_start = start;
    for (uint64_t k = start; k < end; ++k) {
      CheckRoom();
      CheckFetched(k);
      ++segment.count;
      ++current_result_index_;
    }
    ++cache_miss_index_;
  }

  void CheckRoom() const {
    if (current_result_index_ >= num_results_) {
      LogAndThrow<std::out_of_range>(
          "Exceeded allocated size for merged_results.\ncurrent_result_index: " +
              N(current_result_index_) + "\nnum_results: " + N(num_results_),
          "Exceeded allocated size for merged_results.");
    }
  }

  // Fetched entry k must have an id, `payload_size_` payload bytes (when any) and metadata (when
  // any fetched entry has some).
  void CheckFetched(uint64_t k) const {
    if (k >= fetched_.item_ids.size()) {
      LogAndThrow<std::out_of_range>("Cache miss result index out of bounds.\ncache miss index: " +
                                         N(k) + "\ncache_miss_result.item_ids.size(): " +
                                         N(fetched_.item_ids.size()),
                                     "Cache miss result index out of bounds.");
    }
    if (payload_size_ != 0) {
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
    }
    if (!fetched_.metadata.empty() && k >= fetched_.metadata.size()) {
      LogAndThrow<std::out_of_range>(std::string("Metadata index out of bounds for item_id: ") +
                                         kWithheldId + "\nmetadata index: " + N(k) +
                                         "\ncache_miss_result.metadata.size(): " +
                                         N(fetched_.metadata.size()),
                                     std::string("Metadata index out of bounds for item_id: ") +
                                         kWithheldId);
    }
  }

  // Read in place, a hidden entry is left without an id, as a missing record is, for the callers
  // that drop those instead of reading the flags.
  void CopyServed(const Segment& segment, uint64_t j) {
    const bool laid_out = j >= segment.sources_from && !segment.sources.empty();
    const uint64_t source = laid_out ? segment.sources[j - segment.sources_from] : j;
    const Items& entry = (*segment.served->entries)[source];
    const uint64_t position = segment.position + j;
    if (any_hidden_ && merged_.filter_passed[position] == 0) return;
    merged_.item_ids[position] = entry.item_id;
    if (payload_size_ != 0 && !in_place_) {
      std::memcpy(merged_.payloads.row(position), segment.served->rows->row(source), payload_size_);
    }
    if (!merged_.metadata.empty()) merged_.metadata[position] = entry.metadata;
  }

  void CopyFetched(Segment& segment, uint64_t j) {
    const uint64_t k = segment.fetched_start + j;
    const uint64_t position = segment.position + j;
    Items& entry = segment.to_cache[j];
    entry.item_id = fetched_.item_ids[k];
    merged_.item_ids[position] = entry.item_id;
    if (payload_size_ != 0 && !in_place_) {
      std::memcpy(merged_.payloads.row(position), fetched_.payloads.row(k), payload_size_);
    }
    if (!fetched_.metadata.empty()) entry.metadata = fetched_.metadata[k];
    if (!merged_.metadata.empty()) merged_.metadata[position] = entry.metadata;
  }

  // Whether any candidate carries metadata: the merged list stays empty otherwise, as the fetched
  // one does (candidates past its end carry none).
  bool AnyMetadata() const {
    if (!fetched_.metadata.empty()) return true;
    return std::any_of(cache_hit_.begin(), cache_hit_.end(), [](const ServedCluster& served) {
      return std::any_of(served.entries->begin(), served.entries->end(),
                         [](const Items& entry) { return !entry.metadata.empty(); });
    });
  }

  // Whether every served cluster's rows and the fetched matrix hold rows of exactly the payload
  // size, so that the merged result can point at them.
  static bool CanReadInPlace(const std::vector<ServedCluster>& cache_hit, const QueryResult& fetched,
                             uint64_t payload_size) {
    if (payload_size == 0 || (!fetched.item_ids.empty() && fetched.payloads.cols != payload_size)) return false;
    return std::all_of(cache_hit.begin(), cache_hit.end(), [&](const ServedCluster& served) {
      return served.entries->empty() || (served.rows->uniform() && served.rows->width == payload_size);
    });
  }

  const bool in_place_;
  // Every token served and read in place: ids and metadata stay in the cache too (entry_runs).
  const bool entries_in_place_;
  // Some served entries are no result (ServedCluster::hidden): every position gets a flag.
  const bool any_hidden_;
  const std::vector<ServedCluster>& cache_hit_;
  const std::vector<uint32_t>& cache_misses_;
  QueryResult& fetched_;
  const uint64_t num_results_;
  const uint64_t payload_size_;
  QueryResult& merged_;
  LRUCache& cache_;
  std::vector<Segment> segments_;
  std::vector<uint64_t> first_short_payloads_;  // per served vector, see FirstShortPayloads
  uint64_t current_result_index_ = 0;
  uint64_t left_out_ = 0;  // hidden served entries left out of a copied result
  uint64_t cache_hit_index_ = 0;
  uint64_t cache_miss_index_ = 0;
};

void CheckConsistency(const std::vector<uint32_t>& query_tokens,
                      const std::vector<bool>& hit_and_miss,
                      const std::vector<ServedCluster>& cache_hit,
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
  QueryResult fetched = cache_miss_result;  // the merge may hand its payload pages back
  std::vector<std::shared_ptr<PayloadRows>> rows;
  std::vector<ServedCluster> served;
  served.reserve(cache_hit.size());
  for (const Entries& entries : cache_hit) {
    rows.push_back(std::make_shared<PayloadRows>());
    for (const Items& entry : entries) rows.back()->Append(entry.payload.data(), entry.payload.size());
    served.emplace_back();
    served.back().entries = &entries;
    served.back().rows = rows.back();
  }
  MergeResultsFromViews(query_tokens, hit_and_miss, served, cache_misses, fetched, num_results, payload_size,
                        token_offsets, merged_results, cache);
}

void MergeResultsFromViews(const std::vector<uint32_t>& query_tokens,
                           const std::vector<bool>& hit_and_miss,
                           const std::vector<ServedCluster>& cache_hit,
                           const std::vector<uint32_t>& cache_misses,
                           QueryResult& cache_miss_result, uint64_t num_results,
                           uint64_t payload_size,
                           std::unordered_map<uint64_t, uint64_t>& token_offsets,
                           QueryResult& merged_results, LRUCache& cache, bool payloads_in_place) {
  Merger merger(cache_hit, cache_misses, cache_miss_result, num_results, payload_size,
                merged_results, cache, payloads_in_place);
  try {
    CheckConsistency(query_tokens, hit_and_miss, cache_hit, cache_misses);
    merger.Prepare(query_tokens.size());
    if (merged_results.token_indices.size() < query_tokens.size() + 1) {
      merged_results.token_indices.resize(query_tokens.size() + 1);
    }
    merged_results.token_indices[0] = 0;
    // What the walk got through is copied and recorded before its failure is raised.
    std::exception_ptr walk_failure;
    try {
      merger.Walk(hit_and_miss);
    } catch (...) {
      walk_failure = std::current_exception();
    }
    merger.Copy();
    merger.Commit(query_tokens, token_offsets);
    if (walk_failure) std::rethrow_exception(walk_failure);
    merger.DropUnusedPositions();
  } catch (const std::exception& e) {
    const std::string message = std::string("Error in MergeResults: ") + e.what() +
                                " current_result_index: " + N(merger.current_result_index());
    GetLogger().error(message);
    internal::backing_store::ThrowReworded(e, message);
  }
}

}  // namespace ombrix_encrypted_index
