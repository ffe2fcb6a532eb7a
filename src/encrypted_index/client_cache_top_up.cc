// Bringing cached clusters up to date after other writes by reading only what changed: a cluster's
// labels never change once written, so the entries past the count a cached cluster stands for are
// all a write can have added to it, and the dead keys past its removed count name every item a
// write replaced or removed in it since; the records of both are read again. Also the dead keys
// themselves: where they are stored and how a re-layout removes them.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/large_matrix.h"
#include "crypto/sha3.h"
#include "crypto/tokens.h"
#include "encrypted_index/client.h"
#include "encrypted_index/entry_placement.h"

namespace ombrix_encrypted_index {

namespace {

// Dead-key labels are those of clusters of ids of their own: a cluster's id with this bit set.
constexpr uint32_t kDeadKeysBit = 0x80000000u;

}  // namespace

std::vector<internal::encrypted_index::SaltsAndSeeds> Client::DeadKeySalts(const std::vector<uint32_t>& clusters) const {
  std::vector<uint32_t> unknown, ids;
  for (uint32_t cluster : clusters) {
    if (dead_key_salts_.contains(cluster) || std::count(unknown.begin(), unknown.end(), cluster) != 0) continue;
    unknown.push_back(cluster);
    ids.push_back(cluster | kDeadKeysBit);
  }
  if (!ids.empty()) {
    const std::vector<internal::encrypted_index::SaltsAndSeeds> computed =
        internal::encrypted_index::ComputeSaltsAndSeeds(ids, index_key, index_name_key);
    for (size_t i = 0; i < unknown.size(); ++i) dead_key_salts_.emplace(unknown[i], computed[i]);
  }
  std::vector<internal::encrypted_index::SaltsAndSeeds> salts;
  salts.reserve(clusters.size());
  for (uint32_t cluster : clusters) salts.push_back(dead_key_salts_.at(cluster));
  return salts;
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

Client::GhostScan Client::PlanGhostScan() {
  const int64_t now_ms = SystemClockMs();
  bool shrank = ghost_scan_counts_.size() > counter_map.size();
  GhostScan scan;
  for (uint32_t c = 0; c < counter_map.size(); ++c) {
    const uint32_t scanned = c < ghost_scan_counts_.size() ? ghost_scan_counts_[c] : 0;
    shrank = shrank || counter_map[c] < scanned;
    if (counter_map[c] <= scanned) continue;
    scan.clusters.push_back(c);
    scan.first.push_back(scanned);
    scan.end.push_back(counter_map[c]);
  }
  const std::vector<uint32_t> scanned_before = std::move(ghost_scan_counts_);
  ghost_scan_counts_ = counter_map;
  // The entries of a write under way are read again until it ends: their labels may not be
  // written yet.
  for (uint32_t c : scan.clusters) {
    if (cluster_marks_.WritesUnderWay(c, now_ms)) ghost_scan_counts_[c] = c < scanned_before.size() ? scanned_before[c] : 0;
  }
  if (!cache.anyGhosts() || (scan.clusters.empty() && !shrank)) return {};
  if (shrank) {  // counts put back: any entry may be new
    cache.markGhostsDue(nullptr);
    return {};
  }
  return scan;
}

void Client::MarkRevivedGhosts(const GhostScan& scan, const internal::encrypted_index::QueryTokens& tokens,
                               const std::vector<uint64_t>& keys) {
  if (tokens.labels.empty()) return;
  CountedEntries counted;
  for (size_t r = 0; r < scan.clusters.size(); ++r) {
    for (uint64_t l = tokens.offsets[r]; l < tokens.offsets[r + 1]; ++l) {
      counted.emplace(keys[l], std::pair<uint32_t, uint32_t>{scan.clusters[r],
                                                             scan.first[r] + static_cast<uint32_t>(l - tokens.offsets[r])});
    }
  }
  cache.markGhostsDue(&counted);
}

// One cluster being topped up: its read state before, whether a write in it is under way, its
// ghosts (LRUCache::keepGhosts) but those at the positions read again, whether they are read again
// (else they stay, but those the labels read place), the strays it kept before, and its labels
// read: (label, position) in the order read.
struct Client::TopUp {
  uint32_t cluster = 0;
  ClusterReadState before;
  bool writing = false;
  std::vector<Ghost> ghosts;
  bool ghosts_read = false;
  std::vector<StrayEntry> strays;
  std::vector<std::pair<uint64_t, uint32_t>> entry_labels, dead_labels;
};

// The labels a top-up reads, as ranges of positions: the entries' (their clusters, for their
// salts, and the top-up of each range) and the dead keys' (the position of their cluster among
// `dead_clusters`, the clusters whose dead keys are read: the topped-up ones, then the homes of
// strays checked).
struct Client::TopUpLabels {
  std::vector<uint32_t> entry_clusters, entry_first, entry_end, entry_owner;
  std::vector<uint32_t> dead_local, dead_first, dead_end;
  std::vector<uint32_t> dead_clusters;
};

// What a top-up read, for the placement of each cluster's entries.
struct Client::TopUpRead {
  std::vector<uint8_t> absent;        // per label: not written yet (it reads as zeros)
  std::vector<size_t> slot_of_label;  // per label of the topped-up clusters: the slot of its key
  // Each key read once (a slot), in the order of its first label (the strays' last), and per slot
  // the record read (no id: missing) and the cluster it names.
  std::vector<uint64_t> unique_keys;
  std::unordered_map<uint64_t, size_t> slot_of_key;
  std::unordered_map<std::string, size_t> slot_of_stray;  // of the strays read again, by id
  QueryResult fetched;
  std::vector<uint32_t> named_cluster;
  // Per slot, the last top-up that took it: a key repeats within a cluster when an item was
  // stored again there.
  std::vector<size_t> taken_by;
  std::unordered_map<std::string, uint64_t> key_of_candidate;  // of the strays whose homes changed
  // The homes of strays whose dead keys were read, and per home, the last position among its dead
  // keys read of each key, and those of its dead keys not written yet.
  std::unordered_set<uint32_t> homes_checked;
  std::unordered_map<uint32_t, std::unordered_map<uint64_t, uint32_t>> home_dead;
  std::unordered_map<uint32_t, std::vector<uint32_t>> home_absent;

  bool missing(size_t slot) const { return fetched.item_ids[slot].empty(); }
  // The entry read at `slot`, with its payload of `payload_size` bytes.
  Items EntryAt(size_t slot, uint64_t payload_size) const {
    Items entry{fetched.item_ids[slot], {}, fetched.metadata.empty() ? std::string() : fetched.metadata[slot]};
    if (payload_size != 0) entry.payload.assign(fetched.payloads.row(slot), fetched.payloads.row(slot) + payload_size);
    return entry;
  }
  // The entry read at `slot` as an earlier version's whose record names another cluster, kept beside
  // the cluster as a whole read keeps it (its home not read with it), at its home's change mark in
  // `changes`.
  StrayEntry StrayAt(size_t slot, const std::vector<uint32_t>& changes, uint64_t payload_size) const {
    const uint32_t home = named_cluster[slot];
    return StrayEntry{home, HomeChangeMark(changes, home), true, EntryAt(slot, payload_size)};
  }
};

// What the labels, due keys and ghosts a top-up read place in its cluster (see PlaceEntry).
struct Client::TopUpPlaced {
  std::vector<Items> entries;
  std::vector<StrayEntry> strays;
  std::vector<std::string> removed;  // ids of the cluster's items
  std::vector<Ghost> ghosts;
  // The roles each key whose record was found was read in (the due keys' included), and the
  // labels read again at the next query (see ClusterReadState).
  std::unordered_map<uint64_t, uint8_t> roles;
  std::vector<ClusterReadState::DueLabel> due_labels;
  // False when, with no write under way, a dead key read named none of the cluster's items or
  // ghosts and no record: a write that stored no dead key (see TopUpChangedClusters).
  bool dead_known = true;
};

void Client::TopUpChangedClusters(const std::vector<uint32_t>& clusters) {
  if (cache.capacity() == 0) return;
  const GhostScan scan = PlanGhostScan();
  const int64_t now_ms = SystemClockMs();
  TopUpLabels labels;
  std::vector<TopUp> topups = PlanTopUps(clusters, now_ms, labels);
  if (topups.empty() && scan.clusters.empty()) return;
  TopUpRead read;
  const size_t own_dead_ranges = labels.dead_local.size();
  const std::unordered_map<uint32_t, size_t> range_of_home = PlanStrayHomeChecks(topups, now_ms, labels);
  // Then the dead keys past those the remembered records stand checked up to, where no range above
  // reads them already (unless only the scan for revived ghosts reads: a record not checked is read
  // again).
  for (const auto& [home, first] :
       topups.empty() ? std::unordered_map<uint32_t, uint32_t>() : remembered_records_.DeadKeysToCheck(cluster_marks_)) {
    bool read_above = false;
    for (size_t r = 0; r < labels.dead_local.size() && !read_above; ++r) {
      read_above = labels.dead_clusters[labels.dead_local[r]] == home && labels.dead_first[r] <= first &&
                   labels.dead_end[r] == cluster_marks_.removed[home];
    }
    if (read_above) continue;
    labels.dead_local.push_back(static_cast<uint32_t>(labels.dead_clusters.size()));
    labels.dead_clusters.push_back(home);
    labels.dead_first.push_back(first);
    labels.dead_end.push_back(cluster_marks_.removed[home]);
  }

  const uint32_t depth = static_cast<uint32_t>(tree_depth_);
  internal::encrypted_index::QueryTokens tokens = internal::encrypted_index::cpu::GenerateQueryTokenRanges(
      labels.entry_clusters, labels.entry_first, labels.entry_end, salts_and_seeds, depth);
  const internal::encrypted_index::QueryTokens dead = internal::encrypted_index::cpu::GenerateQueryTokenRanges(
      labels.dead_local, labels.dead_first, labels.dead_end, DeadKeySalts(labels.dead_clusters), depth);
  // The entries counted since the last scan for revived ghosts are read in the same request.
  const internal::encrypted_index::QueryTokens scanned =
      scan.clusters.empty() ? internal::encrypted_index::QueryTokens()
                            : internal::encrypted_index::cpu::GenerateQueryTokenRanges(scan.clusters, scan.first,
                                                                                        scan.end, salts_and_seeds, depth);
  const size_t new_entries = tokens.labels.size();
  logger->info("Reading " + std::to_string(new_entries) + " new entries and " + std::to_string(dead.labels.size()) +
               " dead keys of " + std::to_string(topups.size()) + " changed cached clusters");
  tokens.labels.insert(tokens.labels.end(), dead.labels.begin(), dead.labels.end());
  tokens.masks.insert(tokens.masks.end(), dead.masks.begin(), dead.masks.end());
  const size_t topped_up_labels = tokens.labels.size();
  // The scan's labels that a top-up reads already (its new entries) are read once.
  std::unordered_map<uint64_t, size_t> read_at;
  for (size_t l = 0; l < new_entries && !scanned.labels.empty(); ++l) read_at.emplace(tokens.labels[l], l);
  std::vector<size_t> scanned_at(scanned.labels.size());
  for (size_t l = 0; l < scanned.labels.size(); ++l) {
    const auto [at, fresh] = read_at.try_emplace(scanned.labels[l], tokens.labels.size());
    if (fresh) {
      tokens.labels.push_back(scanned.labels[l]);
      tokens.masks.push_back(scanned.masks[l]);
    }
    scanned_at[l] = at->second;
  }
  std::vector<uint64_t> keys = ReadTopUpKeys(tokens, new_entries, dead, labels);
  std::vector<uint64_t> scanned_keys(scanned.labels.size());
  for (size_t l = 0; l < scanned_keys.size(); ++l) scanned_keys[l] = keys[scanned_at[l]];
  MarkRevivedGhosts(scan, scanned, scanned_keys);
  keys.resize(topped_up_labels);
  tokens.labels.resize(topped_up_labels);
  tokens.masks.resize(topped_up_labels);
  if (!PlanGhostReads(clusters, now_ms, topups)) return;
  // A label not written yet reads as zeros (its key is its mask): a write under way writes it later.
  std::vector<uint8_t>& absent = read.absent;
  absent.resize(keys.size());
  for (size_t l = 0; l < keys.size(); ++l) absent[l] = keys[l] == tokens.masks[l];
  for (size_t l = new_entries; l < keys.size(); ++l) keys[l] ^= DeadKeyEpochMask();
  const size_t own_labels = new_entries + dead.offsets[own_dead_ranges];
  for (size_t r = 0; r < labels.dead_local.size(); ++r) {
    const size_t begin = new_entries + dead.offsets[r], end = new_entries + dead.offsets[r + 1];
    if (end - begin != labels.dead_end[r] - labels.dead_first[r]) continue;
    const uint32_t cluster = labels.dead_clusters[labels.dead_local[r]];
    const std::vector<uint64_t> range_keys(keys.begin() + begin, keys.begin() + end);
    const std::vector<uint8_t> range_absent(absent.begin() + begin, absent.begin() + end);
    known_dead_keys_.Note(cluster, labels.dead_first[r], range_keys, range_absent);
    remembered_records_.CheckDeadKeys(cluster, labels.dead_first[r], range_keys, range_absent,
                                      cluster_marks_.WritesUnderWay(cluster, now_ms));
  }
  for (const auto& [home, range] : range_of_home) {
    read.homes_checked.insert(home);
    for (uint64_t l = dead.offsets[range]; l < dead.offsets[range + 1]; ++l) {
      const uint32_t position = labels.dead_first[range] + static_cast<uint32_t>(l - dead.offsets[range]);
      if (absent[new_entries + l] != 0) {
        read.home_absent[home].push_back(position);
      } else {
        read.home_dead[home][keys[new_entries + l]] = position;
      }
    }
  }
  // The strays read again, by the keys of their ids.
  std::vector<std::string> candidate_ids;
  for (const TopUp& topup : topups) {
    for (const StrayEntry& stray : topup.strays) {
      if (StraysToCheck(topup.before, stray.home, stray.home_changes, cluster_marks_, now_ms)) {
        candidate_ids.push_back(stray.entry.item_id);
      }
    }
  }
  const std::vector<uint64_t> candidate_keys = internal::cryptography::ComputeSHA3256String(candidate_ids, data_key);
  for (size_t i = 0; i < candidate_ids.size(); ++i) read.key_of_candidate.emplace(candidate_ids[i], candidate_keys[i]);
  std::vector<std::string> stale_ids;
  std::vector<uint64_t> stale_keys;
  for (const TopUp& topup : topups) {
    for (const StrayEntry& stray : topup.strays) {
      if (!StrayReadAgain(topup, stray, read, now_ms)) continue;
      stale_ids.push_back(stray.entry.item_id);
      stale_keys.push_back(read.key_of_candidate.at(stray.entry.item_id));
    }
  }
  // Each key once, in the order of its first label (the strays' last).
  const auto slot_of = [&](uint64_t key) {
    const auto [it, fresh] = read.slot_of_key.try_emplace(key, read.unique_keys.size());
    if (fresh) read.unique_keys.push_back(key);
    return it->second;
  };
  read.slot_of_label.resize(own_labels);
  for (size_t l = 0; l < own_labels; ++l) read.slot_of_label[l] = slot_of(keys[l]);
  for (const TopUp& topup : topups) {
    for (const auto& due : topup.before.due_keys) slot_of(due.first);
    if (topup.ghosts_read) {
      for (const Ghost& ghost : topup.ghosts) slot_of(ghost.key);
    }
  }
  for (size_t i = 0; i < stale_ids.size(); ++i) read.slot_of_stray.emplace(stale_ids[i], slot_of(stale_keys[i]));
  read.named_cluster = ReadChangedRecords(read.unique_keys, read.fetched);
  for (size_t r = 0; r < labels.entry_owner.size(); ++r) {
    for (uint64_t l = tokens.offsets[r]; l < tokens.offsets[r + 1]; ++l) {
      topups[labels.entry_owner[r]].entry_labels.emplace_back(l, labels.entry_first[r] + static_cast<uint32_t>(l - tokens.offsets[r]));
    }
  }
  for (size_t r = 0; r < own_dead_ranges; ++r) {
    for (uint64_t l = dead.offsets[r]; l < dead.offsets[r + 1]; ++l) {
      topups[labels.dead_local[r]].dead_labels.emplace_back(new_entries + l,
                                                     labels.dead_first[r] + static_cast<uint32_t>(l - dead.offsets[r]));
    }
  }
  read.taken_by.assign(read.unique_keys.size(), topups.size());
  for (size_t t = 0; t < topups.size(); ++t) PlaceTopUp(topups[t], t, read, now_ms);
}

std::vector<uint64_t> Client::ReadTopUpKeys(const internal::encrypted_index::QueryTokens& tokens, size_t dead_at,
                                            const internal::encrypted_index::QueryTokens& dead,
                                            const TopUpLabels& labels) {
  std::vector<uint64_t> keys(tokens.labels.size());
  std::vector<uint8_t> kept(tokens.labels.size(), 0);
  known_dead_keys_.Prune(cluster_marks_.removed);
  const uint64_t epoch_mask = DeadKeyEpochMask();
  for (size_t r = 0; r < labels.dead_local.size(); ++r) {
    if (dead.offsets[r + 1] - dead.offsets[r] != labels.dead_end[r] - labels.dead_first[r]) continue;
    const uint32_t cluster = labels.dead_clusters[labels.dead_local[r]];
    for (uint64_t l = dead.offsets[r]; l < dead.offsets[r + 1]; ++l) {
      const std::optional<uint64_t> key =
          known_dead_keys_.Find(cluster, labels.dead_first[r] + static_cast<uint32_t>(l - dead.offsets[r]));
      if (!key) continue;
      keys[dead_at + l] = *key ^ epoch_mask;  // as read: the caller unmasks every dead key read
      kept[dead_at + l] = 1;
    }
  }
  std::vector<uint64_t> unread_labels, unread_masks;
  std::vector<size_t> unread_at;
  for (size_t l = 0; l < tokens.labels.size(); ++l) {
    if (kept[l] != 0) continue;
    unread_labels.push_back(tokens.labels[l]);
    unread_masks.push_back(tokens.masks[l]);
    unread_at.push_back(l);
  }
  if (unread_labels.empty()) return keys;
  const std::vector<uint64_t> read =
      internal::encrypted_index::DecryptItemIdSHAs(ReadLabels(unread_labels), unread_masks);
  for (size_t u = 0; u < read.size(); ++u) keys[unread_at[u]] = read[u];
  return keys;
}

std::vector<Client::TopUp> Client::PlanTopUps(const std::vector<uint32_t>& clusters, int64_t now_ms,
                                              TopUpLabels& labels) {
  std::vector<TopUp> topups;
  for (uint32_t cluster : clusters) {
    if (std::any_of(topups.begin(), topups.end(), [&](const TopUp& t) { return t.cluster == cluster; })) continue;
    const bool ghosts_due = cache.ghostsDue(cluster);
    const ClusterReadState* before = read_marks_.Find(cluster);
    if (before == nullptr) {
      if (ghosts_due) cache.forget(cluster);  // read while no settled marks were known: read it whole
      continue;
    }
    const std::optional<uint64_t> counted = cache.settledCount(cluster);
    if (!counted) {
      read_marks_.Forget(cluster);
      continue;
    }
    const ReadMarks now{cluster_marks_.changes[cluster], cluster_marks_.removed[cluster], counter_map[cluster]};
    if (before->read == now && *counted == now.count && !before->due() &&
        !AnyStraysToCheck(*before, cache.strayHomes(cluster), cluster_marks_, now_ms) &&
        !ghosts_due) {
      continue;
    }
    if (*counted > now.count || before->read.count > *counted || before->read.removed > now.removed) {
      DropTopUp(cluster);
      continue;
    }
    const uint32_t owner = static_cast<uint32_t>(topups.size());
    const auto read_entries = [&](uint32_t first, uint32_t end) {
      labels.entry_clusters.push_back(cluster);
      labels.entry_first.push_back(first);
      labels.entry_end.push_back(end);
      labels.entry_owner.push_back(owner);
    };
    const auto read_dead = [&](uint32_t first, uint32_t end) {
      labels.dead_local.push_back(owner);
      labels.dead_first.push_back(first);
      labels.dead_end.push_back(end);
    };
    read_entries(before->read.count, now.count);
    read_dead(before->read.removed, now.removed);
    for (const ClusterReadState::DueLabel& due : before->due_labels) {
      if (due.role == kNewEntry) {
        read_entries(due.position, due.position + 1);
      } else {
        read_dead(due.position, due.position + 1);
      }
    }
    TopUp& topup = topups.emplace_back();
    topup.cluster = cluster;
    topup.before = *before;
    topup.writing = cluster_marks_.WritesUnderWay(cluster, now_ms);
    topup.ghosts_read = ghosts_due;
    topup.strays = cache.strays(cluster);
    // The ghosts among the entries read again are found again.
    topup.ghosts = cache.ghosts(cluster);
    std::erase_if(topup.ghosts, [&](const Ghost& ghost) {
      return ghost.position != Ghost::kUnknownPosition &&
             (ghost.position >= before->read.count ||
              std::count(before->due_labels.begin(), before->due_labels.end(),
                         ClusterReadState::DueLabel{kNewEntry, ghost.position}) != 0);
    });
  }
  return topups;
}

bool Client::PlanGhostReads(const std::vector<uint32_t>& clusters, int64_t now_ms, std::vector<TopUp>& topups) {
  std::vector<uint32_t> due_only;
  for (uint32_t cluster : clusters) {
    if (!cache.ghostsDue(cluster)) continue;
    const auto planned = std::find_if(topups.begin(), topups.end(), [&](const TopUp& t) { return t.cluster == cluster; });
    if (planned != topups.end()) {
      planned->ghosts_read = true;
    } else if (std::count(due_only.begin(), due_only.end(), cluster) == 0) {
      due_only.push_back(cluster);
    }
  }
  // A cluster planned only now changed nothing since it was read, so its top-up needs no labels:
  // one that would (its marks moved since all the others were planned) is read whole when next probed.
  TopUpLabels unread;
  std::vector<TopUp> planned = PlanTopUps(due_only, now_ms, unread);
  std::vector<uint8_t> needs_labels(planned.size(), 0);
  for (size_t r = 0; r < unread.entry_owner.size(); ++r) {
    if (unread.entry_first[r] != unread.entry_end[r]) needs_labels[unread.entry_owner[r]] = 1;
  }
  for (size_t r = 0; r < unread.dead_local.size(); ++r) {
    if (unread.dead_first[r] != unread.dead_end[r]) needs_labels[unread.dead_local[r]] = 1;
  }
  for (size_t t = 0; t < planned.size(); ++t) {
    if (needs_labels[t] != 0) {
      DropTopUp(planned[t].cluster);
    } else {
      topups.push_back(std::move(planned[t]));
    }
  }
  return !topups.empty();
}

std::unordered_map<uint32_t, size_t> Client::PlanStrayHomeChecks(const std::vector<TopUp>& topups, int64_t now_ms,
                                                                 TopUpLabels& labels) const {
  for (const TopUp& topup : topups) labels.dead_clusters.push_back(topup.cluster);
  std::unordered_map<uint32_t, size_t> range_of_home;
  for (const TopUp& topup : topups) {
    for (const StrayEntry& stray : topup.strays) {
      const auto checked = topup.before.stray_homes.find(stray.home);
      if (!StraysToCheck(topup.before, stray.home, stray.home_changes, cluster_marks_, now_ms) ||
          checked == topup.before.stray_homes.end()) {
        continue;
      }
      const auto [range, fresh] = range_of_home.try_emplace(stray.home, labels.dead_local.size());
      if (fresh) {
        labels.dead_local.push_back(static_cast<uint32_t>(labels.dead_clusters.size()));
        labels.dead_clusters.push_back(stray.home);
        labels.dead_first.push_back(checked->second);
        labels.dead_end.push_back(std::max(checked->second, cluster_marks_.removed[stray.home]));
      }
      labels.dead_first[range->second] = std::min(labels.dead_first[range->second], checked->second);
    }
  }
  return range_of_home;
}

void Client::DropTopUp(uint32_t cluster) {
  cache.forget(cluster);
  read_marks_.Forget(cluster);
}

bool Client::StrayReadAgain(const TopUp& topup, const StrayEntry& stray, const TopUpRead& read, int64_t now_ms) const {
  if (!StraysToCheck(topup.before, stray.home, stray.home_changes, cluster_marks_, now_ms)) return false;
  const auto checked = topup.before.stray_homes.find(stray.home);
  if (checked == topup.before.stray_homes.end()) return true;
  const auto named = read.home_dead.find(stray.home);
  if (named == read.home_dead.end()) return false;
  const auto it = named->second.find(read.key_of_candidate.at(stray.entry.item_id));
  return it != named->second.end() && it->second >= checked->second;
}

Client::TopUpPlaced Client::PlaceReadEntries(const TopUp& topup, size_t t, TopUpRead& read) {
  const uint32_t cluster = topup.cluster;
  TopUpPlaced placed;
  placed.roles = topup.before.due_keys;
  const auto take = [&](size_t slot) {
    const bool fresh = read.taken_by[slot] != t;
    read.taken_by[slot] = t;
    return fresh;
  };
  // The ids of the cluster's items, on first need. The item a key names is the one whose id is
  // kept for it (item_key_ids_), if the cluster holds that id; else every id it holds is hashed
  // (and kept), and looked up by its key from then on.
  std::optional<std::vector<std::string>> held_ids;
  std::optional<std::unordered_map<uint64_t, size_t>> held_at;  // key -> position in held_ids
  const auto held_id = [&](uint64_t key) -> const std::string* {
    if (!held_ids) held_ids = cache.ids(cluster);
    if (!held_at) {
      if (const std::string* kept = item_key_ids_.Find(key)) {
        const auto it = std::find(held_ids->begin(), held_ids->end(), *kept);
        return it == held_ids->end() ? nullptr : &*it;
      }
      const std::vector<uint64_t> held_keys = internal::cryptography::ComputeSHA3256String(*held_ids, data_key);
      item_key_ids_.Note(held_keys, *held_ids);
      held_at.emplace();
      for (size_t i = 0; i < held_ids->size(); ++i) held_at->emplace(held_keys[i], i);
    }
    const auto it = held_at->find(key);
    return it == held_at->end() ? nullptr : &(*held_ids)[it->second];
  };
  // Places the record read at `slot`: a top-up keeps every stray, for each lookup chooses those it
  // serves. A missing record removes the item the cluster holds when `removes` (its entry's ghost
  // is the caller's to keep).
  const auto place = [&](size_t slot, bool removes) {
    const RecordFound found = FoundFrom(cluster, read.missing(slot), read.named_cluster[slot]);
    const std::string* id = found == RecordFound::kMissing && removes ? held_id(read.unique_keys[slot]) : nullptr;
    const Placement placement = PlaceEntry({found, id != nullptr});
    if (placement == Placement::kOwn) placed.entries.push_back(read.EntryAt(slot, payload_size_));
    if (placement == Placement::kStrayKept) placed.strays.push_back(read.StrayAt(slot, cluster_marks_.changes, payload_size_));
    if (placement == Placement::kItemRemoved) placed.removed.push_back(*id);
    return placement;
  };
  // A new entry whose record is missing (an item removed since, or a record not written yet) is
  // a ghost, as it is to a whole read.
  for (const auto& [label, position] : topup.entry_labels) {
    const size_t slot = read.slot_of_label[label];
    if (read.absent[label] != 0 && topup.writing) {
      placed.due_labels.push_back({kNewEntry, position});
      continue;
    }
    if (read.absent[label] == 0) placed.roles[read.unique_keys[slot]] |= kNewEntry;
    if (take(slot) && IsGhost(place(slot, true))) placed.ghosts.push_back({read.unique_keys[slot], position});
  }
  // Each dead key names an entry of the cluster that changed: one of its items, stored again
  // (here or elsewhere), or gone (found among the keys of the ids it holds). A dead key that
  // names none of its items was not stored (a writer of an earlier version, one that failed
  // before it changed anything, or one still under way): then, once no write is under way, its
  // new entries must replace as many of its items as died in it.
  for (const auto& [label, position] : topup.dead_labels) {
    const size_t slot = read.slot_of_label[label];
    const uint64_t key = read.unique_keys[slot];
    if (read.absent[label] != 0 && topup.writing) {
      placed.due_labels.push_back({kDeadKey, position});
      continue;
    }
    if (read.absent[label] == 0) placed.roles[key] |= kDeadKey;
    if (!take(slot)) continue;
    const Placement placement = place(slot, true);
    const auto ghost = std::find_if(topup.ghosts.begin(), topup.ghosts.end(), [&](const Ghost& g) { return g.key == key; });
    if (placement == Placement::kItemRemoved) {
      placed.ghosts.push_back({key, Ghost::kUnknownPosition});
    } else if (placement != Placement::kGhost) {
      continue;
    } else if (ghost != topup.ghosts.end()) {
      placed.ghosts.push_back(*ghost);
    } else if (!topup.writing) {
      placed.dead_known = false;
    }
  }
  // The due keys and the ghosts read again: a record stored since is placed as a whole read
  // places it.
  for (const auto& due : topup.before.due_keys) {
    const size_t slot = read.slot_of_key.at(due.first);
    if (take(slot) && IsGhost(place(slot, true))) placed.ghosts.push_back({due.first, Ghost::kUnknownPosition});
  }
  for (const Ghost& ghost : topup.ghosts) {
    const auto found = read.slot_of_key.find(ghost.key);
    const bool read_now = found != read.slot_of_key.end() && (topup.ghosts_read || read.taken_by[found->second] == t);
    if (!read_now) {
      placed.ghosts.push_back(ghost);
    } else if (take(found->second) && IsGhost(place(found->second, false))) {
      placed.ghosts.push_back(ghost);
    }
  }
  return placed;
}

void Client::PlaceTopUp(const TopUp& topup, size_t t, TopUpRead& read, int64_t now_ms) {
  const uint32_t cluster = topup.cluster;
  TopUpPlaced placed = PlaceReadEntries(topup, t, read);
  // The strays kept before: those of items now read here go, those whose home changed are
  // read again (in the order of their entries: the earlier ones first).
  std::unordered_set<std::string> read_here;
  for (const Items& entry : placed.entries) read_here.insert(entry.item_id);
  for (const StrayEntry& stray : placed.strays) {
    read_here.insert(stray.entry.item_id);
    placed.removed.push_back(stray.entry.item_id);
  }
  bool accounted = true;
  std::vector<StrayEntry> all_strays;
  // Per home, the first of its dead keys that named a stray whose record a write under way there
  // may still replace: checked again from there.
  std::unordered_map<uint32_t, uint32_t> recheck_from;
  std::vector<uint32_t> fresh_homes;  // of the strays read now
  for (size_t i = 0; i < topup.strays.size() && accounted; ++i) {
    const StrayEntry& stray = topup.strays[i];
    if (read_here.count(stray.entry.item_id) != 0) continue;
    if (!StrayReadAgain(topup, stray, read, now_ms)) {  // current as of now
      all_strays.push_back(stray);
      all_strays.back().home_changes = HomeChangeMark(cluster_marks_.changes, stray.home);
      continue;
    }
    const size_t slot = read.slot_of_stray.at(stray.entry.item_id);
    const std::optional<Placement> again =
        PlaceStrayAgain(FoundFrom(cluster, read.missing(slot), read.named_cluster[slot]), stray.home_holds);
    accounted = again.has_value();
    if (!accounted) break;
    if (*again == Placement::kGhost) {  // removed since: its entry stays, as a ghost
      placed.ghosts.push_back({read.unique_keys[slot], Ghost::kUnknownPosition});
      continue;
    }
    all_strays.push_back(read.StrayAt(slot, cluster_marks_.changes, payload_size_));
    fresh_homes.push_back(all_strays.back().home);
    std::unordered_map<uint64_t, uint32_t>& home_dead = read.home_dead[stray.home];
    const auto named = home_dead.find(read.key_of_candidate.at(stray.entry.item_id));
    if (named != home_dead.end() && read.named_cluster[slot] == stray.home &&
        cluster_marks_.WritesUnderWay(stray.home, now_ms)) {
      const auto [from, fresh] = recheck_from.try_emplace(stray.home, named->second);
      if (!fresh) from->second = std::min(from->second, named->second);
    }
  }
  ClusterReadState after;
  after.read = {cluster_marks_.changes[cluster], cluster_marks_.removed[cluster], counter_map[cluster]};
  // The homes whose dead keys were read now stand checked further.
  after.stray_homes = topup.before.stray_homes;
  for (auto& [home, checked] : after.stray_homes) {
    if (!read.homes_checked.contains(home)) continue;
    const auto again = recheck_from.find(home);
    checked = CheckedUpTo(home, checked, read.home_absent[home],
                          again == recheck_from.end() ? std::nullopt : std::optional<uint32_t>(again->second),
                          cluster_marks_, now_ms);
  }
  for (const StrayEntry& stray : placed.strays) fresh_homes.push_back(stray.home);
  const ClusterMarkList settled = read_marks_.SettledRemoved(fresh_homes);
  for (uint32_t home : fresh_homes) {
    const auto mark = settled.find(home);
    if (mark == settled.end()) {
      after.stray_homes.erase(home);
    } else {
      const auto [it, fresh] = after.stray_homes.try_emplace(home, mark->second);
      if (!fresh) it->second = std::min(it->second, mark->second);
    }
  }
  std::move(placed.strays.begin(), placed.strays.end(), std::back_inserter(all_strays));
  after.stray_homes.erase_if([&](const auto& mark) {
    return std::none_of(all_strays.begin(), all_strays.end(),
                        [&](const StrayEntry& stray) { return stray.home == mark.first; });
  });
  const uint64_t died = placed.dead_known ? 0 : topup.dead_labels.size();
  if (!accounted || !cache.topUp(cluster, counter_map[cluster], placed.entries, died, placed.removed, &all_strays)) {
    DropTopUp(cluster);
    return;
  }
  cache.keepGhosts(cluster, std::move(placed.ghosts));
  if (topup.writing) {
    for (const auto& [key, key_roles] : placed.roles) {
      const size_t slot = read.slot_of_key.at(key);
      if (MayStillChange(key_roles, FoundFrom(cluster, read.missing(slot), read.named_cluster[slot]))) {
        after.due_keys.emplace(key, key_roles);
      }
    }
    after.due_labels = std::move(placed.due_labels);
  }
  read_marks_.Set(cluster, std::move(after));
}

std::vector<uint32_t> Client::ReadChangedRecords(const std::vector<uint64_t>& unique_keys, QueryResult& fetched) {
  fetched.item_ids.assign(unique_keys.size(), {});
  fetched.metadata.assign(unique_keys.size(), {});
  if (payload_size_ != 0) fetched.payloads = ombrix::NewLargeMatrix<uint8_t>(unique_keys.size(), payload_size_);
  std::vector<uint32_t> named_cluster(unique_keys.size());
  const auto fill = [&](size_t slot, uint32_t cluster, const Items& entry) {
    named_cluster[slot] = cluster;
    fetched.item_ids[slot] = entry.item_id;
    fetched.metadata[slot] = entry.metadata;
    if (payload_size_ != 0) std::copy(entry.payload.begin(), entry.payload.end(), fetched.payloads.row(slot));
  };
  std::vector<uint64_t> unread_keys;
  std::vector<size_t> slot_of_unread;
  for (size_t slot = 0; slot < unique_keys.size(); ++slot) {
    const RememberedRecords::Record* kept = remembered_records_.Find(unique_keys[slot], cluster_marks_);
    if (kept != nullptr) {
      fill(slot, kept->cluster, kept->entry);
    } else {
      unread_keys.push_back(unique_keys[slot]);
      slot_of_unread.push_back(slot);
    }
  }
  QueryResult read;
  const std::vector<uint32_t> read_named =
      unread_keys.empty() ? std::vector<uint32_t>() : ReadRecordsInto(unread_keys, read);
  const ClusterMarkList settled = read_marks_.SettledRemoved(read_named);
  for (size_t u = 0; u < unread_keys.size(); ++u) {
    Items entry{std::move(read.item_ids[u]), {}, read.metadata.empty() ? std::string() : std::move(read.metadata[u])};
    if (payload_size_ != 0) entry.payload.assign(read.payloads.row(u), read.payloads.row(u) + payload_size_);
    fill(slot_of_unread[u], read_named[u], entry);
    const auto checked_from = settled.find(read_named[u]);
    if (!entry.item_id.empty() && checked_from != settled.end()) {
      remembered_records_.Note(unread_keys[u], {read_named[u], std::move(entry)}, checked_from->second);
    }
  }
  return named_cluster;
}

}  // namespace ombrix_encrypted_index
