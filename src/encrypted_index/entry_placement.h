// Where an entry read in a cluster goes, by the record its data key reaches: the one rule by which
// a read of whole clusters, a top-up of cached ones and a lookup's choice of the strays it serves
// all place entries.
//
// Every record is written naming the cluster of its item's newest token entry, and every write
// stores that entry before the record naming its cluster. So an entry read in cluster c is:
// - one of c's own entries when its record names c;
// - an earlier version's entry (a "stray") when its record names another cluster, its home: passed
//   over where the same read reaches the item at its home (read or served holding it) or already
//   serves it as a stray of an earlier cluster, and kept otherwise; a read keeps each stray once;
// - a ghost when its record is missing (the item removed, or a record not written yet): the entry
//   stays, for the item may be stored again, and the item leaves c when c held it.
// Pure functions; the callers read the records and know what the read reaches.
#pragma once

#include <cstdint>
#include <optional>

namespace ombrix_encrypted_index {

// Where the record a key reaches was found, seen from the cluster the key was read in.
enum class RecordFound : uint8_t { kMissing, kHere, kElsewhere };

// How a record naming `named` (none when `missing`) is found from `cluster`.
RecordFound FoundFrom(uint32_t cluster, bool missing, uint32_t named);

// An entry read in a cluster: its record as found, and what the read knows of the item.
struct EntryRead {
  RecordFound found = RecordFound::kMissing;
  bool held_here = false;        // kMissing: the cluster, as cached, holds the item
  bool reached_at_home = false;  // kElsewhere: the read reaches the item at its home, which holds it
  bool served_already = false;   // kElsewhere: the read already serves or keeps it as a stray
};

enum class Placement : uint8_t {
  kOwn,              // one of the cluster's own entries
  kStrayKept,        // an earlier version's entry, kept beside the cluster's own
  kStrayPassedOver,  // an earlier version's entry this read serves elsewhere
  kGhost,            // no record: the entry stays as a ghost
  kItemRemoved,      // no record, and the cluster held the item: it leaves, its entry a ghost
};

Placement PlaceEntry(const EntryRead& read);

// Whether the entry so placed stays as a ghost of the cluster.
inline bool IsGhost(Placement placement) {
  return placement == Placement::kGhost || placement == Placement::kItemRemoved;
}

// Whether a stray's home is taken to hold its item (StrayEntry::home_holds): unless its home was
// read beside it and did not hold the item, as every write stores the entry before the record.
bool StrayHomeHolds(bool home_read, bool reached_at_home);

// A stray a cached cluster kept, read again (its home changed): a ghost once its record is missing,
// and kept while its record names another cluster and its home held it. Otherwise (nullopt) only a
// read of the whole cluster places it: its record names the cluster now, or its home was read
// without it.
std::optional<Placement> PlaceStrayAgain(RecordFound found, bool home_held);

}  // namespace ombrix_encrypted_index
