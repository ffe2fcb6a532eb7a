// The cluster cache: the opened entries (id, payload, metadata) of recently retrieved clusters,
// held in process memory and bounded by the bytes of those three fields. A cluster keeps its ids
// and metadata per entry and its payload rows back to back in one block, which a view lookup
// shares with the retrieval so that ranking reads the rows where they lie; a block still shared
// is copied before it changes. A cluster is served only
// while its counter in the counter map is the count its entries stand for: the counter it was
// fetched at (the entries of removed items and of earlier versions, which the counter still
// counts, are not held), plus the items appended since. A cluster that grew here or in another
// process stops being served and is fetched again. Eviction takes the least recently used
// cluster. Nothing else tells the cache of removals: its owner drops the clusters that changed
// (forget), empties it when the whole index changed, and drops the clusters whose fetch met
// placeholders when a write may have stored them since (forgetPlaceholderClusters). A cluster
// settled as provisional (read while a write in it was under way) is served for
// kProvisionalLifetime only, then fetched again.
//
// Owned by value by one encrypted index core. Not thread-safe: every operation, lookups
// included, changes the recency order, so one thread at a time. The entries a view lookup serves
// are the cache's own: they may be read by any number of threads until the next call that changes
// the cache (any call but the const accessors).
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <memory>
#include <utility>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "encrypted_index/records.h"

// An entry reached from a cluster other than the one its record names (`home`): an earlier
// version's token entry, left behind when the item was stored again. Its payload is the one its
// record held when it was fetched, and `home_changes` the change mark (ClusterMarks::changes) of
// its home then: every write that replaces or removes the item's record changes that mark.
// `home_holds` is false when its home was read with it and did not hold the item (a layout whose
// tokens were rebuilt without its records); a home not read then is taken to hold it, as every
// write stores an item's entry in its cluster before the record that names that cluster.
struct StrayEntry {
  uint32_t home = 0;
  uint32_t home_changes = 0;
  bool home_holds = true;
  ombrix_encrypted_index::Items entry;
};

// An entry of a cached cluster whose record was missing when it was read (see
// LRUCache::keepGhosts): the data key its label holds and its position among the cluster's
// entries (kUnknownPosition when not known).
struct Ghost {
  static constexpr uint32_t kUnknownPosition = ~uint32_t{0};
  uint64_t key = 0;
  uint32_t position = kUnknownPosition;
};

// Entries found counted, by data key: the cluster and position of each.
using CountedEntries = std::unordered_multimap<uint64_t, std::pair<uint32_t, uint32_t>>;

// What a lookup can serve, per query token in query order. `Served` holds one served token's
// entries: a copy of them, or a pointer to the cache's own.
template <typename Served>
struct CacheLookup {
  std::vector<Served> cache_hit;       // served tokens only
  std::vector<bool> hit_and_miss;      // true = served
  std::vector<uint32_t> cache_misses;  // tokens not served
  uint64_t cached_count = 0;           // entries in cache_hit
  // Served token -> running total of served entries up to and including it.
  std::unordered_map<uint64_t, uint64_t> token_offsets;
  // The ids of the stray entries the served tokens include (see settleFetched), when some token is
  // not served (what fetching those needs); empty otherwise.
  std::unordered_set<std::string> stray_ids;
};
// One served cluster of a view lookup: its entries (ids and metadata; their payloads are empty),
// its payload rows, one per entry, and the forms of their metadata and of their rows when they
// were asked for. The entries include every stray entry the cluster keeps (at `stray_positions`,
// ascending); those this lookup does not serve are at `hidden` (ascending), and are no result.
struct ServedCluster {
  const std::vector<ombrix_encrypted_index::Items>* entries = nullptr;
  std::shared_ptr<const ombrix_encrypted_index::PayloadRows> rows;
  std::shared_ptr<const void> metadata_form;
  std::shared_ptr<const void> payload_form;
  const std::vector<uint64_t>* stray_positions = nullptr;  // nullptr: none
  std::vector<uint64_t> hidden;
};
// The ids of a cluster's own entries among `entries`, in their order: all but its strays, at
// `stray_positions` (ascending).
std::vector<std::string_view> OwnEntryIds(const std::vector<ombrix_encrypted_index::Items>& entries,
                                          const std::vector<uint64_t>& stray_positions);
using CacheLookupResult = CacheLookup<std::vector<ombrix_encrypted_index::Items>>;
using CacheLookupView = CacheLookup<ServedCluster>;

class CacheInterface {
 public:
  virtual ~CacheInterface() = default;
  virtual CacheLookupResult getBatch(const std::vector<uint32_t>& query_tokens,
                                     const std::vector<uint32_t>& counter_map) = 0;
  virtual void putBatch(uint32_t cluster, std::vector<ombrix_encrypted_index::Items>& entries) = 0;
  virtual void appendIngested(const ombrix_encrypted_index::OmbrixQuantizedVector& batch,
                              const std::vector<uint32_t>& counter_map) = 0;
  virtual void clear() = 0;
};

// How long a provisional cluster is served (see settleFetched).
inline constexpr std::chrono::milliseconds kProvisionalLifetime{1000};

class LRUCache : public CacheInterface {
 public:
  // `capacity` in bytes; 0 disables the cache.
  explicit LRUCache(uint64_t capacity);

  // Serves each token whose cached entries stand for exactly its counter (a cluster with counter 0
  // and nothing cached is served empty), with the stray entries it keeps (see settleFetched) whose
  // home is not among the query tokens or did not hold them, each id once, in the first served
  // token that holds it. Not served: a token with a stray whose home's change mark is no longer the
  // one in `changes` (when given), and a token that would serve strays after a token that is not
  // served (the strays go to the first cluster that reaches them, in query order). Drops the stale
  // entries of the tokens not served. Throws std::out_of_range, changing nothing, when a token is
  // not below counter_map.size().
  CacheLookupResult getBatch(const std::vector<uint32_t>& query_tokens,
                             const std::vector<uint32_t>& counter_map) override;
  CacheLookupResult getBatch(const std::vector<uint32_t>& query_tokens, const std::vector<uint32_t>& counter_map,
                             const std::vector<uint32_t>* changes);
  // The same lookup, serving pointers to the cached entries instead of copies (see the thread-safety
  // note above for how long they stay valid): a served cluster's entries are all it holds, the
  // strays it does not serve included and named in ServedCluster::hidden, so that the forms below
  // serve every lookup of it, whichever strays it serves. With `row_norms`, each served cluster whose rows
  // share one width of whole floats carries their norms (PayloadRows::norms), computed here the
  // first time they are asked for and kept until its rows change or the cluster is dropped.
  // With `metadata_form`, each served cluster with entries likewise carries the form of their
  // metadata (ServedCluster::metadata_form), built here once and kept as long; with
  // `payload_form`, each served cluster with rows carries that form of them
  // (ServedCluster::payload_form), built here unless one of the same key is kept, and kept as long.
  CacheLookupView viewBatch(const std::vector<uint32_t>& query_tokens, const std::vector<uint32_t>& counter_map,
                            ombrix_encrypted_index::RowNormsFunction row_norms = nullptr,
                            ombrix_encrypted_index::MetadataFormFunction metadata_form = nullptr,
                            const ombrix_encrypted_index::PayloadForm* payload_form = nullptr,
                            const std::vector<uint32_t>* changes = nullptr);

  // Stores the fetched entries of a cluster, which stand for as many items of its counter: the
  // longest prefix of whole groups of 4 entries (or all of them) that fits the capacity, less what
  // the cluster already holds, is moved out of `entries` and appended to the cluster, evicting
  // least recently used other clusters so that the cache never holds more than its capacity. A
  // cluster that did not take every entry is never served. Placeholders (an empty id: a record
  // that was not readable when fetched: removed, or perhaps not written yet) are counted but not
  // stored, and mark the cluster for forgetPlaceholderClusters; the other entries are then copied
  // instead of moved.
  void putBatch(uint32_t cluster, std::vector<ombrix_encrypted_index::Items>& entries) override;
  // The same for entries that leave their payloads empty because entry j's payload is the `width`
  // bytes at `rows + j * stride`, as a retrieval holds them: the rows are copied into the
  // cluster's block, with no copy per entry on the way. The cluster is not served until
  // settleFetched says what its counter stands for. Returns the cluster's rows when the cluster
  // now holds exactly these entries (it held none, none was a placeholder and all were admitted),
  // for the caller to read them there instead of in `rows`; nullptr otherwise.
  std::shared_ptr<const ombrix_encrypted_index::PayloadRows> putBatch(
      uint32_t cluster, std::vector<ombrix_encrypted_index::Items>& entries, const uint8_t* rows, uint64_t width,
      uint64_t stride);
  // Serves a cluster stored by the form above at counter `counted` from now on, provided it took
  // every entry: its entries are all the items its `counted` labels reached but the earlier
  // versions' entries (`strays`), which it keeps after them (their payloads moved into its rows);
  // the last `strays_in_range` of the stored entries are some of these strays and are dropped
  // first. A cluster settled before, or that cannot hold its
  // strays within the capacity is dropped. A `provisional` cluster (its fetch met a write under way,
  // which may still change it unannounced if the writer dies) is served for kProvisionalLifetime
  // from now.
  void settleFetched(uint32_t cluster, uint64_t counted, std::vector<StrayEntry> strays = {},
                     uint64_t strays_in_range = 0, bool provisional = false);
  // Drops every cluster whose fetch met a placeholder: a write may have stored its record since.
  void forgetPlaceholderClusters();

  // Appends each newly ingested item to its cluster while the cached entries plus the item stand
  // for exactly the items counted, evicting other clusters as putBatch does; drops the cluster
  // otherwise, and when the cluster alone would outgrow the capacity. `counter_map` must already
  // count the whole batch. Items whose id, payload row or metadata the batch lacks drop their
  // cluster.
  // Throws std::out_of_range, changing nothing, for an id not below counter_map.size().
  void appendIngested(const ombrix_encrypted_index::OmbrixQuantizedVector& batch,
                      const std::vector<uint32_t>& counter_map) override;

  // The counter a cached cluster stands for when it is served by its counter alone: it took every
  // entry, was settled, and is not provisional; nullopt otherwise.
  std::optional<uint64_t> settledCount(uint32_t cluster) const;
  // The ids of a cached cluster's own entries (not its strays), in their order; none when it is
  // not cached.
  std::vector<std::string> ids(uint32_t cluster) const;
  // A copy of a cached cluster's strays, payloads included; none when it is not cached.
  std::vector<StrayEntry> strays(uint32_t cluster) const;
  // The entries of a cached cluster whose records were missing when last read ("ghosts": an item
  // deleted, or a record not written yet). A record stored under one of their keys later makes the
  // entry reach it, as a whole read would find; such a record comes with another entry of its
  // item, which the owner finds among the entries counted since and marks due (markGhostsDue), to
  // be read again. They are not counted in the cache's bytes (12 bytes each).
  void keepGhosts(uint32_t cluster, std::vector<Ghost> ghosts);
  // Marks due every cached cluster with a ghost whose key `counted` holds for another entry than
  // the ghost itself, or, with nothing given, with any ghost.
  void markGhostsDue(const CountedEntries* counted);
  bool anyGhosts() const;
  // Whether a cached cluster has ghosts marked due, and all of them.
  bool ghostsDue(uint32_t cluster) const;
  std::vector<Ghost> ghosts(uint32_t cluster) const;
  // The distinct homes of a cached cluster's strays, each with the change mark it was read at
  // (ascending); none when it is not cached.
  const std::vector<std::pair<uint32_t, uint32_t>>& strayHomes(uint32_t cluster) const;
  // Brings a cluster that settledCount gives a count for up to counter `counted` by the entries
  // `changed` (payloads in them, ids distinct): each replaces the entry of its id in place, or is
  // appended after the others in the order given; the entries of `removed` ids go, the others
  // keeping their order (a whole read's, which breaks ties between equal distances). Applies only
  // when at least `replaced_at_least` of `changed` replace an entry and the cluster then fits the
  // capacity, evicting least recently used other clusters as putBatch does; drops the cluster
  // otherwise, and returns whether it was applied (false, changing nothing, for a cluster
  // settledCount gives no count for). With `strays`, they replace the cluster's strays (as
  // settleFetched keeps them); else those stay as they are.
  bool topUp(uint32_t cluster, uint64_t counted, std::vector<ombrix_encrypted_index::Items>& changed,
             uint64_t replaced_at_least, const std::vector<std::string>& removed = {},
             std::vector<StrayEntry>* strays = nullptr);

  void clear() override;
  // Drops one cluster, if cached.
  void forget(uint32_t cluster) { Drop(cluster); }

  // A copy of the cluster's own entries, its strays left out (moving it to the front), or an empty
  // vector when it is not cached.
  std::vector<ombrix_encrypted_index::Items> getSingle(uint32_t cluster);

  uint64_t current_size() const { return current_size_; }
  uint64_t capacity() const { return capacity_; }
  // Cached cluster ids, most recently used first.
  std::vector<uint32_t> recency_order() const { return {lru_list_.begin(), lru_list_.end()}; }

 private:
  using Entries = std::vector<ombrix_encrypted_index::Items>;
  // A StrayEntry as a cached cluster keeps it, its entry stored among the cluster's own.
  struct KeptStray {
    uint32_t home = 0;
    uint32_t home_changes = 0;
    bool home_holds = true;
    uint64_t id_hash = 0;  // of its id, which a lookup serves once
    // Whether another cached cluster may keep a stray of its id (one of the same hash), as
    // MarkSharedStrays last found: a stray no other keeps cannot have been served by an earlier
    // cluster of a lookup, nor can one whose other keepers the lookup does not probe.
    bool shared = true;
  };
  class ServedStrayIds;
  // What a lookup's ServedStrayIds and stray choice work in, kept from one lookup to the next.
  struct StrayIdTable {
    struct Slot {
      uint64_t hash = 0;
      const std::string* id = nullptr;
      uint64_t lookup = 0;  // the lookup that took it: a slot of another is empty
    };
    std::vector<Slot> slots;
    std::vector<uint64_t> leads;  // a bit per slot
    uint64_t lookups = 0;
    std::vector<uint8_t> probed;  // a flag per cluster: among the lookup's tokens
    // The strays of the cluster whose strays are being chosen that it serves (id hashes and ids)
    // and those it passes over (a bit per stray).
    std::vector<std::pair<uint64_t, const std::string*>> served;
    std::vector<uint64_t> hidden;
  };
  struct Cached {
    Entries entries;  // payloads empty: they are in `rows`
    std::shared_ptr<ombrix_encrypted_index::PayloadRows> rows;
    std::shared_ptr<const void> metadata_form;  // built on request, dropped when entries are appended
    std::shared_ptr<const void> payload_form;   // likewise, made under payload_form_key
    uint64_t payload_form_key = 0;
    std::list<uint32_t>::iterator node;
    uint64_t bytes = 0;  // the sizes of the entries' ids, payloads and metadata
    // The counter the entries stand for; kNeverServed until it is known.
    uint64_t counted = kNeverServed;
    bool whole = true;  // every entry handed to the cluster was taken
    bool met_placeholders = false;
    // The stray entries it keeps, after its own at settleFetched: their ids, metadata and rows are
    // among the cluster's, at stray_positions (ascending, parallel to strays).
    std::vector<KeptStray> strays;
    std::vector<uint64_t> stray_positions;
    // The distinct homes of its strays with the change marks they were read at (ascending): what a
    // check of whether a stray's home changed since reads, a few dozen where strays are hundreds.
    // The strays of stray_homes[h] are strays_by_home[stray_home_ends[h - 1] .. stray_home_ends[h])
    // (indices into `strays`, ascending), so that a lookup hides those whose home it probes without
    // passing over the others.
    std::vector<std::pair<uint32_t, uint32_t>> stray_homes;
    std::vector<uint32_t> stray_home_ends;
    std::vector<uint32_t> strays_by_home;
    // The strays whose `shared` is set (ascending), with the other clusters that keep a stray of
    // each one's id hash: those of shared_strays[i] at shared_keepers[shared_keeper_ends[i - 1] ..
    // shared_keeper_ends[i]) (kAnyCluster where none is known); the others whose home holds them,
    // by home: those of stray_homes[h] at hideable_strays[hideable_ends[h - 1] .. hideable_ends[h]),
    // which a lookup that probes that home hides; and the stray_keepers_version_ they stand for.
    std::vector<uint32_t> shared_strays;
    std::vector<uint32_t> shared_keepers;
    std::vector<uint32_t> shared_keeper_ends;
    std::vector<uint32_t> hideable_strays;
    std::vector<uint32_t> hideable_ends;
    uint64_t shared_marked = ~uint64_t{0};
    std::optional<std::chrono::steady_clock::time_point> expires;  // served only before then
    std::vector<Ghost> ghosts;  // see keepGhosts
    bool ghosts_due = false;
  };
  static constexpr uint64_t kNeverServed = ~uint64_t{0};

  static uint64_t EntrySize(const ombrix_encrypted_index::Items& entry);
  void CheckBelowCounterMap(const std::vector<uint32_t>& clusters,
                            const std::vector<uint32_t>& counter_map) const;
  void Touch(Cached& cached);
  void Drop(uint32_t cluster);
  // Where the payload rows of entries being stored lie: in the entries themselves (`rows` null), or
  // entry j's `width` bytes at `rows + j * stride`.
  struct RowSource {
    const uint8_t* rows = nullptr;
    uint64_t width = 0;
    uint64_t stride = 0;
  };
  // The number of leading entries admitted within `budget` bytes (whole groups of 4, or all) and
  // their bytes.
  static std::pair<size_t, uint64_t> AdmittedPrefix(const Entries& entries, uint64_t width, uint64_t budget);
  // putBatch for either form of payload; `counted_here` says whether the handed entries (placeholders
  // included) are counted into a cluster that took every entry so far, or left to settleFetched.
  Cached* Store(uint32_t cluster, Entries& entries, RowSource source, bool counted_here);
  // Whether a cached cluster (or none: counter 0) may serve the token at this counter in a lookup
  // of `query_tokens`.
  static bool Serves(const Cached* cached, uint32_t counter, std::chrono::steady_clock::time_point now);
  template <typename Served>
  CacheLookup<Served> Lookup(const std::vector<uint32_t>& query_tokens, const std::vector<uint32_t>& counter_map,
                             const std::vector<uint32_t>* changes,
                             ombrix_encrypted_index::RowNormsFunction row_norms = nullptr,
                             ombrix_encrypted_index::MetadataFormFunction metadata_form = nullptr,
                             const ombrix_encrypted_index::PayloadForm* payload_form = nullptr);
  // Computes the norms of a cached cluster's rows unless it has them (or its rows are not whole
  // floats of one width); a block that a retrieval still reads is copied first.
  static void KeepNorms(Cached& cached, ombrix_encrypted_index::RowNormsFunction row_norms);
  static void KeepNorms(std::shared_ptr<ombrix_encrypted_index::PayloadRows>& rows,
                        ombrix_encrypted_index::RowNormsFunction row_norms);
  // Which strays a served cluster serves in a lookup whose tokens are set in `probed` (one flag per
  // cluster), by PlaceEntry: those whose home is not probed or did not hold them, and whose id the
  // lookup did not serve yet.
  struct StrayChoice {
    bool stale = false;  // a stray's home changed since (see viewBatch): serve none
    // Their id hashes and ids, in the lookup's scratch (StrayIdTable::served): valid until the
    // next choice.
    std::vector<std::pair<uint64_t, const std::string*>>& served;
    std::vector<uint64_t> hidden;  // the positions of the others
  };
  // With `all_served` (every token of the lookup is served, each once), a stray that no other
  // cached cluster keeps is neither looked up among the ids served before nor listed as served.
  // Works in `scratch` (its served and hidden).
  static StrayChoice ChooseStrays(const Cached& cached, const std::vector<uint8_t>& probed,
                                  const std::vector<uint32_t>* changes, const ServedStrayIds& served_before,
                                  bool all_served, StrayIdTable& scratch);
  // Whether the home of one of the cluster's strays changed since it was read, by `changes`.
  static bool AnyStrayHomeChanged(const Cached& cached, const std::vector<uint32_t>& changes);
  // Sets each stray's `shared` and the keepers of the shared ones by stray_id_keepers_, unless they
  // stand for its present version.
  void MarkSharedStrays(Cached& cached);
  // Lays out stray_homes, stray_home_ends and strays_by_home from the cluster's strays.
  static void GroupStraysByHome(Cached& cached);
  // Takes the ids of a cluster's strays out of stray_id_keepers_ (before they go).
  void UncountStrays(const Cached& cached);
  // The strays a cached cluster keeps, as settleFetched was given them.
  static std::vector<StrayEntry> StraysOf(const Cached& cached);
  // Keeps `strays` (each id once: the first) as the cluster's, at the positions after its entries,
  // adding their bytes to `bytes`; returns their entries, moved out of `strays`, for the caller to
  // Take.
  Entries KeepStrays(Cached& cached, std::vector<StrayEntry>& strays, uint64_t& bytes);
  // A copy of the cluster's entries with their payloads, but those at `left_out` (ascending).
  static Entries CopyEntries(const Cached& cached, const std::vector<uint64_t>& left_out);
  // Drops the last `count` entries of a cached cluster.
  void TrimBack(Cached& cached, uint64_t count);
  // Lays out the rows of a cluster being topped up again: per entry, kept (null in `replacement`),
  // replaced by the payload of the entry given, or gone (kRemovedEntry). Rows that keep their
  // common width move where they lie; others are laid out in a new block.
  static void RelayRows(Cached& cached, const std::vector<const ombrix_encrypted_index::Items*>& replacement);
  // Makes the form of a cached cluster's rows unless it keeps one of the same key.
  static void KeepPayloadForm(Cached& cached, const ombrix_encrypted_index::PayloadForm& payload_form);
  // Evicts least recently used clusters, never the first `keep_front` of the recency order,
  // until `bytes` more fit.
  void MakeRoom(uint64_t bytes, size_t keep_front);
  // Inserts a cluster that is not cached, at the front, after making room; takes the entries'
  // ids and metadata.
  Cached& Insert(uint32_t cluster, ombrix_encrypted_index::Items* first, ombrix_encrypted_index::Items* last,
                 uint64_t bytes, RowSource source);
  // Appends to a cached cluster, moving it to the front, after evicting others to make room;
  // takes the entries' ids and metadata.
  void Append(Cached& cached, ombrix_encrypted_index::Items* first, ombrix_encrypted_index::Items* last,
              uint64_t bytes, RowSource source);
  static void Take(Cached& cached, ombrix_encrypted_index::Items* first, ombrix_encrypted_index::Items* last,
                   RowSource source);
  Cached* Find(uint32_t cluster);

  uint64_t current_size_ = 0;
  uint64_t capacity_;
  std::list<uint32_t> lru_list_;  // most recently used at the front
  std::unordered_map<uint32_t, Cached> cache_map_;
  StrayIdTable stray_ids_;
  // Per id hash, the cached clusters that keep a stray of it (a cluster once per such stray), and a
  // version that every change of these moves on.
  std::unordered_multimap<uint64_t, uint32_t> stray_id_keepers_;
  uint64_t stray_keepers_version_ = 0;
  // A keeper that stands for every cluster (see Cached::shared_keepers).
  static constexpr uint32_t kAnyCluster = ~uint32_t{0};
};
