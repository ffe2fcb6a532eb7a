// Plain records that carry items across the encrypted index core: the batch handed to an ingest
// (also the shape of every stored record read back), the entries of retrieved clusters, one
// entry of the cluster cache, and one item read back by id. Data only: each record owns its
// members, is copied and moved by value, and is safe to use from one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/types.h"

namespace ombrix_encrypted_index {

// A batch of items; entry i of every list describes the same item.
struct OmbrixQuantizedVector {
  std::vector<uint32_t> input_tokens;  // cluster (centroid id) of each item
  std::vector<std::string> item_ids;
  ombrix::Array2D<uint8_t> payloads;   // one row per item, payload-size columns
  std::vector<std::vector<uint8_t>> contents;  // empty, or one entry per item
  std::vector<std::string> metadata;           // empty, or one JSON text per item
  // Empty, or per item the version of its stored record that a read found (0: not known); a
  // rewrite in place replaces only that version.
  std::vector<uint64_t> record_versions;
};

// Entries of retrieved clusters. `item_ids`, `metadata` and the rows of `payloads` are parallel,
// except that `metadata` may end early, or stay empty, where no later entry carries any.
// `token_indices` depends on who filled the record:
//  - the record parser: one element per entry, the centroid id read from that entry's record;
//  - the retrieval of probed clusters: N + 1 offsets for N query tokens, `token_indices[0]` == 0,
//    query token i owning the entries token_indices[i] .. token_indices[i+1] - 1.
// With no payload (payload size 0) `payloads` may be an empty matrix while the lists have entries.
// A retrieval may leave the payload rows where they lie (a cached cluster's rows, the fetched
// matrix) instead of copying them into `payloads`: `payload_runs` then holds, per query token, the
// first payload row of its entries (rows back to back, `payload_width` bytes each), kept alive by
// `payload_owners`, and `payloads` stays empty. When it served every token from the cluster cache,
// it may leave the ids and metadata there too: `entry_runs` then holds, per query token, its first
// cached entry (nullptr for a token without entries), `item_ids` and `metadata` stay empty, and the
// entries stay valid only until the cache next changes. Read candidates through `count`, `id` and
// `metadata_of`, which serve both forms. Beside payload runs, `norm_runs` may hold per query token
// the row norms a retrieval was asked for (see RowNormsFunction) where the cache keeps them, kept
// alive by `payload_owners` too; nullptr for a token whose norms are not kept. `metadata_forms`
// likewise holds per query token the form of its entries' metadata that the cache keeps (see
// MetadataFormFunction), or nullptr, and `payload_forms` the form of its payload rows that the
// cache keeps (see PayloadForm), or nullptr. A filter that the caller evaluated leaves in
// `filter_passed` one flag per candidate (0: refused, or a missing record); empty: every candidate
// stands.
struct Items;
struct QueryResult {
  std::vector<std::string> item_ids;
  std::vector<uint64_t> token_indices;
  ombrix::Array2D<uint8_t> payloads;
  std::vector<std::string> metadata;
  std::vector<const uint8_t*> payload_runs;
  uint64_t payload_width = 0;
  std::vector<std::shared_ptr<const void>> payload_owners;
  std::vector<const Items*> entry_runs;
  std::vector<const float*> norm_runs;  // empty, or one per query token
  std::vector<const void*> metadata_forms;  // empty, or one per query token
  std::vector<const void*> payload_forms;   // empty, or one per query token
  std::vector<uint8_t> filter_passed;       // empty, or one per candidate

  uint64_t count() const;
  // The candidates that stand: those whose filter flag is 1, or all of them without flags.
  uint64_t standing_count() const;
  // Candidate j, which query token t owns; a missing record has an empty id, a candidate without
  // metadata reads as "".
  const std::string& id(uint64_t t, uint64_t j) const;
  const std::string* metadata_of(uint64_t t, uint64_t j) const;
};

// Fills norms[r] for the `count` rows of `dim` floats stored one after another at `rows`: what a
// ranking wants computed once per cached row rather than once per query (the squared norms of
// cosine ranking). Must be pure.
using RowNormsFunction = void (*)(const float* rows, uint64_t count, uint64_t dim, float* norms);

// Builds, from the entries of one cached cluster, a form of their metadata that a filter reads
// without parsing the texts again (entry j's at position j): what the cluster cache keeps beside
// the rows once a retrieval asked for it, until entries are appended. Must be pure; the form is
// read from any number of threads and never changed.
using MetadataFormFunction = std::shared_ptr<const void> (*)(const std::vector<Items>& entries);

struct PayloadRows;

// Builds, from the payload rows of one cached cluster, a form of them that a ranking reads in
// their place (a layout of PQ codes that is faster to scan, with what each row's codes sum to):
// what the cluster cache keeps beside the rows once a retrieval asked for it, until rows are
// appended. `key` names everything else the form is made from (the codebooks, say): a form kept
// under another key is made again. `make` must be pure for a given key and may return nullptr
// (rows it has no form for); the form is read from any number of threads and never changed.
struct PayloadForm {
  uint64_t key = 0;
  std::function<std::shared_ptr<const void>(const PayloadRows& rows)> make;
};

// Storage that starts on a cache line (64 bytes), so that rows whose width is a multiple of 64
// bytes never straddle two lines in one vector load.
template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kLine{64};
  CacheLineAllocator() = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kLine); }
  friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};

// The payload rows of one cached cluster, back to back in storage that starts on a cache line, so
// that a ranking reads them as vectors or codes where they lie. Rows normally share one width;
// rows of several widths are located through `starts`, which stays empty while they share one.
// `norms` holds one value per row from a RowNormsFunction once a retrieval asked for them, and is
// emptied whenever rows change.
struct PayloadRows {
  uint64_t width = 0;  // the rows' common width; meaningless once `starts` is used
  uint64_t count = 0;
  uint64_t bytes = 0;
  std::vector<uint64_t> starts;  // count + 1 byte offsets, only for rows of several widths
  std::vector<float, CacheLineAllocator<float>> words;
  std::vector<float> norms;  // empty, or one per row

  bool uniform() const { return starts.empty(); }
  bool has_norms() const { return count != 0 && norms.size() == count; }
  const uint8_t* row(uint64_t r) const { return Base() + (uniform() ? r * width : starts[r]); }
  uint64_t size(uint64_t r) const { return uniform() ? width : starts[r + 1] - starts[r]; }

  // Room for `more` bytes of rows to come: exactly for a block still empty (a cluster stored
  // whole), else at least twice the present room, so that rows appended a few at a time are not
  // moved every time.
  void Reserve(uint64_t more) {
    const uint64_t needed = (bytes + more + sizeof(float) - 1) / sizeof(float);
    if (needed <= words.capacity()) return;
    words.reserve(words.empty() ? needed : std::max<uint64_t>(needed, 2 * words.capacity()));
  }

  void Append(const uint8_t* data, uint64_t n) {
    norms.clear();
    if (uniform() && count != 0 && n != width) {
      starts.resize(count + 1);
      for (uint64_t r = 0; r <= count; ++r) starts[r] = r * width;
    }
    if (count == 0) width = n;
    words.resize((bytes + n + sizeof(float) - 1) / sizeof(float));
    std::copy_n(data, n, reinterpret_cast<uint8_t*>(words.data()) + bytes);
    bytes += n;
    ++count;
    if (!uniform()) starts.push_back(bytes);
  }

  // Writes `width` bytes from `data` over row r of rows that share one width.
  void Write(uint64_t r, const uint8_t* data) { std::memcpy(MutableBase() + r * width, data, width); }
  // Moves `n` rows of rows that share one width from row `from` to row `to`.
  void MoveRows(uint64_t from, uint64_t n, uint64_t to) {
    std::memmove(MutableBase() + to * width, MutableBase() + from * width, n * width);
  }

  // Keeps the first `kept` rows (at most count).
  void Truncate(uint64_t kept) {
    if (kept >= count) return;
    norms.clear();
    bytes = uniform() ? kept * width : starts[kept];
    if (!uniform()) starts.resize(kept + 1);
    count = kept;
    words.resize((bytes + sizeof(float) - 1) / sizeof(float));
  }

 private:
  const uint8_t* Base() const { return reinterpret_cast<const uint8_t*>(words.data()); }
  uint8_t* MutableBase() { return reinterpret_cast<uint8_t*>(words.data()); }
};

// One item of a cluster as handed to and read back from the cluster cache.
struct Items {
  std::string item_id;
  std::vector<uint8_t> payload;
  std::string metadata;  // possibly empty
};

inline uint64_t QueryResult::count() const {
  if (entry_runs.empty()) return item_ids.size();
  return token_indices.empty() ? 0 : token_indices.back();
}

// The flags are counted eight at a time, thirty-two unset ones passed over at once: a byte-wise
// count of many flags would cost a rare filter more than scoring the few that stand.
inline uint64_t QueryResult::standing_count() const {
  if (filter_passed.empty()) return count();
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLowBits = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t n = filter_passed.size();
  uint64_t standing = 0;
  uint64_t j = 0;
  for (uint64_t words[4]; j + sizeof words <= n; j += sizeof words) {
    std::memcpy(words, filter_passed.data() + j, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) == 0) continue;  // the common case under a rare filter
    for (const uint64_t flags : words) {
      const uint64_t zero_where_one = flags ^ kOnes;
      // 1 in each byte that is zero, 0 in the others; their sum, at most 8, collects in the top byte.
      const uint64_t ones = ~(((zero_where_one & kLowBits) + kLowBits) | zero_where_one | kLowBits) >> 7;
      standing += (ones * kOnes) >> 56;
    }
  }
  return standing + static_cast<uint64_t>(std::count(filter_passed.begin() + j, filter_passed.end(), 1));
}

inline const std::string& QueryResult::id(uint64_t t, uint64_t j) const {
  return entry_runs.empty() ? item_ids[j] : entry_runs[t][j - token_indices[t]].item_id;
}

inline const std::string* QueryResult::metadata_of(uint64_t t, uint64_t j) const {
  static const std::string kNone;
  if (!entry_runs.empty()) return &entry_runs[t][j - token_indices[t]].metadata;
  return j < metadata.size() ? &metadata[j] : &kNone;
}

// One item read back by id; a field that was not requested stays empty.
struct Item {
  std::string item_id;
  std::string metadata;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> contents;
};

}  // namespace ombrix_encrypted_index
