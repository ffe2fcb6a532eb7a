/*
 * Caches the entries of clusters within a byte capacity, each cluster held as item ids and
 * metadata beside one shared block of payload rows, and evicts least recently used clusters from
 * the back of lru_list_. A cluster serves a lookup only while its counted entries equal the
 * counter map's count and any provisional lifetime lasts; otherwise it is dropped and reported
 * missed. Entries arrive from fetches (putBatch, then settleFetched), from ingest (appendIngested)
 * and from top-ups (topUp). Strays are entries kept after a cluster's own ones together with the
 * home they name; stray_id_keepers_ tracks them so that each lookup serves an id once.
 */
#include "encrypted_index/lru_cache.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "crypto/log_and_throw.h"
#include "encrypted_index/cluster_read_marks.h"
#include "encrypted_index/entry_placement.h"

using ombrix_encrypted_index::Items;

namespace {

// What a top-up puts in place of an entry that goes.
const Items kRemovedEntry;

// Whether the batch holds everything an entry for item i needs.
bool BatchHoldsItem(const ombrix_encrypted_index::OmbrixQuantizedVector& batch, size_t i) {
  // Item i is whole when it has an id, a payload row whenever the batch carries payload columns,
  // and metadata that is either absent for the whole batch or given once per token. appendIngested
  // drops the cluster of any item that is not whole.
  const size_t n = batch.input_tokens.size();
  return i < batch.item_ids.size() && (batch.payloads.cols == 0 || i < batch.payloads.rows) &&
         (batch.metadata.empty() || batch.metadata.size() == n);
}

// Copies item i's id, its payload row of cols bytes when the batch has payloads, and its metadata.
// Callers check BatchHoldsItem first, so i is in range for each.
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

// Capacity is counted in bytes, as EntrySize counts them. At zero every lookup misses, every store
// returns null and ingest is ignored.
LRUCache::LRUCache(uint64_t capacity) : capacity_(capacity) {}

// Counts only the bytes of the id, payload and metadata, with no container overhead. A cached
// entry keeps its payload in the rows block and an empty payload vector, so callers sizing cached
// entries add rows->size(j), as TrimBack does.
uint64_t LRUCache::EntrySize(const Items& entry) {
  return entry.item_id.size() + entry.payload.size() + entry.metadata.size();
}

void LRUCache::CheckBelowCounterMap(const std::vector<uint32_t>& clusters,
                                    const std::vector<uint32_t>& counter_map) const {
  // Throws on the first cluster id at or past the end of the counter map, passing LogAndThrow one
  // text with the id and map size and a short one without them. Lookup and appendIngested then
  // index counter_map by these ids.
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
  // Moves the cluster to the front of the list, as most recent. splice keeps the node iterator
  // valid, so cached.node stays correct.
  if (cached.node != lru_list_.begin()) lru_list_.splice(lru_list_.begin(), lru_list_, cached.node);
}

void LRUCache::Drop(uint32_t cluster) {
  const auto it = cache_map_.find(cluster);
  if (it == cache_map_.end()) return;
  current_size_ -= it->second.bytes;
  // UncountStrays reads the cluster id through cached.node, so it must run before the list node is
  // erased.
  UncountStrays(it->second);
  lru_list_.erase(it->second.node);
  cache_map_.erase(it);
}

void LRUCache::MakeRoom(uint64_t bytes, size_t keep_front) {
  // Evicts from the back until the new bytes fit or only keep_front clusters remain, so the size
  // may stay above capacity. With keep_front 1, the front cluster (touched just before by Append
  // and topUp) is never evicted. Example: capacity 100 with A at the front (40) and B (50); adding
  // 30 evicts B and stops at 70.
  while (current_size_ + bytes > capacity_ && lru_list_.size() > keep_front) {
    const auto it = cache_map_.find(lru_list_.back());
    if (it != cache_map_.end()) {
      current_size_ -= it->second.bytes;
      UncountStrays(it->second);
      cache_map_.erase(it);
    }
    lru_list_.pop_back();
  }
}

void LRUCache::Take(Cached& cached, Items* first, Items* last, RowSource source) {
  // Consumes [first, last): ids and metadata are moved into entries, leaving the sources
  // moved-from. Payloads are appended to the rows block, read width bytes each at source.stride
  // from source.rows when that is given, else from each entry's payload. A block still shared with
  // a retrieval is copied first, so readers keep the rows they took. The forms are reset because
  // they were built from the old rows.
  if (!cached.rows) {
    cached.rows = std::make_shared<ombrix_encrypted_index::PayloadRows>();
  } else if (cached.rows.use_count() > 1) {  // a retrieval still reads it
    cached.rows = std::make_shared<ombrix_encrypted_index::PayloadRows>(*cached.rows);
  }
  cached.metadata_form.reset();
  cached.payload_form.reset();
  const size_t needed = cached.entries.size() + static_cast<size_t>(last - first);
  // Grows at least twice over, so repeated appends of single ingested items stay amortized. A
  // first fill takes the exact size.
  if (needed > cached.entries.capacity()) {
    cached.entries.reserve(cached.entries.empty() ? needed : std::max(needed, 2 * cached.entries.capacity()));
  }
  // Reserve hint: width bytes per entry for source rows, plus any payload the entries still hold.
  uint64_t payload_bytes = source.width * static_cast<uint64_t>(last - first);
  for (const Items* entry = first; entry != last; ++entry) payload_bytes += entry->payload.size();
  cached.rows->Reserve(payload_bytes);
  for (Items* entry = first; entry != last; ++entry) {
    if (source.rows != nullptr) {
      cached.rows->Append(source.rows + static_cast<uint64_t>(entry - first) * source.stride, source.width);
    } else {
      cached.rows->Append(entry->payload.data(), entry->payload.size());
    }
    cached.entries.push_back(Items{std::move(entry->item_id), {}, std::move(entry->metadata)});
  }
}

LRUCache::Cached* LRUCache::Find(uint32_t cluster) {
  const auto it = cache_map_.find(cluster);
  return it == cache_map_.end() ? nullptr : &it->second;
}

LRUCache::Cached& LRUCache::Insert(uint32_t cluster, Items* first, Items* last, uint64_t bytes, RowSource source) {
  // Precondition: the cluster is not held, as callers check. Room is made for all the bytes before
  // the node goes to the front, and current_size_ grows only after the map holds the cluster.
  MakeRoom(bytes, 0);
  Cached cached;
  Take(cached, first, last, source);
  lru_list_.push_front(cluster);
  cached.node = lru_list_.begin();
  cached.bytes = bytes;
  Cached* inserted = nullptr;
  try {
    inserted = &cache_map_.emplace(cluster, std::move(cached)).first->second;
  } catch (...) {
    // If emplacing throws, the list node is removed again, so the list and the map keep naming the
    // same clusters.
    lru_list_.pop_front();
    throw;
  }
  current_size_ += bytes;
  return *inserted;
}

void LRUCache::Append(Cached& cached, Items* first, Items* last, uint64_t bytes, RowSource source) {
  // Touch first puts this cluster at the front, so MakeRoom with keep_front 1 cannot evict the
  // cluster being grown.
  Touch(cached);
  MakeRoom(bytes, 1);
  Take(cached, first, last, source);
  cached.bytes += bytes;
  current_size_ += bytes;
}

std::pair<size_t, uint64_t> LRUCache::AdmittedPrefix(const Entries& entries, uint64_t width, uint64_t budget) {
  // Admits entries four at a time, each costing EntrySize plus width, and stops at the first group
  // that would pass budget. Example with budget 100: entries of 20 bytes admit one group of four
  // (80), then the next group reaches 160 and stops there. Entries of 30 bytes admit none, since
  // the first group already totals 120.
  size_t admitted = 0;
  uint64_t admitted_bytes = 0;
  while (admitted < entries.size()) {
    const size_t group_end = std::min(admitted + 4, entries.size());
    uint64_t group_total = admitted_bytes;
    for (size_t i = admitted; i < group_end; ++i) group_total += EntrySize(entries[i]) + width;
    if (group_total > budget) break;
    admitted_bytes = group_total;
    admitted = group_end;
  }
  return {admitted, admitted_bytes};
}

std::vector<Items> LRUCache::getSingle(uint32_t cluster) {
  // Copies every entry except the strays, whatever the counter map says. An absent cluster and one
  // cached empty both give an empty vector.
  Cached* cached = Find(cluster);
  if (cached == nullptr) return {};
  Touch(*cached);
  return CopyEntries(*cached, cached->stray_positions);
}

LRUCache::Entries LRUCache::CopyEntries(const Cached& cached, const std::vector<uint64_t>& left_out) {
  // left_out must hold ascending entry positions, each at most once, because it is walked in step
  // with j. Each copy rebuilds its payload from row j of the block.
  Entries copy;
  copy.reserve(cached.entries.size() - left_out.size());
  auto next_left_out = left_out.begin();
  for (size_t j = 0; j < cached.entries.size(); ++j) {
    if (next_left_out != left_out.end() && *next_left_out == j) {
      ++next_left_out;
      continue;
    }
    const uint8_t* row = cached.rows->row(j);
    copy.push_back(Items{cached.entries[j].item_id, {row, row + cached.rows->size(j)}, cached.entries[j].metadata});
  }
  return copy;
}

void LRUCache::KeepNorms(Cached& cached, ombrix_encrypted_index::RowNormsFunction row_norms) {
  KeepNorms(cached.rows, row_norms);
}

void LRUCache::KeepNorms(std::shared_ptr<ombrix_encrypted_index::PayloadRows>& kept,
                         ombrix_encrypted_index::RowNormsFunction row_norms) {
  // Computes the norms once, and only for a non-empty block of equal-width rows whose width is a
  // whole number of floats, reading each row as width / sizeof(float) floats. A shared block is
  // copied first, so a retrieval holding it sees no change.
  const ombrix_encrypted_index::PayloadRows* rows = kept.get();
  if (rows == nullptr || rows->count == 0 || rows->has_norms() || !rows->uniform() ||
      rows->width % sizeof(float) != 0) {
    return;
  }
  if (kept.use_count() > 1) kept = std::make_shared<ombrix_encrypted_index::PayloadRows>(*rows);
  ombrix_encrypted_index::PayloadRows& own = *kept;
  own.norms.resize(own.count);
  row_norms(reinterpret_cast<const float*>(own.row(0)), own.count, own.width / sizeof(float), own.norms.data());
}

void LRUCache::KeepPayloadForm(Cached& cached, const ombrix_encrypted_index::PayloadForm& payload_form) {
  // A form is built once per key, and a different key rebuilds it. Take, TrimBack and topUp reset
  // it whenever the rows change.
  if (!cached.rows || cached.rows->count == 0) return;
  if (cached.payload_form && cached.payload_form_key == payload_form.key) return;
  cached.payload_form = payload_form.make(*cached.rows);
  cached.payload_form_key = payload_form.key;
}

bool LRUCache::Serves(const Cached* cached, uint32_t counter, std::chrono::steady_clock::time_point now) {
  // An uncached cluster serves only at counter zero, as an empty cluster. A cached one serves only
  // while counted matches the counter and no provisional expiry has passed.
  if (cached == nullptr) return counter == 0;
  if (cached->counted != counter) return false;
  return !cached->expires || now < *cached->expires;
}

// The ids of the strays a lookup served: their hashes in an open-addressed table, for a lookup may
// serve hundreds and a node per id would cost more than the query, each slot with the id it stands
// for, compared on a hash match only. The table is the cache's scratch (StrayIdTable), whose slots
// stamped by an earlier lookup read as empty, so that a lookup neither allocates nor clears it; one
// bit per slot, set where a hash of an id served leads, answers most lookups of an id not served
// without reaching the slots. The ids stay the cache's own (pending) until `Keep` copies them into
// `kept` and points the slots there, which must happen before the cache drops a cluster. Holds at
// most `most` ids.
class LRUCache::ServedStrayIds {
 public:
  ServedStrayIds(std::unordered_set<std::string>& kept, size_t most, StrayIdTable& table)
      : kept_(kept), table_(table), stamp_(++table.lookups) {
    // A new stamp per lookup makes every slot stamped earlier read as free, so the table is never
    // cleared. It only grows, to twice `most` rounded up to a power of two (most 300 gives 1024
    // slots), so at most half the slots are taken and probing stops. The lead bits, one per slot,
    // are reset on each lookup.
    const size_t wanted = most == 0 ? 0 : std::bit_ceil(2 * most);
    if (table_.slots.size() < wanted) table_.slots.assign(wanted, {});
    table_.leads.assign((table_.slots.size() + 63) / 64, 0);
  }

  bool Contains(uint64_t hash, const std::string& id) const {
    // Probing starts at hash & Mask() and walks the taken slots until a free one. The lead bit of
    // that home slot, set by Add, rules out most absent hashes at once, and ids are compared only
    // when the hashes are equal.
    if (table_.slots.empty() || !Leads(hash)) return false;
    for (size_t slot = hash & Mask(); Taken(slot); slot = (slot + 1) & Mask()) {
      if (table_.slots[slot].hash == hash && *table_.slots[slot].id == id) return true;
    }
    return false;
  }

  // Adds an id not contained yet.
  void Add(uint64_t hash, const std::string* id) {
    // The lead bit set is the home slot's, in word slot / 64. Only the pointer is stored: the id
    // stays in the cache's entries until Keep copies it.
    table_.leads[(hash & Mask()) / 64] |= uint64_t{1} << (hash & 63);
    size_t slot = hash & Mask();
    while (Taken(slot)) slot = (slot + 1) & Mask();
    table_.slots[slot] = {hash, id, stamp_};
    pending_ = true;
  }

  void Keep() {
    // Copies each id stamped this lookup into kept, which holds one copy per id, and points the
    // slot at that copy. Set elements do not move on rehash, so the pointers stay valid. Later
    // Adds may point at cache ids again and set pending once more.
    if (!pending_) return;
    for (StrayIdTable::Slot& slot : table_.slots) {
      if (slot.lookup == stamp_) slot.id = &*kept_.insert(*slot.id).first;
    }
    pending_ = false;
  }

 private:
  size_t Mask() const { return table_.slots.size() - 1; }
  bool Taken(size_t slot) const { return table_.slots[slot].lookup == stamp_; }
  bool Leads(uint64_t hash) const { return (table_.leads[(hash & Mask()) / 64] >> (hash & 63) & 1) != 0; }

  std::unordered_set<std::string>& kept_;
  StrayIdTable& table_;  // at most half of its slots taken
  const uint64_t stamp_;
  bool pending_ = false;  // some slot still points at the cache's own id
};

bool LRUCache::AnyStrayHomeChanged(const Cached& cached, const std::vector<uint32_t>& changes) {
  // A stray's home is its home cluster paired with home_changes. The cluster is stale when
  // StrayHomeChanged reports any of these homes changed.
  return std::any_of(cached.stray_homes.begin(), cached.stray_homes.end(), [&](const auto& home) {
    return ombrix_encrypted_index::StrayHomeChanged(home.first, home.second, changes);
  });
}

void LRUCache::MarkSharedStrays(Cached& cached) {
  // Recomputed only when stray_keepers_version_ has moved since the last mark, that is, when some
  // cluster kept or dropped strays. A stray is shared unless exactly one keeper, this cluster,
  // holds its id hash. With no keeper left it gets kAnyCluster, which counts as kept elsewhere.
  // Ids with equal hashes count as one id here, which can only make a stray shared.
  if (cached.shared_marked == stray_keepers_version_) return;
  const uint32_t self = *cached.node;
  cached.shared_strays.clear();
  cached.shared_keepers.clear();
  cached.shared_keeper_ends.clear();
  for (uint32_t s = 0; s < cached.strays.size(); ++s) {
    KeptStray& stray = cached.strays[s];
    const auto [first, last] = stray_id_keepers_.equal_range(stray.id_hash);
    const auto keepers = std::distance(first, last);
    stray.shared = keepers != 1;
    if (!stray.shared) continue;
    cached.shared_strays.push_back(s);
    if (keepers == 0) cached.shared_keepers.push_back(kAnyCluster);
    for (auto it = first; it != last; ++it) {
      if (it->second != self) cached.shared_keepers.push_back(it->second);
    }
    cached.shared_keeper_ends.push_back(static_cast<uint32_t>(cached.shared_keepers.size()));
  }
  cached.hideable_strays.clear();
  cached.hideable_ends.clear();
  // Hideable strays are unshared ones whose home holds them. They are listed per home group in
  // strays_by_home order, with hideable_ends closing each group, so ChooseStrays hides all of a
  // probed home's strays in one run.
  for (size_t h = 0; h < cached.stray_homes.size(); ++h) {
    for (uint32_t i = h == 0 ? 0 : cached.stray_home_ends[h - 1]; i < cached.stray_home_ends[h]; ++i) {
      const uint32_t s = cached.strays_by_home[i];
      if (!cached.strays[s].shared && cached.strays[s].home_holds) {
        cached.hideable_strays.push_back(s);
      }
    }
    cached.hideable_ends.push_back(static_cast<uint32_t>(cached.hideable_strays.size()));
  }
  cached.shared_marked = stray_keepers_version_;
}

void LRUCache::GroupStraysByHome(Cached& cached) {
  // Orders stray indices by (home, home_changes), stably so that ties keep stray order.
  // stray_homes lists each distinct pair once, and stray_home_ends[h] is where group h ends in
  // strays_by_home. Example: homes (5,0), (3,1), (5,0) give order 1, 0, 2, homes (3,1), (5,0) and
  // ends 1, 3.
  std::vector<uint32_t>& order = cached.strays_by_home;
  order.resize(cached.strays.size());
  for (uint32_t s = 0; s < order.size(); ++s) order[s] = s;
  const auto home_of = [&](uint32_t s) {
    return std::pair<uint32_t, uint32_t>{cached.strays[s].home, cached.strays[s].home_changes};
  };
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return home_of(a) < home_of(b); });
  cached.stray_homes.clear();
  cached.stray_home_ends.clear();
  for (uint32_t i = 0; i < order.size(); ++i) {
    if (cached.stray_homes.empty() || cached.stray_homes.back() != home_of(order[i])) {
      if (!cached.stray_homes.empty()) cached.stray_home_ends.push_back(i);
      cached.stray_homes.push_back(home_of(order[i]));
    }
  }
  if (!order.empty()) cached.stray_home_ends.push_back(static_cast<uint32_t>(order.size()));
}

void LRUCache::UncountStrays(const Cached& cached) {
  // Erases one keeper record per kept stray for this cluster, so two strays with equal hashes each
  // remove one. It then bumps the version so every cluster's marks are recomputed. It must run
  // while cached.node still reaches the cluster id.
  if (cached.strays.empty()) return;
  const uint32_t self = *cached.node;
  for (const KeptStray& stray : cached.strays) {
    const auto [first, last] = stray_id_keepers_.equal_range(stray.id_hash);
    const auto it = std::find_if(first, last, [&](const auto& keeper) { return keeper.second == self; });
    if (it != last) stray_id_keepers_.erase(it);
  }
  ++stray_keepers_version_;
}

LRUCache::StrayChoice LRUCache::ChooseStrays(const Cached& cached, const std::vector<uint8_t>& probed,
                                              const std::vector<uint32_t>* changes,
                                              const ServedStrayIds& served_before, bool all_served,
                                              StrayIdTable& scratch) {
  // The served ids are gathered in scratch.served, cleared here, and Lookup adds them to the table
  // only if the cluster ends up served. A changed stray home makes the whole choice stale, with
  // nothing hidden.
  StrayChoice choice{false, scratch.served, {}};
  choice.served.clear();
  if (changes != nullptr && AnyStrayHomeChanged(cached, *changes)) {
    choice.stale = true;
    return choice;
  }
  // A cluster counts as probed when its token is in this lookup. probed is sized to the counter
  // map, so ids past it are never probed.
  const auto is_probed = [&](uint32_t cluster) { return cluster < probed.size() && probed[cluster] != 0; };
  const auto reached_at_home = [&](const KeptStray& stray) { return stray.home_holds && is_probed(stray.home); };
  // Whether stray s is passed over; else it is listed as served.
  const auto passed_over = [&](uint32_t s) {
    const KeptStray& stray = cached.strays[s];
    const std::string& id = cached.entries[cached.stray_positions[s]].item_id;
    const bool at_home = reached_at_home(stray);
    // Reached at its home, it is passed over whatever the lookup served before: that is not looked up.
    const ombrix_encrypted_index::EntryRead read{ombrix_encrypted_index::RecordFound::kElsewhere, false, at_home,
                                                 !at_home && served_before.Contains(stray.id_hash, id)};
    if (ombrix_encrypted_index::PlaceEntry(read) == ombrix_encrypted_index::Placement::kStrayPassedOver) return true;
    choice.served.emplace_back(stray.id_hash, &id);
    return false;
  };
  if (!all_served) {
    // With some token unserved, every stray is decided through PlaceEntry by passed_over. Hidden
    // positions come out ascending because stray_positions is ascending, and CopyEntries needs
    // that order.
    for (uint32_t s = 0; s < cached.strays.size(); ++s) {
      if (passed_over(s)) choice.hidden.push_back(cached.stray_positions[s]);
    }
    return choice;
  }
  // Every token is served: an id that no other cluster keeps as a stray was not served before and
  // is looked for by no later cluster, so such a stray is passed over only where its home is
  // probed and holds it (as PlaceEntry places it), and is not listed as served.
  // The strays passed over, a few of the cluster's, are marked a bit each, then listed in their
  // order.
  std::vector<uint64_t>& hidden = scratch.hidden;
  // One bit per stray index, so hiding a stray twice is harmless and the positions can be listed
  // in stray order at the end.
  hidden.assign((cached.strays.size() + 63) / 64, 0);
  const auto hide = [&](uint32_t s) { hidden[s / 64] |= uint64_t{1} << (s % 64); };
  bool any_hidden = false;
  for (size_t h = 0; h < cached.stray_homes.size(); ++h) {
    const uint32_t home = cached.stray_homes[h].first;
    // Hideable strays are unshared and held by their home, so a probed home reaches them and they
    // are hidden with no lookup of the ids served before.
    if (home >= probed.size() || probed[home] == 0) continue;
    for (uint32_t i = h == 0 ? 0 : cached.hideable_ends[h - 1]; i < cached.hideable_ends[h]; ++i) {
      hide(cached.hideable_strays[i]);
      any_hidden = true;
    }
  }
  // A shared stray whose id no other cluster of the lookup keeps is placed as one no other cluster
  // keeps; the others are looked up among the ids served before and listed.
  for (size_t i = 0; i < cached.shared_strays.size(); ++i) {
    const uint32_t s = cached.shared_strays[i];
    const auto keepers = cached.shared_keepers.begin();
    const bool kept_elsewhere = std::any_of(keepers + (i == 0 ? 0 : cached.shared_keeper_ends[i - 1]),
                                            keepers + cached.shared_keeper_ends[i],
                                            [&](uint32_t keeper) { return keeper == kAnyCluster || is_probed(keeper); });
    // A stray that some probed cluster also keeps, or whose keepers are unknown, goes through
    // PlaceEntry and may be listed as served. Otherwise it is hidden only when it is reached at
    // its probed home.
    if (kept_elsewhere ? passed_over(s) : reached_at_home(cached.strays[s])) {
      hide(s);
      any_hidden = true;
    }
  }
  if (!any_hidden) return choice;
  size_t hidden_count = 0;
  // Counts the hidden bits to size the list, then lists positions from the lowest bit up, clearing
  // each bit with bits &= bits - 1.
  for (const uint64_t bits : hidden) hidden_count += static_cast<size_t>(std::popcount(bits));
  choice.hidden.reserve(hidden_count);
  for (size_t word = 0; word < hidden.size(); ++word) {
    for (uint64_t bits = hidden[word]; bits != 0; bits &= bits - 1) {
      choice.hidden.push_back(cached.stray_positions[word * 64 + std::countr_zero(bits)]);
    }
  }
  return choice;
}

template <typename Served>
CacheLookup<Served> LRUCache::Lookup(const std::vector<uint32_t>& query_tokens,
                                     const std::vector<uint32_t>& counter_map, const std::vector<uint32_t>* changes,
                                     ombrix_encrypted_index::RowNormsFunction row_norms,
                                     ombrix_encrypted_index::MetadataFormFunction metadata_form,
                                     const ombrix_encrypted_index::PayloadForm* payload_form) {
  CacheLookup<Served> result;
  // With no capacity nothing is cached: every token is a miss, returned in query order.
  if (capacity_ == 0) {
    result.hit_and_miss.assign(query_tokens.size(), false);
    result.cache_misses = query_tokens;
    return result;
  }
  CheckBelowCounterMap(query_tokens, counter_map);
  result.hit_and_miss.reserve(query_tokens.size());
  static const Entries kNone;
  const auto now = std::chrono::steady_clock::now();
  size_t kept_strays = 0;
  // Whether every token is served: its cluster serves at its counter and none of its strays' homes
  // changed (nothing else leaves a token unserved before one is missed).
  bool all_served = true;
  // First pass: sums the strays of cached clusters to size the served-id table, and finds whether
  // every token serves with none of its stray homes changed.
  for (uint32_t token : query_tokens) {
    Cached* cached = Find(token);
    if (cached != nullptr) kept_strays += cached->strays.size();
    all_served = all_served && Serves(cached, counter_map[token], now) &&
                 (cached == nullptr || changes == nullptr || !AnyStrayHomeChanged(*cached, *changes));
  }
  ServedStrayIds served_strays(result.stray_ids, kept_strays, stray_ids_);
  std::vector<uint8_t>& probed = stray_ids_.probed;
  if (kept_strays != 0) {
    // Marks each probed cluster. A token listed twice clears all_served, so its strays are served
    // once. This runs only when some cluster keeps strays, because only ChooseStrays reads probed.
    probed.assign(counter_map.size(), 0);
    for (uint32_t token : query_tokens) {
      all_served = all_served && probed[token] == 0;  // a token served twice serves its strays once
      probed[token] = 1;
    }
  }
  bool missed_before = false;
  for (uint32_t token : query_tokens) {
    Cached* cached = Find(token);
    // A cluster is touched whether or not it serves; one that misses is dropped below anyway.
    if (cached != nullptr) Touch(*cached);
    bool serves = Serves(cached, counter_map[token], now);
    std::vector<uint64_t> hidden;  // the positions of the strays it passes over
    stray_ids_.served.clear();
    if (serves && cached != nullptr && !cached->strays.empty()) {
      // Shared marks matter only when every token is served. Otherwise ChooseStrays decides each
      // stray through PlaceEntry and gets the changes to check its homes against.
      if (all_served) MarkSharedStrays(*cached);
      StrayChoice strays =
          ChooseStrays(*cached, probed, all_served ? nullptr : changes, served_strays, all_served, stray_ids_);
      // An earlier cluster not served may reach them first.
      serves = !strays.stale && (strays.served.empty() || !missed_before);
      hidden = std::move(strays.hidden);
    }
    if (serves) {
      result.hit_and_miss.push_back(true);
      // Served ids join the table only once their cluster serves, so a later cluster's strays are
      // compared only against ids actually served.
      for (const auto& [hash, id] : stray_ids_.served) served_strays.Add(hash, id);
      if constexpr (std::is_same_v<Served, ServedCluster>) {
        if (cached != nullptr) {
          if (row_norms != nullptr) KeepNorms(*cached, row_norms);
          if (metadata_form != nullptr && !cached->metadata_form && !cached->entries.empty()) {
            cached->metadata_form = metadata_form(cached->entries);
          }
          if (payload_form != nullptr) KeepPayloadForm(*cached, *payload_form);
          // The view shares the cluster's entries by pointer, plus its rows block and forms, with
          // the hidden stray positions for the reader to skip. A later store, top-up or drop of
          // the cluster changes or frees the entries that pointer reaches, while every writer of
          // rows copies a shared block first.
          const std::vector<uint64_t>* stray_positions = cached->strays.empty() ? nullptr : &cached->stray_positions;
          result.cache_hit.push_back(ServedCluster{&cached->entries, cached->rows, cached->metadata_form,
                                                   cached->payload_form, stray_positions, std::move(hidden)});
        } else {
          // An uncached cluster at counter zero serves as an empty cluster, through the static
          // empty vector kNone.
          result.cache_hit.emplace_back();
          result.cache_hit.back().entries = &kNone;
        }
        // cached_count runs over every entry held, strays included, while the copying branch
        // counts only what CopyEntries kept.
        result.cached_count += result.cache_hit.back().entries->size();
      } else {
        result.cache_hit.push_back(cached != nullptr ? CopyEntries(*cached, hidden) : Entries{});
        result.cached_count += result.cache_hit.back().size();
      }
      // token_offsets records the running count after this token's cluster, which is where its
      // entries end in the served total. A token listed twice keeps the later value.
      result.token_offsets[token] = result.cached_count;
    } else {
      served_strays.Keep();  // the ids may be among what the drop frees
      Drop(token);
      missed_before = true;
      result.hit_and_miss.push_back(false);
      result.cache_misses.push_back(token);
    }
  }
  // Ids added after the last miss still point into cached entries. When any token missed, they are
  // copied into result.stray_ids before returning.
  if (!result.cache_misses.empty()) served_strays.Keep();
  return result;
}

CacheLookupResult LRUCache::getBatch(const std::vector<uint32_t>& query_tokens,
                                     const std::vector<uint32_t>& counter_map) {
  // Copies the entries and checks no changes of stray homes.
  return Lookup<Entries>(query_tokens, counter_map, nullptr);
}

CacheLookupResult LRUCache::getBatch(const std::vector<uint32_t>& query_tokens,
                                     const std::vector<uint32_t>& counter_map, const std::vector<uint32_t>* changes) {
  // Copies the entries. When changes is given, clusters whose stray homes changed miss.
  return Lookup<Entries>(query_tokens, counter_map, changes);
}

CacheLookupView LRUCache::viewBatch(const std::vector<uint32_t>& query_tokens,
                                    const std::vector<uint32_t>& counter_map,
                                    ombrix_encrypted_index::RowNormsFunction row_norms,
                                    ombrix_encrypted_index::MetadataFormFunction metadata_form,
                                    const ombrix_encrypted_index::PayloadForm* payload_form,
                                    const std::vector<uint32_t>* changes) {
  // Serves views that share the cache's entries and rows instead of copies, building norms and
  // forms on the way.
  return Lookup<ServedCluster>(query_tokens, counter_map, changes, row_norms, metadata_form, payload_form);
}

LRUCache::Cached* LRUCache::Store(uint32_t cluster, Entries& entries, RowSource source, bool counted_here) {
  if (capacity_ == 0) return nullptr;
  const auto is_placeholder = [](const Items& entry) { return entry.item_id.empty(); };
  const bool met_placeholders = std::any_of(entries.begin(), entries.end(), is_placeholder);
  // With placeholders the stored entries are copies of the others, their payloads in them.
  Entries readable;
  Entries* stored = &entries;
  // An entry with an empty id is a placeholder. When any is present, the other entries are copied
  // into readable with their payload taken from source row j, so rows stay aligned with entries
  // past the skipped ones. source is then cleared because the payloads now travel in the entries.
  if (met_placeholders) {
    for (size_t j = 0; j < entries.size(); ++j) {
      if (is_placeholder(entries[j])) continue;
      readable.push_back(entries[j]);
      if (source.rows != nullptr) {
        const uint8_t* row = source.rows + j * source.stride;
        readable.back().payload.assign(row, row + source.width);
      }
    }
    stored = &readable;
    source = {};
  }
  const auto it = cache_map_.find(cluster);
  const bool fresh = it == cache_map_.end();
  // A cached cluster keeps what it holds: only the rest of the capacity is open to it.
  const uint64_t budget = fresh ? capacity_ : capacity_ - it->second.bytes;
  // Example: a fresh cluster of ten entries that all fit is inserted whole. If only four fit, it
  // is inserted with four and marked not whole, so it never serves.
  const auto [admitted, admitted_bytes] = AdmittedPrefix(*stored, source.width, budget);
  // Nothing to take changes nothing, unless the cluster's items are all gone: it is cached empty.
  if (admitted == 0 && (entries.empty() || !stored->empty())) return nullptr;

  Items* first = stored->data();
  Items* last = first + admitted;
  Cached* cached = fresh ? nullptr : &it->second;
  if (fresh) {
    cached = &Insert(cluster, first, last, admitted_bytes, source);
  } else {
    Append(*cached, first, last, admitted_bytes, source);
  }
  // whole holds only while every store since insertion admitted everything it stored.
  cached->whole = (fresh || cached->whole) && admitted == stored->size();
  cached->met_placeholders = cached->met_placeholders || met_placeholders;
  // counted adds entries.size(), placeholders included, when the cluster is whole and counted
  // here: ten entries stored fresh give 10, and five more give 15. A store not counted here
  // (putBatch with rows) leaves kNeverServed until settleFetched replaces it.
  if (!cached->whole || !counted_here) {
    cached->counted = kNeverServed;
  } else if (fresh || cached->counted != kNeverServed) {
    cached->counted = (fresh ? 0 : cached->counted) + entries.size();
  }
  return cached;
}

// Counts the entries at once, so the cluster can serve from its next lookup.
void LRUCache::putBatch(uint32_t cluster, std::vector<Items>& entries) { Store(cluster, entries, {}, true); }

std::shared_ptr<const ombrix_encrypted_index::PayloadRows> LRUCache::putBatch(uint32_t cluster,
                                                                             std::vector<Items>& entries,
                                                                             const uint8_t* rows, uint64_t width,
                                                                             uint64_t stride) {
  const bool held_none = Find(cluster) == nullptr;
  const Cached* cached = Store(cluster, entries, {rows, width, stride}, false);
  // Returns the rows block only when the cluster was new and took every entry with no placeholder
  // dropped, so the block holds exactly these entries' rows, in order. Otherwise it returns null.
  if (!held_none || cached == nullptr || cached->entries.size() != entries.size()) return nullptr;
  return cached->rows;
}

void LRUCache::TrimBack(Cached& cached, uint64_t count) {
  // Drops the last count entries, or all of them if count is larger, and subtracts their ids,
  // metadata and rows from both sizes. A shared block is copied first.
  const uint64_t kept = cached.entries.size() - std::min<uint64_t>(count, cached.entries.size());
  uint64_t bytes = 0;
  for (uint64_t j = kept; j < cached.entries.size(); ++j) {
    bytes += EntrySize(cached.entries[j]) + (cached.rows ? cached.rows->size(j) : 0);
  }
  cached.entries.resize(kept);
  if (cached.rows) {
    if (cached.rows.use_count() > 1) {  // a retrieval still reads it
      cached.rows = std::make_shared<ombrix_encrypted_index::PayloadRows>(*cached.rows);
    }
    cached.rows->Truncate(kept);
  }
  cached.metadata_form.reset();
  cached.payload_form.reset();
  cached.bytes -= bytes;
  current_size_ -= bytes;
}

void LRUCache::settleFetched(uint32_t cluster, uint64_t counted, std::vector<StrayEntry> strays,
                             uint64_t strays_in_range, bool provisional) {
  Cached* cached = Find(cluster);
  // Only a whole cluster is settled; an absent or partial one is left as it is.
  if (cached == nullptr || !cached->whole) return;
  if (!cached->strays.empty()) {  // its strays would be held twice
    Drop(cluster);
    return;
  }
  // The last strays_in_range entries are dropped before the strays are kept again at the end.
  if (strays_in_range != 0) TrimBack(*cached, strays_in_range);
  uint64_t stray_bytes = 0;
  // KeepStrays registers the strays before the size check, and a Drop below undoes that through
  // UncountStrays.
  Entries stray_entries = KeepStrays(*cached, strays, stray_bytes);
  if (cached->bytes + stray_bytes > capacity_) {
    Drop(cluster);
    return;
  }
  if (stray_entries.empty()) {
    Touch(*cached);
  } else {
    Append(*cached, stray_entries.data(), stray_entries.data() + stray_entries.size(), stray_bytes, {});
  }
  // From here on the cluster serves at counter counted. A provisional settle also expires after
  // kProvisionalLifetime, and settledCount ignores such a cluster from the start.
  cached->counted = counted;
  if (provisional) cached->expires = std::chrono::steady_clock::now() + kProvisionalLifetime;
}

void LRUCache::forgetPlaceholderClusters() {
  // Clusters are gathered first because Drop erases from cache_map_, which the loop walks.
  std::vector<uint32_t> dropped;
  for (const auto& [cluster, cached] : cache_map_) {
    if (cached.met_placeholders) dropped.push_back(cluster);
  }
  for (uint32_t cluster : dropped) Drop(cluster);
}

void LRUCache::appendIngested(const ombrix_encrypted_index::OmbrixQuantizedVector& batch,
                              const std::vector<uint32_t>& counter_map) {
  if (capacity_ == 0 || batch.input_tokens.empty()) return;
  CheckBelowCounterMap(batch.input_tokens, counter_map);
  for (size_t i = 0; i < batch.input_tokens.size(); ++i) {
    const uint32_t cluster = batch.input_tokens[i];
    const auto it = cache_map_.find(cluster);
    if (it != cache_map_.end()) Touch(it->second);
    const uint64_t counted = it != cache_map_.end() ? it->second.counted : 0;
    // An item is appended only when the cluster's counter is exactly one past what the cache
    // counted; anything else drops the cluster. Example: counted 7 with counter 8 appends and
    // counts 8, while counter 9 drops. An uncached cluster (counted 0) is inserted only at counter
    // 1. A cluster stored but never settled (kNeverServed) is dropped.
    if (!BatchHoldsItem(batch, i) || counted == kNeverServed || uint64_t{counter_map[cluster]} != counted + 1) {
      Drop(cluster);
      continue;
    }
    Items entry = EntryOfItem(batch, i);
    const uint64_t bytes = EntrySize(entry);
    // An entry at least as large as the whole cache is skipped, which leaves the cluster's count
    // behind its counter.
    if (bytes >= capacity_) continue;
    if (it == cache_map_.end()) {
      // A new cluster starts with this one item counted.
      Insert(cluster, &entry, &entry + 1, bytes, {}).counted = 1;
    } else if (it->second.bytes + bytes > capacity_) {
      Drop(cluster);  // the cluster alone would outgrow the cache
    } else {
      Append(it->second, &entry, &entry + 1, bytes, {});
      ++it->second.counted;
    }
  }
}

std::optional<uint64_t> LRUCache::settledCount(uint32_t cluster) const {
  const auto it = cache_map_.find(cluster);
  if (it == cache_map_.end()) return std::nullopt;
  const Cached& cached = it->second;
  // Only a whole, counted, non-provisional cluster reports its count, and topUp relies on this.
  if (!cached.whole || cached.counted == kNeverServed || cached.expires) return std::nullopt;
  return cached.counted;
}

std::vector<std::string_view> OwnEntryIds(const std::vector<Items>& entries,
                                          const std::vector<uint64_t>& stray_positions) {
  // Views of the entries' ids that skip stray_positions, which must be ascending. The views live
  // only as long as those entries.
  std::vector<std::string_view> own;
  own.reserve(entries.size() - std::min(entries.size(), stray_positions.size()));
  auto next_stray = stray_positions.begin();
  for (size_t j = 0; j < entries.size(); ++j) {
    if (next_stray != stray_positions.end() && *next_stray == j) {
      ++next_stray;
      continue;
    }
    own.push_back(entries[j].item_id);
  }
  return own;
}

std::vector<std::string> LRUCache::ids(uint32_t cluster) const {
  const auto it = cache_map_.find(cluster);
  if (it == cache_map_.end()) return {};
  // Copies out the cluster's own ids with strays left out; an absent cluster gives an empty list.
  const std::vector<std::string_view> own = OwnEntryIds(it->second.entries, it->second.stray_positions);
  return {own.begin(), own.end()};
}

std::vector<StrayEntry> LRUCache::strays(uint32_t cluster) const {
  const auto it = cache_map_.find(cluster);
  return it == cache_map_.end() ? std::vector<StrayEntry>{} : StraysOf(it->second);
}

void LRUCache::keepGhosts(uint32_t cluster, std::vector<Ghost> ghosts) {
  Cached* cached = Find(cluster);
  if (cached == nullptr) return;
  // New ghosts replace the old ones and start out not due.
  cached->ghosts = std::move(ghosts);
  cached->ghosts_due = false;
}

void LRUCache::markGhostsDue(const CountedEntries* counted) {
  for (auto& held : cache_map_) {
    const uint32_t cluster = held.first;  // named, not bound: lambdas below capture it
    Cached& cached = held.second;
    // A cluster once due stays due, skipping its ghosts, until keepGhosts. With no counted map,
    // every cluster with ghosts turns due. A ghost of unknown position is due when its key is
    // counted anywhere; any other ghost is due when its key is counted at some place other than
    // this cluster and its position.
    for (const Ghost& ghost : cached.ghosts) {
      if (cached.ghosts_due) break;
      if (counted == nullptr || ghost.position == Ghost::kUnknownPosition) {
        cached.ghosts_due = counted == nullptr || counted->contains(ghost.key);
        continue;
      }
      const auto [first, last] = counted->equal_range(ghost.key);
      cached.ghosts_due = std::any_of(first, last, [&](const auto& entry) {
        return entry.second != std::pair<uint32_t, uint32_t>{cluster, ghost.position};
      });
    }
  }
}

bool LRUCache::anyGhosts() const {
  return std::any_of(cache_map_.begin(), cache_map_.end(),
                     [](const auto& cached) { return !cached.second.ghosts.empty(); });
}

bool LRUCache::ghostsDue(uint32_t cluster) const {
  const auto it = cache_map_.find(cluster);
  return it != cache_map_.end() && it->second.ghosts_due;
}

std::vector<Ghost> LRUCache::ghosts(uint32_t cluster) const {
  const auto it = cache_map_.find(cluster);
  return it == cache_map_.end() ? std::vector<Ghost>{} : it->second.ghosts;
}

const std::vector<std::pair<uint32_t, uint32_t>>& LRUCache::strayHomes(uint32_t cluster) const {
  // Returns a reference into the cache, valid while the cluster is held and unchanged. An absent
  // cluster gives the static empty list.
  static const std::vector<std::pair<uint32_t, uint32_t>> kNone;
  const auto it = cache_map_.find(cluster);
  return it == cache_map_.end() ? kNone : it->second.stray_homes;
}

std::vector<StrayEntry> LRUCache::StraysOf(const Cached& cached) {
  std::vector<StrayEntry> strays;
  strays.reserve(cached.strays.size());
  // Rebuilds each stray with its home fields and an entry copied from the cached id, metadata and
  // payload row.
  for (size_t s = 0; s < cached.strays.size(); ++s) {
    const KeptStray& kept = cached.strays[s];
    const uint64_t position = cached.stray_positions[s];
    const Items& entry = cached.entries[position];
    const uint8_t* row = cached.rows->row(position);
    strays.push_back(StrayEntry{kept.home, kept.home_changes, kept.home_holds,
                                Items{entry.item_id, {row, row + cached.rows->size(position)}, entry.metadata}});
  }
  return strays;
}

LRUCache::Entries LRUCache::KeepStrays(Cached& cached, std::vector<StrayEntry>& strays, uint64_t& bytes) {
  // Keeps each id once per call, the first one seen, adding its bytes to bytes and registering
  // this cluster under the id's std::hash. Positions are numbered after the current entries, so
  // the caller must append the returned entries right after them, as settleFetched and topUp do.
  Entries kept;
  kept.reserve(strays.size());
  std::unordered_set<std::string> ids;
  for (StrayEntry& stray : strays) {
    if (!ids.insert(stray.entry.item_id).second) continue;  // served once: the first one
    bytes += EntrySize(stray.entry);
    const uint64_t id_hash = std::hash<std::string>{}(stray.entry.item_id);
    cached.strays.push_back(KeptStray{stray.home, stray.home_changes, stray.home_holds, id_hash});
    stray_id_keepers_.emplace(id_hash, *cached.node);
    cached.stray_positions.push_back(cached.entries.size() + kept.size());
    kept.push_back(std::move(stray.entry));
  }
  if (!kept.empty()) ++stray_keepers_version_;
  GroupStraysByHome(cached);
  return kept;
}

bool LRUCache::topUp(uint32_t cluster, uint64_t counted, std::vector<Items>& changed, uint64_t replaced_at_least,
                     const std::vector<std::string>& removed, std::vector<StrayEntry>* new_strays) {
  // Only a settled cluster is topped up; otherwise it returns false with nothing changed.
  if (!settledCount(cluster)) return false;
  Cached& cached = cache_map_.at(cluster);
  // The strays go after the entries laid out again, as settleFetched keeps them.
  std::vector<StrayEntry> strays = new_strays != nullptr ? std::move(*new_strays) : StraysOf(cached);
  // What becomes of each entry: kept (null), replaced, or gone (the strays, and the removed ids).
  // Only the ids named are looked up: a top-up changes a few entries of a cluster of many.
  std::vector<const Items*> replacement(cached.entries.size(), nullptr);
  // Every stray goes, to be kept again at the end from strays.
  for (const uint64_t position : cached.stray_positions) replacement[position] = &kRemovedEntry;
  std::unordered_map<std::string_view, const Items*> named;  // id -> its new entry, or kRemovedEntry
  for (const std::string& id : removed) named.emplace(id, &kRemovedEntry);
  // A changed id wins over the same id removed, because insert_or_assign runs after the removals.
  for (const Items& entry : changed) named.insert_or_assign(entry.item_id, &entry);
  std::unordered_set<const Items*> placed;  // the changed entries that replace one
  // The loop stops as soon as every named id has been found.
  for (size_t j = 0; j < cached.entries.size() && !named.empty(); ++j) {
    if (replacement[j] != nullptr) continue;
    const auto it = named.find(cached.entries[j].item_id);
    if (it == named.end()) continue;
    replacement[j] = it->second;
    if (it->second != &kRemovedEntry) placed.insert(it->second);
    named.erase(it);  // an id's first entry is the one it names
  }
  std::vector<Items*> appended;
  // Changed entries that replaced nothing are appended after the kept ones.
  for (Items& entry : changed) {
    if (!placed.contains(&entry)) appended.push_back(&entry);
  }
  const uint64_t replaced = placed.size();
  // bytes starts from the cluster's size, adds each replacing entry in full (its payload included)
  // and takes away each replaced or gone entry together with its row. Example: entries a, b, c
  // with b removed and a' and d changed give replacement a', gone, kept. d is appended and
  // replaced is 1, so replaced_at_least 2 would drop the cluster.
  uint64_t bytes = cached.bytes;
  for (size_t j = 0; j < replacement.size(); ++j) {
    if (replacement[j] == nullptr) continue;
    if (replacement[j] != &kRemovedEntry) bytes += EntrySize(*replacement[j]);
    bytes -= EntrySize(cached.entries[j]) + (cached.rows ? cached.rows->size(j) : 0);
  }
  for (const Items* entry : appended) bytes += EntrySize(*entry);
  uint64_t stray_bytes = 0;
  for (const StrayEntry& stray : strays) stray_bytes += EntrySize(stray.entry);
  // Fewer replacements than the caller requires, or a result past capacity, drops the cluster and
  // returns false.
  if (replaced < replaced_at_least || bytes + stray_bytes > capacity_) {
    Drop(cluster);
    return false;
  }
  RelayRows(cached, replacement);
  // Entries are compacted in place like the rows: replaced ones take the new metadata (their id is
  // the same), and gone ones are skipped.
  size_t kept = 0;
  for (size_t j = 0; j < cached.entries.size(); ++j) {
    if (replacement[j] == &kRemovedEntry) continue;
    if (replacement[j] != nullptr) cached.entries[j].metadata = replacement[j]->metadata;
    if (kept != j) cached.entries[kept] = std::move(cached.entries[j]);
    ++kept;
  }
  cached.entries.resize(kept);
  // The old strays are uncounted and cleared before KeepStrays keeps the new ones.
  UncountStrays(cached);
  cached.strays.clear();
  cached.stray_positions.clear();
  GroupStraysByHome(cached);
  cached.metadata_form.reset();
  cached.payload_form.reset();
  // The cluster leaves current_size_ while it is rebuilt, so MakeRoom below frees room for its
  // whole new size. Touch keeps it at the front, so that MakeRoom spares it.
  current_size_ -= cached.bytes;
  cached.bytes = 0;
  Touch(cached);
  // Take adds the appended entries' rows and ids, then the strays', after the rows laid out again.
  std::vector<Items> tail;
  tail.reserve(appended.size());
  for (Items* entry : appended) tail.push_back(std::move(*entry));
  Take(cached, tail.data(), tail.data() + tail.size(), {});
  // KeepStrays runs after the tail is taken, so stray positions follow the appended entries; it
  // adds the stray bytes to bytes.
  Entries stray_entries = KeepStrays(cached, strays, bytes);
  MakeRoom(bytes, 1);
  Take(cached, stray_entries.data(), stray_entries.data() + stray_entries.size(), {});
  cached.bytes = bytes;
  current_size_ += bytes;
  cached.counted = counted;
  return true;
}

void LRUCache::RelayRows(Cached& cached, const std::vector<const Items*>& replacement) {
  if (!cached.rows) cached.rows = std::make_shared<ombrix_encrypted_index::PayloadRows>();
  const ombrix_encrypted_index::PayloadRows& held = *cached.rows;
  const auto gone = [](const Items* entry) { return entry == &kRemovedEntry; };
  // Rows keep one width when the block is uniform and every replacing payload has that width.
  const bool same_width = held.uniform() && std::all_of(replacement.begin(), replacement.end(), [&](const Items* entry) {
                            return entry == nullptr || gone(entry) || entry->payload.size() == held.width;
                          });
  if (!same_width) {  // laid out again in a block of their own, which no retrieval shares
    auto relaid = std::make_shared<ombrix_encrypted_index::PayloadRows>();
    relaid->Reserve(held.bytes);
    for (size_t j = 0; j < replacement.size(); ++j) {
      if (replacement[j] == nullptr) {
        relaid->Append(held.row(j), held.size(j));
      } else if (!gone(replacement[j])) {
        relaid->Append(replacement[j]->payload.data(), replacement[j]->payload.size());
      }
    }
    cached.rows = std::move(relaid);
    return;
  }
  if (cached.rows.use_count() > 1) {  // a retrieval still reads it
    cached.rows = std::make_shared<ombrix_encrypted_index::PayloadRows>(*cached.rows);
  }
  ombrix_encrypted_index::PayloadRows& rows = *cached.rows;
  // Every row keeps the common width: the replaced ones are written where they lie, then the rows
  // between removed ones move up, a run at a time.
  for (size_t j = 0; j < replacement.size(); ++j) {
    if (replacement[j] != nullptr && !gone(replacement[j])) rows.Write(j, replacement[j]->payload.data());
  }
  uint64_t kept = 0;
  // Example with width 16: replacement kept, gone, kept, kept writes no row and moves rows 2-3 to
  // 1-2 in one MoveRows, leaving three rows.
  for (size_t j = 0; j < replacement.size();) {
    if (gone(replacement[j])) {
      ++j;
      continue;
    }
    size_t end = j;
    while (end < replacement.size() && !gone(replacement[end])) ++end;
    if (kept != j) rows.MoveRows(j, end - j, kept);
    kept += end - j;
    j = end;
  }
  rows.Truncate(kept);
  // The norms were computed from the old rows, so they are dropped.
  rows.norms.clear();
}

void LRUCache::clear() {
  // Every cluster goes along with its keeper records, and the version moves as it does after any
  // change of keepers.
  stray_id_keepers_.clear();
  ++stray_keepers_version_;
  cache_map_.clear();
  lru_list_.clear();
  current_size_ = 0;
}
