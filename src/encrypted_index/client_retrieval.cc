// The read path of a search: the probed clusters' labels are regenerated from the counter map,
// the masked item data keys stored under them fetched and unmasked, and the sealed records
// fetched and opened; clusters current in the cache are served from it instead.
#include <omp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "crypto/aes_gcm.h"
#include "encrypted_index/client.h"
#include "encrypted_index/gpu_tokens.h"
#include "encrypted_index/merge.h"
#include "core/large_matrix.h"

namespace ombrix_encrypted_index {

namespace {

namespace encrypted_index = internal::encrypted_index;

// Largest number of item data keys fetched from the data store in one request.
constexpr size_t kFetchRunKeys = 1000;
// Records fetched, then opened together in one parallel loop: few enough switches between the
// serial fetches and the thread team, while what is held at once stays bounded.
constexpr size_t kOpenChunkKeys = 10 * kFetchRunKeys;

// Open-addressing table from item data key to a label position, sized for `keys` keys at a load
// of at most one half. Item data keys are hash outputs; they are mixed once more all the same.
class KeyPositions {
 public:
  static constexpr uint64_t kNone = ~uint64_t{0};

  explicit KeyPositions(size_t keys)
      : shift_(64 - std::bit_width(std::max<size_t>(2 * keys, 16) - 1)),
        slots_(size_t{1} << (64 - shift_)) {}

  // The position of `key`, to be set by the caller when it is kNone (a key not seen before).
  uint64_t& operator[](uint64_t key) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = (key * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.position == kNone) slot.key = key;
      if (slot.key == key) return slot.position;
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint64_t position = kNone;
  };
  int shift_;
  std::vector<Slot> slots_;
};

// Each distinct key goes to the last cluster whose labels reach it (an id upserted again keeps
// its earlier token entry in its earlier cluster), at its first label there, so the ranges ascend
// and every key is fetched once. The keys are shared out by value, one share per thread of the
// team, each thread choosing for its own keys from all their labels: the choice is the same for
// any team. Fills `unique_keys` in range order and returns the clusters' offsets into it.
std::vector<uint64_t> AssignKeysToClusters(const std::vector<uint64_t>& keys,
                                           const std::vector<uint64_t>& label_offsets,
                                           std::vector<uint64_t>& unique_keys) {
  const size_t clusters = label_offsets.size() - 1;
  std::vector<uint8_t> chosen(keys.size(), 0);
#pragma omp parallel
  {
    const uint64_t shares = static_cast<uint64_t>(omp_get_num_threads());
    const uint64_t share = static_cast<uint64_t>(omp_get_thread_num());
    const auto mine = [&](uint64_t key) { return key % shares == share; };
    const size_t count = static_cast<size_t>(std::count_if(keys.begin(), keys.end(), mine));
    KeyPositions chosen_position(count);
    for (size_t c = 0; c < clusters; ++c) {
      for (uint64_t l = label_offsets[c]; l < label_offsets[c + 1]; ++l) {
        if (!mine(keys[l])) continue;
        uint64_t& position = chosen_position[keys[l]];
        if (position == KeyPositions::kNone || position < label_offsets[c]) position = l;
      }
    }
    for (uint64_t l = 0; l < keys.size(); ++l) {
      if (mine(keys[l]) && chosen_position[keys[l]] == l) chosen[l] = 1;
    }
  }
  if (std::find(chosen.begin(), chosen.end(), 0) == chosen.end()) {  // every label keeps its place
    unique_keys = keys;
    return label_offsets;
  }
  std::vector<uint64_t> offsets(clusters + 1, 0);
  for (size_t c = 0; c < clusters; ++c) {
    for (uint64_t l = label_offsets[c]; l < label_offsets[c + 1]; ++l) {
      if (chosen[l]) unique_keys.push_back(keys[l]);
    }
    offsets[c + 1] = unique_keys.size();
  }
  return offsets;
}

// Parses opened records run by run on the thread team; the entries of the records starting at
// `first` are moved into their own slots of `fetched`, which holds one slot per fetched key (and
// one payload row each when `payload_size` is not 0). Runs are cut the same whatever the thread
// count; a failure is rethrown after the loop.
void ParseRecordsInto(std::vector<Client::Bytes>& opened, size_t first, uint64_t payload_size,
                      QueryResult& fetched) {
  const int64_t runs = static_cast<int64_t>((opened.size() + kFetchRunKeys - 1) / kFetchRunKeys);
  std::vector<std::exception_ptr> failures(runs);
#pragma omp parallel for schedule(dynamic, 1)
  for (int64_t r = 0; r < runs; ++r) {
    try {
      const size_t begin = static_cast<size_t>(r) * kFetchRunKeys;
      const size_t end = std::min(opened.size(), begin + kFetchRunKeys);
      const encrypted_index::ByteVectors run(std::make_move_iterator(opened.begin() + begin),
                                             std::make_move_iterator(opened.begin() + end));
      QueryResult parsed = encrypted_index::ParseMergedData(run, payload_size);
      const size_t n = end - begin;
      if (parsed.item_ids.size() != n || parsed.metadata.size() != n ||
          (payload_size != 0 && parsed.payloads.data.size() != n * payload_size)) {
        throw std::length_error("Parsed records do not match the fetched records");
      }
      const size_t slot = first + begin;
      std::move(parsed.item_ids.begin(), parsed.item_ids.end(), fetched.item_ids.begin() + slot);
      std::move(parsed.metadata.begin(), parsed.metadata.end(), fetched.metadata.begin() + slot);
      if (payload_size != 0) {
        std::copy(parsed.payloads.data.begin(), parsed.payloads.data.end(),
                  fetched.payloads.row(slot));
      }
    } catch (...) {
      failures[r] = std::current_exception();
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Open-addressing set of ids, held as positions in a list of ids with their hashes, sized for
// `ids` ids at a load of at most one half.
class SeenIds {
 public:
  SeenIds(const std::vector<std::string>& ids, const std::vector<uint64_t>& hashes, size_t count)
      : ids_(ids),
        hashes_(hashes),
        shift_(64 - std::bit_width(std::max<size_t>(2 * count, 16) - 1)),
        slots_(size_t{1} << (64 - shift_), kEmpty) {}

  // Whether the id at `position` was inserted before; inserts it when not.
  bool Insert(uint64_t position) {
    const uint64_t hash = hashes_[position];
    const size_t mask = slots_.size() - 1;
    for (size_t i = (hash * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask) {
      const uint64_t other = slots_[i];
      if (other == kEmpty) {
        slots_[i] = position;
        return false;
      }
      if (hashes_[other] == hash && ids_[other] == ids_[position]) return true;
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  const std::vector<std::string>& ids_;
  const std::vector<uint64_t>& hashes_;
  int shift_;
  std::vector<uint64_t> slots_;
};

// Marks every id that occurs again further on (placeholders' empty ids excepted). The ids are
// shared out by hash value, one share per thread of the team, so each id is decided by one thread
// seeing all its occurrences: the marks are the same for any team.
std::vector<uint8_t> MarkEarlierOccurrences(const std::vector<std::string>& ids) {
  const int64_t n = static_cast<int64_t>(ids.size());
  std::vector<uint64_t> hashes(ids.size());
  std::vector<uint8_t> earlier(ids.size(), 0);
#pragma omp parallel
  {
#pragma omp for schedule(static)
    for (int64_t i = 0; i < n; ++i) hashes[i] = std::hash<std::string_view>{}(ids[i]);
    const uint64_t shares = static_cast<uint64_t>(omp_get_num_threads());
    const uint64_t share = static_cast<uint64_t>(omp_get_thread_num());
    const auto mine = [&](int64_t i) { return hashes[i] % shares == share && !ids[i].empty(); };
    size_t count = 0;
    for (int64_t i = 0; i < n; ++i) count += mine(i) ? 1 : 0;
    SeenIds seen(ids, hashes, count);
    for (int64_t i = n - 1; i >= 0; --i) {
      if (mine(i) && seen.Insert(static_cast<uint64_t>(i))) earlier[i] = 1;
    }
  }
  return earlier;
}

// Cached clusters were filled by earlier retrievals, each on its own, so an id reached by two
// probed clusters can come back twice. Keeps its last occurrence, as a fetch of all of them does.
void KeepLastOccurrences(QueryResult& result) {
  const size_t n = result.item_ids.size();
  const std::vector<uint8_t> earlier = MarkEarlierOccurrences(result.item_ids);
  if (std::find(earlier.begin(), earlier.end(), 1) == earlier.end()) return;
  std::vector<uint64_t> kept_before(n + 1, 0);
  for (size_t i = 0; i < n; ++i) kept_before[i + 1] = kept_before[i] + (earlier[i] ? 0 : 1);
  for (uint64_t& offset : result.token_indices) offset = kept_before[offset];
  const bool with_payloads = result.payloads.cols != 0 && result.payloads.rows == n;
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (earlier[i]) continue;
    if (kept != i) {
      result.item_ids[kept] = std::move(result.item_ids[i]);
      result.metadata[kept] = std::move(result.metadata[i]);
      if (with_payloads) {
        std::copy_n(result.payloads.row(i), result.payloads.cols, result.payloads.row(kept));
      }
    }
    ++kept;
  }
  result.item_ids.resize(kept);
  result.metadata.resize(kept);
  if (with_payloads) {
    result.payloads.rows = kept;
    result.payloads.data.resize(kept * result.payloads.cols);
  }
}

}  // namespace

QueryResult Client::RetrieveNeighbors(std::vector<uint32_t>& query_tokens) {
  CheckClusterIds(query_tokens, "Query token");
  LoadMap();
  GrowCounterMapToVocabulary();
  GetSaltsAndSeeds();
  logger->info("Generating query tokens for " + std::to_string(query_tokens.size()) +
               " query tokens");
  // Without a cache nothing is served or kept: the fetched clusters are already laid out in
  // query order, exactly as the merge would lay them out.
  if (cache.capacity() == 0 && !query_tokens.empty()) return FetchClusters(query_tokens);
  // The served entries are the cache's own: the merge reads them all before it changes the cache.
  CacheLookupView lookup = cache.viewBatch(query_tokens, counter_map);

  QueryResult result;
  result.token_indices.assign(query_tokens.size() + 1, 0);
  QueryResult fetched;
  uint64_t num_results = lookup.cached_count;
  if (!lookup.cache_misses.empty()) {
    fetched = FetchClusters(lookup.cache_misses);
    num_results += fetched.item_ids.size();
  }
  logger->info("Merging results from cache hits and misses");
  MergeResultsFromViews(query_tokens, lookup.hit_and_miss, lookup.cache_hit, lookup.cache_misses,
                        fetched, num_results, payload_size_, lookup.token_offsets, result, cache);
  if (lookup.cached_count != 0 && query_tokens.size() > 1) KeepLastOccurrences(result);
  return result;
}

QueryResult Client::FetchClusters(const std::vector<uint32_t>& missed_clusters) {
  QueryResult fetched;
  logger->info("Generating query tokens for " + std::to_string(missed_clusters.size()) +
               " cache misses");
  const uint32_t depth = static_cast<uint32_t>(tree_depth_);
  const encrypted_index::QueryTokens tokens =
      ombrix::HasGPUBit(static_cast<ombrix::GPUConfig>(gpu_operations), ombrix::GPUConfig::QUERY)
          ? encrypted_index::gpu::GenerateQueryTokens(missed_clusters, salts_and_seeds,
                                                      counter_map, depth)
          : encrypted_index::cpu::GenerateQueryTokens(missed_clusters, salts_and_seeds,
                                                      counter_map, depth);
  if (tokens.labels.empty()) {
    fetched.token_indices.assign(missed_clusters.size() + 1, 0);
    logger->info("No valid encrypted tokens for cache misses - tokens were never ingested");
    return fetched;
  }
  logger->info("Retrieving encrypted hash IDs");
  const ombrix::Array2D<uint8_t> values = index_store->BatchGetItems(tokens.labels);
  logger->info("Decrypting Hash IDs");
  const std::vector<uint64_t> keys = encrypted_index::DecryptItemIdSHAs(values, tokens.masks);
  std::vector<uint64_t> unique_keys;
  fetched.token_indices = AssignKeysToClusters(keys, tokens.offsets, unique_keys);

  logger->info("Processing encrypted data for " + std::to_string(unique_keys.size()) +
               " items using streaming");
  fetched.item_ids.resize(unique_keys.size());
  fetched.metadata.resize(unique_keys.size());
  if (payload_size_ != 0) {
    fetched.payloads = ombrix::NewLargeMatrix<uint8_t>(unique_keys.size(), payload_size_);
  }
  for (size_t chunk = 0; chunk < unique_keys.size(); chunk += kOpenChunkKeys) {
    const size_t chunk_end = std::min(unique_keys.size(), chunk + kOpenChunkKeys);
    std::vector<Bytes> sealed;
    sealed.reserve(chunk_end - chunk);
    for (size_t begin = chunk; begin < chunk_end; begin += kFetchRunKeys) {
      const size_t end = std::min(chunk_end, begin + kFetchRunKeys);
      std::vector<Bytes> run =
          data_store->BatchGetVariable({unique_keys.begin() + begin, unique_keys.begin() + end});
      if (run.size() != end - begin) {
        throw std::runtime_error("The data store returned " + std::to_string(run.size()) +
                                 " records for " + std::to_string(end - begin) + " keys");
      }
      std::move(run.begin(), run.end(), std::back_inserter(sealed));
    }
    std::vector<Bytes> opened = DecryptRecords(sealed);
    ParseRecordsInto(opened, chunk, payload_size_, fetched);
  }
  return fetched;
}

std::vector<Client::Bytes> Client::DecryptRecords(const std::vector<Bytes>& sealed) const {
  std::vector<std::string> failures;
  std::vector<Bytes> opened = internal::cryptography::DecryptEach(sealed, data_key, failures);
  const auto first = std::find_if(failures.begin(), failures.end(), [](const std::string& e) { return !e.empty(); });
  if (first != failures.end()) {
    for (Bytes& plaintext : opened) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw std::runtime_error("Decryption failed: " + *first);
  }
  return opened;
}

}  // namespace ombrix_encrypted_index
