// The records cache top-ups read lately, so that one changed item's record is read once though
// two cached clusters reach it in different queries (an item moved: the new entry of the cluster
// it went to, the dead key of the one it left). Every write that replaces or removes a record
// naming a cluster counts a dead key of that record's key in that cluster, and stores it, before
// it touches the record. So a record stays as read while the dead keys its cluster counted since
// the last map in which no write there was under way (before the read) are all stored and none
// names its key: a kept record stands checked up to a count of its cluster's dead keys, top-ups
// read the dead keys past it (DeadKeysToCheck) beside their own labels, and a record is served
// only once checked up to the held map's count.
//
// The records are kept by key and grouped by the cluster they name, with the counts they stand
// checked up to, so that checking one cluster's dead keys, and finding where each cluster's checks
// resume, pass over that cluster's records alone, or over the clusters alone: a reader beside a
// steady writer keeps thousands of records and checks a few clusters per query.
//
// Owned by value by one encrypted index core beside its cluster cache; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "encrypted_index/records.h"

namespace ombrix_encrypted_index {

struct ClusterMarks;

class RememberedRecords {
 public:
  // A record as read: the cluster it names and its entry.
  struct Record {
    uint32_t cluster = 0;
    Items entry;
  };

  // At most this many bytes of records are kept, the oldest dropped first: a top-up of a few
  // clusters beside a steady writer reads tens of records.
  static constexpr size_t kCapacityBytes = size_t{4} << 20;

  // Keeps the record of `key`, read after a map in which its cluster stood settled with
  // `settled_removed` dead keys (ClusterReadMarks::SettledRemoved).
  void Note(uint64_t key, Record record, uint32_t settled_removed);

  // Per cluster that kept records name, the first of its dead keys not checked for all of them,
  // where the held map `marks` counts past it. Forgets first the records whose cluster it counts
  // fewer dead keys of than they stand checked up to, or does not count: laid out anew.
  std::unordered_map<uint32_t, uint32_t> DeadKeysToCheck(const ClusterMarks& marks);

  // Checks the kept records naming `cluster` against its dead keys read from position `first`:
  // `keys` (one per position) and `absent` (1 where the dead key is not stored). A record whose
  // key one of them names from its checked position on is dropped; the others stand checked up to
  // the first dead key not stored while a write in the cluster is under way (`writing`: it may
  // store it yet), and are dropped when they meet one with none under way: a writer that died
  // before it stored it, or one of an earlier version that stores none, may have replaced them.
  void CheckDeadKeys(uint32_t cluster, uint32_t first, const std::vector<uint64_t>& keys,
                     const std::vector<uint8_t>& absent, bool writing);

  // The record of `key` as a read now would find it, or nullptr when none is kept or it may have
  // changed since the held map `marks` (see above).
  const Record* Find(uint64_t key, const ClusterMarks& marks) const;

  void Clear();

 private:
  struct Kept {
    Record record;
    uint32_t checked = 0;  // the count of record.cluster's dead keys it stands checked up to
    uint64_t noted = 0;    // the order it was noted in
    size_t bytes = 0;
  };
  using Records = std::unordered_map<uint64_t, Kept>;
  // The keys of the records naming one cluster and the counts they stand checked up to.
  struct ClusterRecords {
    std::unordered_set<uint64_t> keys;
    std::multiset<uint32_t> checked;
  };
  void Drop(Records::iterator kept);
  void SetChecked(Kept& kept, uint32_t checked);
  // Drops the records naming `cluster` that `keep` refuses (given the key and the record).
  template <typename Keep>
  void DropFromCluster(uint32_t cluster, Keep keep);

  Records records_;
  std::unordered_map<uint32_t, ClusterRecords> clusters_;
  // (order noted, key) of the records noted, oldest first; also of some dropped since.
  std::deque<std::pair<uint64_t, uint64_t>> noted_;
  uint64_t next_noted_ = 0;
  size_t bytes_ = 0;
};

}  // namespace ombrix_encrypted_index
