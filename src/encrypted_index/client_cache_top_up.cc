// Bringing cached clusters up to date after other writes by reading only what changed: a cluster's
// labels never change once written, so the entries past the count a cached cluster stands for are
// all a write can have added to it, and the dead keys past its removed count name every item a
// write replaced or removed in it since; the records of both are read again. Also the dead keys
// themselves: where they are stored and how a re-layout removes them.
#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/sha3.h"
#include "crypto/tokens.h"
#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

namespace {

// Dead-key labels are those of clusters of ids of their own: a cluster's id with this bit set.
constexpr uint32_t kDeadKeysBit = 0x80000000u;

}  // namespace

std::vector<internal::encrypted_index::SaltsAndSeeds> Client::DeadKeySalts(const std::vector<uint32_t>& clusters) const {
  std::vector<uint32_t> ids(clusters);
  for (uint32_t& id : ids) id |= kDeadKeysBit;
  return internal::encrypted_index::ComputeSaltsAndSeeds(ids, index_key, index_name_key);
}

uint64_t Client::DeadKeyEpochMask() const {
  uint64_t mask = 0;
  for (size_t b = 0; b < std::min<size_t>(removal_epoch_.size(), sizeof mask); ++b) {
    mask |= uint64_t{removal_epoch_[b]} << (8 * b);
  }
  return mask;
}

std::vector<uint64_t> Client::DeadKeyLabels(const std::vector<uint32_t>& removed) const {
  std::vector<uint32_t> clusters, first, end;
  for (uint32_t c = 0; c < removed.size(); ++c) {
    if (removed[c] == 0) continue;
    clusters.push_back(c);
    first.push_back(0);
    end.push_back(removed[c]);
  }
  if (clusters.empty()) return {};
  std::vector<uint32_t> local(clusters.size());
  for (uint32_t t = 0; t < local.size(); ++t) local[t] = t;
  return internal::encrypted_index::cpu::GenerateLabels(local, first, end, DeadKeySalts(clusters),
                                                        static_cast<uint32_t>(tree_depth_));
}

void Client::FindRevivedGhosts() {
  const int64_t now_ms = SystemClockMs();
  bool shrank = ghost_scan_counts_.size() > counter_map.size();
  std::vector<uint32_t> grown, first, end;
  for (uint32_t c = 0; c < counter_map.size(); ++c) {
    const uint32_t scanned = c < ghost_scan_counts_.size() ? ghost_scan_counts_[c] : 0;
    shrank = shrank || counter_map[c] < scanned;
    if (counter_map[c] <= scanned) continue;
    grown.push_back(c);
    first.push_back(scanned);
    end.push_back(counter_map[c]);
  }
  const std::vector<uint32_t> scanned_before = std::move(ghost_scan_counts_);
  ghost_scan_counts_ = counter_map;
  // The entries of a write under way are read again until it ends: their labels may not be
  // written yet.
  for (uint32_t c : grown) {
    if (cluster_marks_.WritesUnderWay(c, now_ms)) ghost_scan_counts_[c] = c < scanned_before.size() ? scanned_before[c] : 0;
  }
  if (!cache.anyGhosts() || (grown.empty() && !shrank)) return;
  if (shrank) {  // counts put back: any entry may be new
    cache.markGhostsDue(nullptr);
    return;
  }
  const internal::encrypted_index::QueryTokens tokens = internal::encrypted_index::cpu::GenerateQueryTokenRanges(
      grown, first, end, salts_and_seeds, static_cast<uint32_t>(tree_depth_));
  if (tokens.labels.empty()) return;
  const std::vector<uint64_t> keys =
      internal::encrypted_index::DecryptItemIdSHAs(index_store->BatchGetItems(tokens.labels), tokens.masks);
  CountedEntries counted;
  for (size_t r = 0; r < grown.size(); ++r) {
    for (uint64_t l = tokens.offsets[r]; l < tokens.offsets[r + 1]; ++l) {
      counted.emplace(keys[l], std::pair<uint32_t, uint32_t>{grown[r], first[r] + static_cast<uint32_t>(l - tokens.offsets[r])});
    }
  }
  cache.markGhostsDue(&counted);
}

void Client::TopUpChangedClusters(const std::vector<uint32_t>& clusters) {
  if (cache.capacity() == 0) return;
  FindRevivedGhosts();
  const int64_t now_ms = SystemClockMs();
  // A stray whose home changed since it was read, or in which a write is under way (that may still
  // replace its record), is read again.
  const auto home_stale = [&](uint32_t home, uint32_t home_changes) {
    return (home < cluster_marks_.changes.size() ? cluster_marks_.changes[home] : 0) != home_changes ||
           cluster_marks_.WritesUnderWay(home, now_ms);
  };
  const auto stale = [&](const StrayEntry& stray) { return home_stale(stray.home, stray.home_changes); };
  // Per changed cluster: its new entries' positions, its new dead keys' ordinals, and whether a
  // write in it is under way (its marks then stay where they were, for the next query to read
  // again what that write changes).
  std::vector<uint32_t> changed, first, end, dead_first, dead_end;
  std::vector<uint8_t> under_way;
  const auto drop = [&](uint32_t cluster) {
    cache.forget(cluster);
    read_marks_.Forget(cluster);
  };
  // Per changed cluster, its ghosts (LRUCache::keepGhosts), and whether they are read again (else
  // they stay, but those the new entries and dead keys read place).
  std::vector<std::vector<Ghost>> ghosts;
  std::vector<uint8_t> ghosts_read;
  for (uint32_t cluster : clusters) {
    if (std::find(changed.begin(), changed.end(), cluster) != changed.end()) continue;
    const bool ghosts_due = cache.ghostsDue(cluster);
    const ReadMarks* marks = read_marks_.Find(cluster);
    if (marks == nullptr) {
      if (ghosts_due) cache.forget(cluster);  // read while no settled marks were known: read it whole
      continue;
    }
    const std::optional<uint64_t> counted = cache.settledCount(cluster);
    if (!counted) {
      read_marks_.Forget(cluster);
      continue;
    }
    const bool writing = cluster_marks_.WritesUnderWay(cluster, now_ms);
    if (!writing && marks->changes == cluster_marks_.changes[cluster] && *counted == counter_map[cluster] &&
        !cache.anyStrayStale(cluster, home_stale) && !ghosts_due) {
      continue;
    }
    if (*counted > counter_map[cluster] || marks->count > *counted ||
        marks->removed > cluster_marks_.removed[cluster]) {
      drop(cluster);
      continue;
    }
    changed.push_back(cluster);
    first.push_back(marks->count);
    end.push_back(counter_map[cluster]);
    dead_first.push_back(marks->removed);
    dead_end.push_back(cluster_marks_.removed[cluster]);
    under_way.push_back(writing);
    // The ghosts among the entries read again are found again.
    std::vector<Ghost> kept_ghosts = cache.ghosts(cluster);
    std::erase_if(kept_ghosts, [&](const Ghost& ghost) {
      return ghost.position != Ghost::kUnknownPosition && ghost.position >= marks->count;
    });
    ghosts.push_back(std::move(kept_ghosts));
    ghosts_read.push_back(ghosts_due);
  }
  if (changed.empty()) return;

  const uint32_t depth = static_cast<uint32_t>(tree_depth_);
  internal::encrypted_index::QueryTokens tokens =
      internal::encrypted_index::cpu::GenerateQueryTokenRanges(changed, first, end, salts_and_seeds, depth);
  std::vector<uint32_t> local(changed.size());
  for (uint32_t t = 0; t < local.size(); ++t) local[t] = t;
  const internal::encrypted_index::QueryTokens dead = internal::encrypted_index::cpu::GenerateQueryTokenRanges(
      local, dead_first, dead_end, DeadKeySalts(changed), depth);
  const size_t new_entries = tokens.labels.size();
  logger->info("Reading " + std::to_string(new_entries) + " new entries and " + std::to_string(dead.labels.size()) +
               " dead keys of " + std::to_string(changed.size()) + " changed cached clusters");
  tokens.labels.insert(tokens.labels.end(), dead.labels.begin(), dead.labels.end());
  tokens.masks.insert(tokens.masks.end(), dead.masks.begin(), dead.masks.end());
  std::vector<uint64_t> keys;
  if (!tokens.labels.empty()) {
    keys = internal::encrypted_index::DecryptItemIdSHAs(index_store->BatchGetItems(tokens.labels), tokens.masks);
  }
  for (size_t l = new_entries; l < keys.size(); ++l) keys[l] ^= DeadKeyEpochMask();
  // The strays whose home changed are read again too, by the keys of their ids.
  std::vector<std::string> stale_ids;
  for (uint32_t cluster : changed) {
    for (const StrayEntry& stray : cache.strays(cluster)) {
      if (stale(stray)) stale_ids.push_back(stray.entry.item_id);
    }
  }
  const std::vector<uint64_t> stale_keys = internal::cryptography::ComputeSHA3256String(stale_ids, data_key);
  // Each key once, in the order of its first label (the strays' last).
  std::unordered_map<uint64_t, size_t> slot_of_key;
  std::vector<uint64_t> unique_keys;
  const auto slot_of = [&](uint64_t key) {
    const auto [it, fresh] = slot_of_key.try_emplace(key, unique_keys.size());
    if (fresh) unique_keys.push_back(key);
    return it->second;
  };
  std::vector<size_t> slot_of_label(keys.size());
  for (size_t l = 0; l < keys.size(); ++l) slot_of_label[l] = slot_of(keys[l]);
  std::unordered_map<std::string, size_t> slot_of_stray;
  for (size_t i = 0; i < stale_ids.size(); ++i) slot_of_stray.emplace(stale_ids[i], slot_of(stale_keys[i]));
  std::vector<std::vector<size_t>> ghost_slots(changed.size());
  for (size_t t = 0; t < changed.size(); ++t) {
    if (ghosts_read[t] != 0) {
      for (const Ghost& ghost : ghosts[t]) ghost_slots[t].push_back(slot_of(ghost.key));
    }
  }
  QueryResult fetched;
  const std::vector<uint32_t> named_cluster = ReadRecordsInto(unique_keys, fetched);
  const auto entry_of = [&](size_t slot) {
    Items entry{fetched.item_ids[slot], {}, fetched.metadata.empty() ? std::string() : fetched.metadata[slot]};
    if (payload_size_ != 0) entry.payload.assign(fetched.payloads.row(slot), fetched.payloads.row(slot) + payload_size_);
    return entry;
  };
  // An entry of the cluster whose record names another one: an earlier version, kept beside the
  // cluster as a whole read keeps it (its home not read with it).
  const auto stray_of = [&](size_t slot) {
    const uint32_t home = named_cluster[slot];
    return StrayEntry{home, home < cluster_marks_.changes.size() ? cluster_marks_.changes[home] : 0, true,
                      entry_of(slot)};
  };

  // The last cluster (position in `changed`) that took each slot: a key repeats within a cluster
  // when an item was stored again there.
  std::vector<size_t> taken_by(unique_keys.size(), changed.size());
  for (size_t t = 0; t < changed.size(); ++t) {
    const uint32_t cluster = changed[t];
    std::vector<Items> entries;
    std::vector<StrayEntry> strays;
    // A new entry whose record is missing (an item removed since, or a record not written yet) is
    // a ghost, as it is to a whole read.
    bool accounted = true;
    std::vector<Ghost> cluster_ghosts;
    const auto place = [&](size_t slot) {
      if (named_cluster[slot] == cluster) {
        entries.push_back(entry_of(slot));
      } else {
        strays.push_back(stray_of(slot));
      }
    };
    std::vector<std::string> removed;
    std::unordered_map<uint64_t, std::string> held;  // key -> id of the cluster's items, on first need
    const auto held_id = [&](uint64_t key) -> const std::string* {
      if (held.empty()) {
        const std::vector<std::string> ids = cache.ids(cluster);
        const std::vector<uint64_t> held_keys = internal::cryptography::ComputeSHA3256String(ids, data_key);
        for (size_t i = 0; i < ids.size(); ++i) held.emplace(held_keys[i], ids[i]);
      }
      const auto it = held.find(key);
      return it == held.end() ? nullptr : &it->second;
    };
    for (uint64_t l = tokens.offsets[t]; l < tokens.offsets[t + 1] && accounted; ++l) {
      const size_t slot = slot_of_label[l];
      if (taken_by[slot] == t) continue;
      taken_by[slot] = t;
      if (!fetched.item_ids[slot].empty()) {
        place(slot);
        continue;
      }
      cluster_ghosts.push_back({unique_keys[slot], first[t] + static_cast<uint32_t>(l - tokens.offsets[t])});
      // An item the cluster holds (read here before, or an earlier entry of it) whose record is gone.
      if (const std::string* id = held_id(unique_keys[slot])) removed.push_back(*id);
    }
    // Each dead key names an entry of the cluster that changed: one of its items, stored again
    // (here or elsewhere), or gone (found among the keys of the ids it holds). A dead key that
    // names none of its items was not stored (a writer of an earlier version, or one that failed
    // before it changed anything): then its new entries must replace as many of its items as died
    // in it.
    bool dead_known = true;
    for (uint64_t l = new_entries + dead.offsets[t]; l < new_entries + dead.offsets[t + 1] && accounted; ++l) {
      const size_t slot = slot_of_label[l];
      if (taken_by[slot] == t) continue;
      taken_by[slot] = t;
      if (!fetched.item_ids[slot].empty()) {
        place(slot);
        continue;
      }
      // The entry of an item deleted stays, as a ghost: the item may be stored again.
      const std::string* id = held_id(unique_keys[slot]);
      const auto ghost = std::find_if(ghosts[t].begin(), ghosts[t].end(),
                                      [&](const Ghost& g) { return g.key == unique_keys[slot]; });
      if (id != nullptr) {
        removed.push_back(*id);
        cluster_ghosts.push_back({unique_keys[slot], Ghost::kUnknownPosition});
      } else if (ghost != ghosts[t].end()) {
        cluster_ghosts.push_back(*ghost);
      } else {
        dead_known = false;
      }
    }
    // The ghosts read again: a record stored since is placed as a whole read places it.
    for (size_t g = 0; g < ghost_slots[t].size(); ++g) {
      const size_t slot = ghost_slots[t][g];
      if (!accounted || taken_by[slot] == t) continue;
      taken_by[slot] = t;
      if (fetched.item_ids[slot].empty()) {
        cluster_ghosts.push_back(ghosts[t][g]);
      } else {
        place(slot);
      }
    }
    if (ghosts_read[t] == 0) {
      for (const Ghost& ghost : ghosts[t]) {
        const auto read = slot_of_key.find(ghost.key);
        if (read == slot_of_key.end() || taken_by[read->second] != t) cluster_ghosts.push_back(ghost);
      }
    }
    // The strays kept before: those of items now read here go, those whose home changed are
    // read again.
    // (in the order of their entries: the earlier ones first).
    std::unordered_set<std::string> read_here;
    for (const Items& entry : entries) read_here.insert(entry.item_id);
    for (const StrayEntry& stray : strays) {
      read_here.insert(stray.entry.item_id);
      removed.push_back(stray.entry.item_id);
    }
    std::vector<StrayEntry> all_strays;
    const std::vector<StrayEntry> kept = cache.strays(cluster);
    for (size_t i = 0; i < kept.size() && accounted; ++i) {
      const StrayEntry& stray = kept[i];
      if (read_here.count(stray.entry.item_id) != 0) continue;
      if (!stale(stray)) {
        all_strays.push_back(stray);
        continue;
      }
      const size_t slot = slot_of_stray.at(stray.entry.item_id);
      if (fetched.item_ids[slot].empty()) {  // removed since: its entry stays, as a ghost
        cluster_ghosts.push_back({unique_keys[slot], Ghost::kUnknownPosition});
        continue;
      }
      // A stray whose home did not hold it, or an item now named here but not among its entries,
      // is placed by a whole read.
      accounted = stray.home_holds && named_cluster[slot] != cluster;
      if (accounted) all_strays.push_back(stray_of(slot));
    }
    std::move(strays.begin(), strays.end(), std::back_inserter(all_strays));
    // A dead key not stored yet by a write under way is read again at the next query.
    const uint64_t died = dead_known || under_way[t] != 0 ? 0 : dead_end[t] - dead_first[t];
    if (!accounted || !cache.topUp(cluster, counter_map[cluster], entries, died, removed, &all_strays)) {
      drop(cluster);
      continue;
    }
    cache.keepGhosts(cluster, std::move(cluster_ghosts));
    if (under_way[t] == 0) {
      read_marks_.Set(cluster, {cluster_marks_.changes[cluster], cluster_marks_.removed[cluster], counter_map[cluster]});
    }
  }
}

}  // namespace ombrix_encrypted_index
