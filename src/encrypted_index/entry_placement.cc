/*
 * Places an entry from how its record is found. FoundFrom classifies the record against the
 * reading cluster, PlaceEntry combines that with what the read knows of the item, and the stray
 * helpers decide whether a home holds the item and how a re-read stray is placed.
 */
#include "encrypted_index/entry_placement.h"

namespace ombrix_encrypted_index {

RecordFound FoundFrom(uint32_t cluster, bool missing, uint32_t named) {
  // A missing record wins, so `named` is ignored then.
  if (missing) return RecordFound::kMissing;
  return named == cluster ? RecordFound::kHere : RecordFound::kElsewhere;
}

Placement PlaceEntry(const EntryRead& read) {
  switch (read.found) {
    case RecordFound::kHere:
      return Placement::kOwn;
    case RecordFound::kElsewhere:
      return read.reached_at_home || read.served_already ? Placement::kStrayPassedOver : Placement::kStrayKept;
    case RecordFound::kMissing:
      break;
  }
  // Only kMissing reaches here: held_here splits a removed item from a plain ghost.
  return read.held_here ? Placement::kItemRemoved : Placement::kGhost;
}

bool StrayHomeHolds(bool home_read, bool reached_at_home) { return !home_read || reached_at_home; }

std::optional<Placement> PlaceStrayAgain(RecordFound found, bool home_held) {
  if (found == RecordFound::kMissing) return Placement::kGhost;
  // kHere, or kElsewhere with a home that did not hold the item, falls through to nullopt.
  if (found == RecordFound::kElsewhere && home_held) return Placement::kStrayKept;
  return std::nullopt;
}

}  // namespace ombrix_encrypted_index
