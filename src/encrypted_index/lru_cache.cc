#include "encrypted_index/lru_cache.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "crypto/log_and_throw.h"

using ombrix_encrypted_index::Items;

namespace {

// Whether the batch holds everything an entry for item i needs.
bool BatchHoldsItem(const ombrix_encrypted_index::OmbrixQuantizedVector& batch, size_t i) {
  const size_t n = batch.input_tokens.size();
  return i < batch.item_ids.size() && (batch.payloads.cols == 0 || i < batch.payloads.rows) &&
         (batch.metadata.empty() || batch.metadata.size() == n);
}

Items EntryOfItem(const ombrix_encrypted_index::OmbrixQuantizedVector& batch, size_t i) {
  Items entry;
  entry.item_id = batch.item_ids[i];
  if (batch.payloads.cols > 0) {
    const uint8_t* row = batch.payloads.row(i);
    entry.payload.assign(row, row + batch.payloads.cols);
  }
  if (!batch.metadata.empty()) entry.metadata = batch.metadata[i];
  return entry;
}

}  // namespace

LRUCache::LRUCache(uint64_t capacity) : capacity_(capacity) {}

uint64_t LRUCache::EntrySize(const Items& entry) {
  return entry.item_id.size() + entry.payload.size() + entry.metadata.size();
}

void LRUCache::CheckBelowCounterMap(const std::vector<uint32_t>& clusters,
                                    const std::vector<uint32_t>& counter_map) const {
  for (uint32_t cluster : clusters) {
    if (cluster >= counter_map.size()) {
      const std::string message = "Cluster id out of range of the counter map.";
      ombrix_encrypted_index::internal::encrypted_index::LogAndThrow<std::out_of_range>(
          message + "\nCluster id: " + std::to_string(cluster) +
              "\nCounter map size: " + std::to_string(counter_map.size()),
          message);
    }
  }
}

void LRUCache::Touch(Cached& cached) {
  if (cached.node != lru_list_.begin()) lru_list_.splice(lru_list_.begin(), lru_list_, cached.node);
}

void LRUCache::Drop(uint32_t cluster) {
  const auto it = cache_map_.find(cluster);
  if (it == cache_map_.end()) return;
  current_size_ -= it->second.bytes;
  lru_list_.erase(it->second.node);
  cache_map_.erase(it);
}

void LRUCache::MakeRoom(uint64_t bytes, size_t keep_front) {
  while (current_size_ + bytes > capacity_ && lru_list_.size() > keep_front) {
    const auto it = cache_map_.find(lru_list_.back());
    if (it != cache_map_.end()) {
      current_size_ -= it->second.bytes;
      cache_map_.erase(it);
    }
    lru_list_.pop_back();
  }
}

void LRUCache::Insert(uint32_t cluster, Entries entries, uint64_t bytes) {
  MakeRoom(bytes, 0);
  lru_list_.push_front(cluster);
  try {
    cache_map_.emplace(cluster, Cached{std::move(entries), lru_list_.begin(), bytes});
  } catch (...) {
    lru_list_.pop_front();
    throw;
  }
  current_size_ += bytes;
}

template <typename Iterator>
void LRUCache::Append(Cached& cached, Iterator first, Iterator last, uint64_t bytes) {
  Touch(cached);
  MakeRoom(bytes, 1);
  cached.entries.insert(cached.entries.end(), first, last);
  cached.bytes += bytes;
  current_size_ += bytes;
}

std::pair<size_t, uint64_t> LRUCache::AdmittedPrefix(const Entries& entries, uint64_t budget) {
  size_t admitted = 0;
  uint64_t admitted_bytes = 0;
  while (admitted < entries.size()) {
    const size_t group_end = std::min(admitted + 4, entries.size());
    uint64_t group_total = admitted_bytes;
    for (size_t i = admitted; i < group_end; ++i) group_total += EntrySize(entries[i]);
    if (group_total > budget) break;
    admitted_bytes = group_total;
    admitted = group_end;
  }
  return {admitted, admitted_bytes};
}

const std::vector<Items>& LRUCache::getSingle(uint32_t cluster) {
  static const Entries empty_result;
  const auto it = cache_map_.find(cluster);
  if (it == cache_map_.end()) return empty_result;
  Touch(it->second);
  return it->second.entries;
}

template <typename Served>
CacheLookup<Served> LRUCache::Lookup(const std::vector<uint32_t>& query_tokens,
                                     const std::vector<uint32_t>& counter_map) {
  CacheLookup<Served> result;
  if (capacity_ == 0) {
    result.hit_and_miss.assign(query_tokens.size(), false);
    result.cache_misses = query_tokens;
    return result;
  }
  CheckBelowCounterMap(query_tokens, counter_map);
  result.hit_and_miss.reserve(query_tokens.size());
  for (uint32_t token : query_tokens) {
    const Entries& entries = getSingle(token);
    if (uint64_t{counter_map[token]} == entries.size()) {
      result.hit_and_miss.push_back(true);
      if constexpr (std::is_pointer_v<Served>) {
        result.cache_hit.push_back(&entries);
      } else {
        result.cache_hit.push_back(entries);
      }
      result.cached_count += entries.size();
      result.token_offsets[token] = result.cached_count;
    } else {
      Drop(token);
      result.hit_and_miss.push_back(false);
      result.cache_misses.push_back(token);
    }
  }
  return result;
}

CacheLookupResult LRUCache::getBatch(const std::vector<uint32_t>& query_tokens,
                                     const std::vector<uint32_t>& counter_map) {
  return Lookup<Entries>(query_tokens, counter_map);
}

CacheLookupView LRUCache::viewBatch(const std::vector<uint32_t>& query_tokens,
                                    const std::vector<uint32_t>& counter_map) {
  return Lookup<const Entries*>(query_tokens, counter_map);
}

void LRUCache::putBatch(uint32_t cluster, std::vector<Items>& entries) {
  if (capacity_ == 0) return;
  const auto is_placeholder = [](const Items& entry) { return entry.item_id.empty(); };
  if (std::any_of(entries.begin(), entries.end(), is_placeholder)) return;
  const auto it = cache_map_.find(cluster);
  // A cached cluster keeps what it holds: only the rest of the capacity is open to it.
  const uint64_t budget = it != cache_map_.end() ? capacity_ - it->second.bytes : capacity_;
  const auto [admitted, admitted_bytes] = AdmittedPrefix(entries, budget);
  if (admitted == 0) return;

  const auto first = std::make_move_iterator(entries.begin());
  const auto last = std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(admitted));
  if (it != cache_map_.end()) {
    Append(it->second, first, last, admitted_bytes);
  } else {
    Insert(cluster, Entries(first, last), admitted_bytes);
  }
}

void LRUCache::appendIngested(const ombrix_encrypted_index::OmbrixQuantizedVector& batch,
                              const std::vector<uint32_t>& counter_map) {
  if (capacity_ == 0 || batch.input_tokens.empty()) return;
  CheckBelowCounterMap(batch.input_tokens, counter_map);
  for (size_t i = 0; i < batch.input_tokens.size(); ++i) {
    const uint32_t cluster = batch.input_tokens[i];
    const auto it = cache_map_.find(cluster);
    if (it != cache_map_.end()) Touch(it->second);
    const uint64_t cached_count = it != cache_map_.end() ? it->second.entries.size() : 0;
    if (!BatchHoldsItem(batch, i) || uint64_t{counter_map[cluster]} != cached_count + 1) {
      Drop(cluster);
      continue;
    }
    Items entry = EntryOfItem(batch, i);
    const uint64_t bytes = EntrySize(entry);
    if (bytes >= capacity_) continue;
    if (it == cache_map_.end()) {
      Entries entries;
      entries.push_back(std::move(entry));
      Insert(cluster, std::move(entries), bytes);
    } else if (it->second.bytes + bytes > capacity_) {
      Drop(cluster);  // the cluster alone would outgrow the cache
    } else {
      Append(it->second, std::make_move_iterator(&entry), std::make_move_iterator(&entry + 1), bytes);
    }
  }
}

void LRUCache::clear() {
  cache_map_.clear();
  lru_list_.clear();
  current_size_ = 0;
}
