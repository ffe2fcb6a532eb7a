// The encrypted index core: one open index under one 32-byte index key. It owns the index's four
// keystores (INDEX, DATA, CONFIG, ITEMS), the subkeys derived from the index key, the stored
// index parameters, the shared per-cluster counter map and the cluster cache. Ingest turns items
// into keyed tokens, sealed records and sealed contents; retrieval turns probed clusters back into
// opened entries. Nothing but ciphertext and keyed tokens reaches a backend.
//
// Thread-safety: none. One Client is used by one thread at a time. Several processes (or several
// clients) may open the same index: they meet only through the stores, and the counter map, the
// training record, the stored configuration and the metadata summaries are changed only by
// compare-and-set. A client with a cache keeps it coherent with the others through the marks the
// sealed counter map carries per cluster (see ClusterMarks).
//
// A client notices that the index it opened is gone (deleted, created anew, or lost by its
// backend) through the index identity (INDEX_IDENTITY_KEY): every counter-map load and
// training-record load, and before they read or write anything, RetrieveItems, RemoveItems,
// RebuildIndex, DeleteIndex, StoreIndexConfig, StorePendingConfig, payload_size and
// StoreIndexValueSizeToConfig, check it and throw IndexGoneError; so does every later call of
// those, and every operation that finds a PostgreSQL table of the index dropped. Every write to
// the index store, and to the data and items stores where they share its backend location, checks
// the identity in the same atomic step (a guarded keystore), so a client of a gone index writes
// nothing into, and removes nothing from, an index created anew under its name and key; the
// stored parameters are replaced only while they carry the held identity.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backing_store/keystore.h"
#include "core/logger.h"
#include "crypto/aes_gcm.h"
#include "crypto/item_codec.h"
#include "crypto/tokens.h"
#include "encrypted_index/cluster_read_marks.h"
#include "encrypted_index/index_config.h"
#include "encrypted_index/item_key_ids.h"
#include "encrypted_index/known_dead_keys.h"
#include "encrypted_index/lru_cache.h"
#include "encrypted_index/records.h"
#include "encrypted_index/remembered_records.h"

namespace ombrix_encrypted_index {

// Clusters a retrieval serves from the cache, by cluster id: their cached entries.
using ServedEntries = std::unordered_map<uint32_t, const ServedCluster*>;

// What the cache keeps of a cluster a retrieval fetched besides its own entries: the earlier
// versions' entries its labels reached (`strays`, with the clusters their records name), and how
// many of them close the cluster's range in the result (kept there because their current cluster
// was not reached, and dropped from the entries the cache keeps).
struct FetchedCluster {
  std::vector<StrayEntry> strays;
  uint64_t strays_in_range = 0;
  // The entries whose records were missing (LRUCache::keepGhosts).
  std::vector<Ghost> ghosts;
};

// What the sealed counter map holds per cluster besides its count, since the cluster was last laid
// out: `removed`, the entries known dead (an item deleted or stored again; counted when the write
// that kills them begins, so a write that fails before it may leave one counted that is not);
// `changes`, bumped by every write that removes or replaces entries, or adds entries to the
// cluster, when it begins (before its first destructive step, in the same map write that counts
// its new entries) and again when it ends; `pending`, the writes that began and did not end yet;
// `rounds`, which writes `pending` counts: a write ends (or renews) only the count of the round it
// began in, so that no write's end ends another's, and the round moves whenever the count starts
// again (a re-layout, or a write that begins once the writes counted have overrun their lease);
// `leases`, until when (milliseconds of the system clock) the writes counted may still change the
// cluster unannounced: a writer renews it while it writes (kWriteLease), so a write that timed out
// or died stops counting once it ran out (0: counted by a version that kept no leases, under way
// until it ends). A cached cluster is served only while its `changes` is what it was read at; one
// read while a write in it was under way (WritesUnderWay) only for a short time
// (kProvisionalLifetime, lru_cache.h).
struct ClusterMarks {
  std::vector<uint32_t> removed;
  std::vector<uint32_t> changes;
  std::vector<uint32_t> pending;
  std::vector<uint32_t> rounds;
  std::vector<uint64_t> leases;
  // Every list as long as `clusters`, new clusters at 0.
  void Resize(size_t clusters);
  // Whether a write counted in `cluster` may still change it at `now_ms` (system clock).
  bool WritesUnderWay(uint32_t cluster, int64_t now_ms) const;
};

// Milliseconds of the system clock, as leases count them.
int64_t SystemClockMs();

// How long a write's pending mark counts without being renewed; a writer renews it at a third of
// this while it writes.
inline constexpr int64_t kWriteLeaseMs = 15000;

// A write under way in one cluster: the round of the cluster's pending count it is counted in.
struct BegunWrite {
  uint32_t cluster = 0;
  uint32_t round = 0;
};

// A change of the stored counter map, made by compare-and-set: `added` items counted into their
// clusters (ids, one per item), `dead` entries counted as removed (clusters, one per entry),
// writes begun in the clusters `begun`, renewed (`renewed`) and ended (`ended`) in the clusters
// and rounds they were counted in.
struct MapChange {
  std::vector<uint32_t> added;
  std::vector<uint32_t> dead;
  std::vector<uint32_t> begun;
  std::vector<BegunWrite> renewed;
  std::vector<BegunWrite> ended;
};

// Raised by ReplaceLayout, before anything is written, when another process changed the counter
// map since this client last read it.

class LayoutChangedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by an ingest or a removal before anything is counted or written when the index is being
// laid out anew by another process, or was laid out anew under a layout generation other than the
// one the caller expects (ExpectLayoutGeneration); or by an ingest after its writes, when a
// re-layout began or ended while it wrote (`after_writes`: its items may be stored in part). The
// caller waits, picks up the new layout and tries again.
class LayoutMovedError : public std::runtime_error {
 public:
  explicit LayoutMovedError(const std::string& what, bool after_writes = false)
      : std::runtime_error(what), after_writes_(after_writes) {}
  bool after_writes() const { return after_writes_; }

 private:
  bool after_writes_;
};

// Raised when a value stored for this index is not what it was read as: its counter map,
// parameters, configuration or training record opening to another of the index's values or to
// counts its shape cannot hold; an item's record that does not open under the index key or holds
// another item; contents that a record names and that are missing or do not open; a metadata
// summary that does not open. It was damaged outside the library and retrying cannot help;
// deleting the item (or storing it again) removes a damaged item, kSummariesRewrittenBy says what
// rewrites the summaries. The text is DamagedValueMessage's.
class DamagedStoredValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline std::string DamagedValueMessage(const std::string& what, const std::string& why) {
  return "The stored " + what + " of this index " + why + ": it was damaged outside this library.";
}

// What writes the metadata summaries anew, for each index type: only IVF-Flat trains more than once.
inline constexpr const char* kSummariesRewrittenBy =
    "An IVF-Flat index rewrites its summaries when trained again; an IVF or IVF-PQ index, which trains only "
    "once, gets them anew when its items are stored into a new index.";

// Raised when a write or removal of records gave up after its last attempt while their stored
// records kept changing (or the store kept refusing them): the text says how many and why. What it
// stored is whole and readable, as after a write that succeeded; the items it did not write keep
// the versions that were stored.
class WriteGaveUpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when the stored training record cannot be read (it does not open under the index key, or
// opens to a record of another size).
class UnreadableTrainingRecordError : public DamagedStoredValueError {
 public:
  using DamagedStoredValueError::DamagedStoredValueError;
};

// The shared record of an index's training, kept sealed beside the counter map and changed only
// by compare-and-set on its version: who trains (a random holder id), until when the holder's
// lease runs (milliseconds of the system clock), whether the trainer is still computing
// (kTraining: the layout is untouched) or rewriting the layout (kRelaying: readers and writers
// wait), and the layout generation (the quantizer version of the layout in the stores).
struct TrainingRecord {
  enum class Phase : uint8_t { kIdle = 0, kTraining = 1, kRelaying = 2 };
  Phase phase = Phase::kIdle;
  uint64_t holder = 0;
  int64_t lease_until_ms = 0;
  uint32_t generation = 0;
  // The sealed record as read (empty: none stored yet): the record is stored by compare-and-set
  // against it, and a sealed record is never written twice alike, so equal bytes mean no change.
  std::vector<uint8_t> stored;
};

// The training record and the sealed configuration of the last re-layout begun (empty: none),
// read in one request. A re-layout stores that configuration anew before it rewrites any record,
// and again when it gives up and has put the records back; so a reader that finds it, and the
// record's generation, as they were read together while no re-layout ran read no record that a
// re-layout rewrote in between, whatever leases were taken or renewed meanwhile.
struct LayoutSnapshot {
  TrainingRecord record;
  std::vector<uint8_t> pending_config;
};

// Reserved keys of the index store under which the sealed counter map and its version live.
inline constexpr uint64_t COUNTER_MAP_KEY = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint64_t COUNTER_MAP_VERSION_KEY = 42;
// Reserved key of the removal epoch: 8 random bytes, replaced when the whole index changes at once
// (created, emptied, its tokens rebuilt, laid out anew) and, by earlier versions of this library,
// whenever entries were removed or replaced. A client whose cache was filled under another epoch
// empties it. An index that never stored one reads as having the empty epoch.
inline constexpr uint64_t REMOVAL_EPOCH_KEY = 43;
// Reserved key of the write epoch, which earlier versions of this library replaced when a write of
// token entries and records ended (this one marks writes in the counter map, ClusterMarks): a
// client that finds another one drops the clusters it cached with placeholders.
inline constexpr uint64_t WRITE_EPOCH_KEY = 47;

// Reserved keys of the training record (read with the counter map's marks) and of the
// configuration a re-layout in progress is laying out for (sealed, written before the first record
// is rewritten).
inline constexpr uint64_t TRAINING_RECORD_KEY = 45;
inline constexpr uint64_t PENDING_CONFIG_KEY = 46;

// Reserved key of the index identity: 16 random bytes drawn when the index is created, stored in
// plain beside the counter map and sealed in the stored parameters. A client finds another
// identity, or none, there once its index was deleted, created anew or lost by its backend.
// Indexes stored before identities existed have none in either place.
inline constexpr uint64_t INDEX_IDENTITY_KEY = 44;

// Raised by every operation of a client that found its stored index gone (deleted, created anew,
// or lost by its backend): from then on the client reads and writes nothing. A keystore whose
// table was dropped raises it too.
using IndexGoneError = internal::backing_store::IndexGoneError;
using InheritedConnectionError = internal::backing_store::InheritedConnectionError;
using BackendTimeoutError = internal::backing_store::BackendTimeoutError;
using internal::backing_store::ThrowReworded;

// Token trees are 1 to 32 levels deep; a cluster of a tree of depth d holds at most 2^d items.
inline constexpr uint64_t kMinTreeDepth = 1;
inline constexpr uint64_t kMaxTreeDepth = 32;
constexpr bool TreeDepthInRange(uint64_t depth) {
  return depth >= kMinTreeDepth && depth <= kMaxTreeDepth;
}

// What the index key's subkeys of an index are derived from: the index name followed by one of
// these (the name key from the name alone). A name that ends in one of them would have the subkey
// of another name as its own name key, whose first bytes name its stores in the backend; such
// names are refused for new indexes (indexes stored under them earlier still open).
inline constexpr std::string_view kDataKeySuffix = ".data";
inline constexpr std::string_view kContentKeySuffix = ".content";
inline constexpr std::string_view kContentsSlotKeySuffix = ".content.slot1";
inline constexpr std::string_view kContentsVersionKeySuffix = ".content.version";
inline constexpr std::string_view kCentroidMetadataKeySuffix = ".centroid_metadata";
inline constexpr std::array<std::string_view, 5> kSubkeySuffixes = {
    kDataKeySuffix, kContentKeySuffix, kContentsSlotKeySuffix, kContentsVersionKeySuffix, kCentroidMetadataKeySuffix};

class Client {
 public:
  using Bytes = std::vector<uint8_t>;
  using Key = std::array<uint8_t, 32>;

  // Creates a new index; fails with "Index name <name> already exists" when the config store
  // already holds its parameters (taken by compare-and-set: of concurrent creators of a name
  // exactly one succeeds; the winner then removes what an earlier index of the name and key left
  // in the other stores, which no client of that index writes to any more), with
  // std::invalid_argument saying that the name and key are in use by another config location when
  // their stores hold a live index of another config location (its identity), and with
  // std::invalid_argument, before any store is opened, for a tree
  // depth outside 1..32 or a name the config store cannot hold (CheckIndexName). The logger is
  // not owned and must outlive the client.
  Client(NewIndexConfig& config, ombrix::Logger& logger);
  // Opens an existing index from its stored parameters and counter map; a name the config store
  // cannot hold fails as for a new index, a wrong index key when the parameters are opened (see
  // LoadConfig), stored parameters with a tree depth outside 1..32 when they are read.
  Client(ExistingIndexConfig& config, ombrix::Logger& logger);
  // The same with the process logger, left as it is configured.
  explicit Client(NewIndexConfig& config);
  explicit Client(ExistingIndexConfig& config);
  // Deletes the index stored under the name and index key of `config` whatever state it is in,
  // one whose identity is gone while its parameters stay included (a creation or deletion stopped
  // half-way, by this version or an earlier one: such a name can be neither loaded nor created).
  // Fails as loading does when no parameters are stored or the key does not open them.
  static void DeleteStoredIndex(ExistingIndexConfig& config, ombrix::Logger& logger);
  // Writes nothing back: the held counter map only ever holds counts that are already stored.
  // Removes the replaced contents this client still keeps readable (RetireContents).
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int tree_depth() const { return static_cast<int>(tree_depth_); }
  int vocab_size() const { return static_cast<int>(vocab_size_); }
  uint64_t payload_size() const { return payload_size_; }
  int cpu_threads() const { return static_cast<int>(cpu_threads_); }
  bool gpu_accelerated() const { return gpu_operations != 0; }
  std::string index_name() const { return index_name_; }
  uint64_t index_value_size() const { return index_value_size_; }
  const std::vector<uint32_t>& get_counter_map() const { return counter_map; }
  // Per cluster, the entries known dead since the cluster was last laid out (ClusterMarks::removed)
  // in the counter map this client last read or stored; as long as get_counter_map.
  const std::vector<uint32_t>& removed_counts() const { return cluster_marks_.removed; }
  const ClusterMarks& cluster_marks() const { return cluster_marks_; }
  std::string version() { return version_; }

  // --- Stored parameters and configuration items ---
  Bytes SerializeIndexConfig();
  void DeserializeIndexConfig(const Bytes& buffer);
  // Seals `bytes` under the index key and stores them in the config store under `name`.
  void StoreConfig(const std::string& name, const Bytes& bytes);
  // Reads and opens the item `name`; one that does not open under the index key fails with
  // std::runtime_error "The index key does not open this index (...)".
  Bytes LoadConfig(const std::string& name);
  // The index configuration of the layer above, opaque here: "<index name>.ovs". Loading and
  // storing remember the sealed bytes, against which SwapIndexConfig compares.
  void StoreIndexConfig(const Bytes& bytes);
  Bytes LoadIndexConfig();
  // Called while an IndexGoneError of a step of creating this index is handled: fails with
  // "Index name <name> was deleted by another process while it was being created; nothing was
  // created" when a deletion that read this index's parameters took it (its mark holds the index
  // store, or the parameters are gone), else throws the handled error again.
  [[noreturn]] void RethrowGoneWhileCreated();
  // False for a memory config store, which keeps no configuration items: there is nothing another
  // process could have stored, and loading one fails.
  bool config_items_kept() const { return config_items_kept_; }
  // Stores the configuration only while the stored item is the one this client last loaded or
  // stored (compare-and-set); false, storing nothing, when another process replaced it since.
  bool SwapIndexConfig(const Bytes& bytes);
  // Sets the payload size and stores the parameters again.
  void payload_size(uint64_t size);
  // Stores the parameters with an index-store value width of 8 (the argument is not used).
  void StoreIndexValueSizeToConfig(const uint64_t& size);

  // --- Counter map ---
  // Compare-and-set of the held map against the version last read; never changes the held map.
  bool StoreMap();
  // Replaces the held map and version by the stored ones (vocab_size zeros and 0 when none). The
  // stored map is read (and opened) only when its version or its leading bytes (part of the random
  // nonce it was sealed under, new with every map written) are not the ones held, unless `whole`:
  // a version can come back with other counts (the index emptied, or its map put back and written
  // since), and counts written over such a map would place entries over other items' entries. With the cache on,
  // also reads the removal epoch and empties the cache when it changed, and when the stored version
  // is below the highest this client has seen or is that one with other contents (a map put back,
  // or the index emptied); drops the cached clusters whose ClusterMarks::changes moved. Reads the
  // index identity and the training record with the map, in one request and one atomic step, and
  // throws IndexGoneError when the index is gone (see VerifyIdentity).
  void LoadMap(bool whole = false);
  // LoadMap, and the training record read with the map (see RecordReadWithMap). The metadata
  // summaries of `summary_fields` are read in the same request and step, and kept sealed for
  // RetrieveCentroidMetadata of exactly those fields until the next LoadMap.
  TrainingRecord LoadMapWithTrainingRecord(const std::vector<std::string>& summary_fields = {});
  // Counts the items into the stored map, retrying refused writes; returns each item's position
  // in its cluster. Cluster ids at or above vocab_size are refused before anything changes, and
  // so is a batch that would take a cluster past 2^tree_depth items (std::length_error), and so
  // is a stored map of more clusters than vocab_size (the index was laid out anew by another
  // process: std::runtime_error, nothing counted). The held map changes only to the accepted map:
  // after a failure it holds a stored map without the batch's counts.
  std::vector<uint32_t> UpdateMap(std::vector<uint32_t>& input_tokens);
  // The same for any MapChange (UpdateMap is ChangeMap of `added` alone); clusters of `dead`,
  // `begun` and `ended` at or above the map's size are passed over. A change that adds nothing is
  // made in whatever layout is stored (no LayoutMovedError). Returns the positions of the added
  // items.
  std::vector<uint32_t> ChangeMap(const MapChange& change);
  // Announces, in the counter map, writes that begin in `clusters` (deduplicated; those already
  // begun by this client's write under way are passed over), with `dead` entries (clusters, one per
  // entry) whose data keys are `dead_keys` (StoreDeadKeys). Called before the first destructive
  // step of a replacement or removal.
  void BeginWrites(const std::vector<uint32_t>& clusters, const std::vector<uint32_t>& dead,
                   const std::vector<uint64_t>& dead_keys);
  // Dead keys: the data key of each entry counted dead in a cluster (ClusterMarks::removed) is
  // stored in the index store under a label of that cluster's dead keys and the entry's ordinal
  // (the cluster's removed count before it), derived as a token entry's label is from a salt and
  // seed of their own, and masked as a token entry is, with the removal epoch as well. Called
  // right after the map write that counted `dead` (clusters, one per entry; `dead_keys` their data
  // keys), before anything of those entries is replaced or removed, so that a cached reader that
  // finds the write ended can read which items changed (TopUpChangedClusters).
  void StoreDeadKeys(const std::vector<uint32_t>& dead, const std::vector<uint64_t>& dead_keys);
  // The salts and seeds of the dead-key labels of `clusters`, one per cluster in list order.
  std::vector<internal::encrypted_index::SaltsAndSeeds> DeadKeySalts(const std::vector<uint32_t>& clusters) const;
  // What the removal epoch the client holds adds to a dead key's mask.
  uint64_t DeadKeyEpochMask() const;
  // The labels of every dead key that `removed` (counts per cluster) counts: those a re-layout
  // leaves unreachable.
  std::vector<uint64_t> DeadKeyLabels(const std::vector<uint32_t>& removed) const;
  // Ends every write this client began (BeginWrites, or an ingest's first map write); nothing when
  // none is under way, unless `move_version`: then the map's version moves all the same. A write
  // that outlived its lease (its round moved, or its lease ran out) may have changed clusters that
  // other clients cached as settled meanwhile: it raises the removal epoch after its end mark.
  void EndWrites(bool move_version = false);
  // Renews the lease of the writes under way once a third of it has passed since they began or
  // were last renewed; a write whose lease ran out meanwhile is begun again in its clusters and
  // raises the removal epoch (as EndWrites). Called between the steps of a write.
  void KeepWritesAlive();
  // In a handler of a write's failure: ends the writes begun (logged, never thrown), unless the
  // failure is a timeout (which would wait again) or a gone index.
  void EndWritesAfterFailure();
  // Number of items ever counted (reloads the map).
  uint64_t num_vectors();
  // The same in the map held, without reading it again.
  uint64_t counted_vectors() const;

  // --- Training record (see TrainingRecord) ---
  // Reads the index identity in the same request and throws IndexGoneError when the index is gone.
  TrainingRecord LoadTrainingRecord();
  // LoadTrainingRecord with the sealed pending configuration read in the same request.
  LayoutSnapshot LoadLayoutSnapshot();
  // Compare-and-set against record.stored; on success record.stored is the new sealed record.
  bool StoreTrainingRecord(TrainingRecord& record);
  // The sealed training record read with the counter map by the last LoadMap (empty: none).
  const Bytes& training_record_read_with_map() const { return record_read_with_map_; }
  // That record opened, as LoadTrainingRecord opens the stored one.
  TrainingRecord RecordReadWithMap() const;
  // This client's random holder id for the training record.
  uint64_t holder_id() const { return holder_id_; }
  // Draws a new holder id: a re-layout this client left unfinished under its old one (its server
  // did not answer) is from then on another holder's, which this client waits for and, once its
  // lease ran out, finishes, as every other process does; it never writes into it as its own.
  void DisownLeftRelayout() { holder_id_ = NewHolderId(); }
  // Whether other clients can reach this index's training record and counter map: false for an
  // index store in memory, which only this client reads and writes.
  bool index_store_shared() const { return index_store_shared_; }
  // From now on, an ingest or a removal refuses with LayoutMovedError, before it counts or
  // writes anything, while another holder re-lays the index out, or when the stored record's
  // generation differs from `generation` (none stored: any generation is accepted); an ingest
  // also after its writes, when a re-layout began or ended while it wrote, and an ingest's writes
  // stop before any batch once one did.
  void ExpectLayoutGeneration(uint32_t generation) { expected_generation_ = generation; }
  // Called before each batch of token entries and records is written (a trainer renews its lease
  // there, so that it writes nothing once it lost the lease or the index); empty: nothing is called.
  void set_write_progress(std::function<void()> progress) { write_progress_ = std::move(progress); }
  // Called once an ingest found, just before a batch of its writes, that the layout has not moved;
  // empty: nothing is called.
  void set_layout_checked(std::function<void()> checked) { layout_checked_ = std::move(checked); }
  // While set, every record version this client sends to be stored in place of another (each
  // record of a layout written, landed or not) is added to `versions`: a re-layout tells the records
  // it wrote from those other processes wrote.
  void set_written_versions(std::unordered_set<uint64_t>* versions) { written_versions_ = versions; }
  // The version of the counter map this client last read or stored.
  uint64_t counter_map_version_read() const { return counter_map_version; }
  // The configuration a re-layout lays out for, stored before its first record is rewritten;
  // IndexGoneError, storing nothing, when the index is gone.
  void StorePendingConfig(const Bytes& bytes);
  Bytes LoadPendingConfig();
  // Stores the pending configuration again (if any), sealed anew: a re-layout given up does so
  // once it has put the records back (see LayoutSnapshot).
  void ResealPendingConfig();

  // Reads the index store's identity and throws IndexGoneError when the index is gone; for
  // operations that do not read the map (and for callers about to write).
  void EnsureIndexPresent();

  // --- Whole-index operations ---
  // Changes the number of clusters; reloads the map (zeros when its size differs). Stores nothing.
  void ResizeVocabulary(uint64_t new_vocab_size);
  // true: removes everything of the index from its four stores. false: empties the index and data
  // stores only (but the identity, in the same guarded step), stores the parameters again and
  // raises the removal epoch. Empties the cache. Either way fails with IndexGoneError first when
  // the index is gone.
  // With `delete_all` the identity goes first, by compare-and-set on the identity this client
  // holds (another deletion that took it first fails this one as on a gone index): other
  // processes' writes under way land before it, later ones are refused, and their operations fail
  // as on a gone index. Then the index, data and items stores are emptied, guarded with no
  // identity, so that an index that takes them meanwhile (created anew under the name and key)
  // loses nothing; stores that hold another index's identity from the start (created anew, or of
  // another config location) are not touched. The configuration items go last, only while the
  // parameters carry this index's identity, so that the name stays taken until nothing of the
  // index is left and no index created anew loses anything to this call. A call that failed
  // half-way may be repeated: it goes on without the identity check. Safe points
  // (core/interruption.h): before anything is removed, and between rounds of emptying the stores.
  void DeleteIndex(bool delete_all);

  // --- Ingest ---
  // Runs the token ingestion this client's GPU bits select on no items: in a build without the
  // GPU implementation a GPU request fails here, before anything is stored.
  void CheckTokenIngestion();
  // Stores the batch; ids already stored are replaced, each keeping its earlier version readable
  // until its new one is stored whole (see WriteNewVersions). Whatever other processes write or
  // remove of the same ids meanwhile, each id ends whole in one version.
  void AddItems(OmbrixQuantizedVector& batch);
  // Adds items whose records and contents are already stored (with other clusters or payloads)
  // to the current layout: counts and tokens them and rewrites their records in place (each
  // keeping its contents mark); contents stay and nothing is deleted first. `batch` carries no
  // contents. A record is rewritten only while it is still the version the caller read
  // (batch.record_versions, when given) and still stored; the ids of the others, which another
  // process replaced or removed meanwhile, are returned (their records stay as it left them). With
  // versions given, one for each item, a record is rewritten only while it is that version: an
  // item read as absent (0) is returned unless it still is.
  std::vector<std::string> AddStoredItems(OmbrixQuantizedVector& batch);
  // Replaces every token of the index by tokens of `batch`; records and contents stay. Raises the
  // removal epoch.
  void RebuildIndex(OmbrixQuantizedVector& batch);
  // Lays the index out anew: every item of `batch` (no contents) goes to its cluster among
  // `vocab_size` clusters (the map's removed counts start again at 0, every cluster's changes move) with a payload of `payload_size` bytes. All tokens are computed first;
  // then the counter map of the new counts is stored by compare-and-set against the version this
  // client last read, so that a map another process moved since refuses the change with
  // LayoutChangedError before anything is written; then token entries and records are written
  // over the old ones (records in place with their contents marks, none deleted) and the
  // parameters are stored. Contents stay as stored; the removal epoch is raised. A failure after
  // the map was stored leaves the layout in part replaced; a second call with the old layout
  // restores it. Records are rewritten as AddStoredItems rewrites them: the ids whose records
  // another process replaced or removed since the caller read them are returned, their records
  // left as that process wrote them.
  std::vector<std::string> ReplaceLayout(OmbrixQuantizedVector& batch, uint64_t vocab_size, uint64_t payload_size);
  // Deletes the items' records (each by compare-and-set on the version read) and their contents.
  // The counter map records the removal before the first record goes (their clusters' writes
  // begun, their entries counted dead) and again after the last (the writes ended), moving its
  // version each time (its counts stay), so that a re-layout that read the items before sees the
  // change and reads again, and cached clusters that held them are read again. Their tokens stay.
  // Records still stored after the last attempt stay as they are; the removal of the others is
  // recorded all the same, and then WriteGaveUpError is raised.
  void RemoveItems(const std::vector<std::string>& item_ids);
  // Stores a fresh removal epoch and holds it; the cache is emptied first. Called when the whole
  // index changes at once (created, emptied, its tokens rebuilt or records rewritten in place), so
  // that any other client that may have cached its entries sees a new epoch at its next map read.
  void RaiseRemovalEpoch();
  // Stores a fresh write epoch and holds it; the cached clusters with placeholders are dropped
  // first. Called once a rewrite of the whole index's token entries and records ends (a rebuild of
  // the tokens, a re-layout), so that any client that cached a cluster while those records were
  // not stored yet fetches it again at its next map read.
  void RaiseWriteEpoch();

  // --- Reads ---
  // Every stored item of the probed clusters, grouped by cluster: token_indices holds N + 1
  // offsets. Each id is returned once: under the cluster its record names when the retrieval
  // reaches it there (an id upserted again leaves its earlier token entries behind, which are
  // then passed over), else under the first cluster that reaches it. With `payloads_in_place`
  // the payload rows may be left where they lie (QueryResult::payload_runs) instead of copied;
  // the entries of missing records (empty ids) then stay in the result for the caller to skip.
  // A served cluster's earlier versions' entries that this retrieval does not serve stay in the
  // result too, with their flags unset in QueryResult::filter_passed (and, where ids are copied,
  // without an id), so that the cache serves one block per cluster whichever of them it serves.
  // With `row_norms` as well, the cache keeps the norms of the rows it serves and the result
  // points at them (QueryResult::norm_runs); with `metadata_form`, the cache keeps that form of the
  // metadata of the clusters it serves and the result points at it (QueryResult::metadata_forms);
  // with `payload_form`, likewise that form of their rows (QueryResult::payload_forms).
  // With `map_read_ahead` the counter map is not read again: the caller read it (LoadMap) moments
  // before, in the same call of its own, and read nothing since.
  QueryResult RetrieveNeighbors(std::vector<uint32_t>& query_tokens, bool payloads_in_place = false,
                                RowNormsFunction row_norms = nullptr, MetadataFormFunction metadata_form = nullptr,
                                const PayloadForm* payload_form = nullptr, bool map_read_ahead = false);
  // The training record read no earlier than everything the last RetrieveNeighbors since
  // ForgetRecordReadWithRetrieval served, where it was read so: the one read with the counter map
  // (RecordReadWithMap) when the retrieval read no records besides (its own LoadMap or the caller's
  // just before); else the one read after its last records, in their request, when it read nothing
  // after them (a data store on the index store's server: Keystore::BatchReadVariableThen). None
  // otherwise, and after a retrieval that failed.
  std::optional<TrainingRecord> RecordReadWithRetrieval() const;
  void ForgetRecordReadWithRetrieval() {
    served_by_map_read_ = false;
    record_read_after_retrieval_.reset();
  }
  // Says that the caller, without a RetrieveNeighbors, served a query from nothing but what the
  // map read it made moments before (LoadMapWithTrainingRecord) read.
  void NoteServedByMapRead() { served_by_map_read_ = true; }
  // The bytes of sealed records RetrieveNeighbors fetched from the data store since this client
  // was made (clusters the cache served count nothing).
  uint64_t fetched_record_bytes() const { return fetched_record_bytes_; }
  // Items with a stored record, in the order of `item_ids`; an empty field list means all fields.
  // Each item's fields come from one version of it (see ReadVersions). A damaged record or
  // damaged contents of a requested item raise DamagedStoredValueError naming the item.
  std::vector<Item> RetrieveItems(const std::vector<std::string>& item_ids,
                                  const std::vector<ombrix::ItemFields>& fields);
  // How many records of another payload width than this client's layout its reads met so far
  // (RetrieveItems, and retrievals, which pass over them): records of a layout being rewritten, or
  // of one this client has not picked up yet. A reader that sees it grow reads again.
  uint64_t records_of_other_layouts() const { return other_layout_records_; }
  // Every stored record, in the calling thread's own result (overwritten by its next call).
  // Here and in RetrieveRecordsOtherThan and RetrieveRecords, the result carries the version of
  // each record read (record_versions).
  // Here and in the two reads below, an entry whose record is gone by the time it is read, or
  // holds no id, is left out; so is a damaged record (one that does not open, or holds another
  // item than the one whose key it is stored under), with a WARNING naming its data key.
  OmbrixQuantizedVector& RetrieveAllEmbeddings();
  // The stored records of items other than `item_ids` (clusters, ids, payload rows of the width
  // the records carry, metadata), in the order the data store lists them.
  OmbrixQuantizedVector RetrieveRecordsOtherThan(const std::vector<std::string>& item_ids);
  // The stored records of `item_ids` as RetrieveRecordsOtherThan gives them (ids without one left out).
  OmbrixQuantizedVector RetrieveRecords(const std::vector<std::string>& item_ids);
  // Every stored record grouped by the payload width it carries (records of two layouts may be
  // stored at once after a re-layout was interrupted), each group as RetrieveRecordsOtherThan
  // gives it.
  std::map<uint64_t, OmbrixQuantizedVector> RetrieveAllEmbeddingsByWidth();
  // Whether each item has a stored record.
  std::vector<bool> HasRecords(const std::vector<std::string>& item_ids);
  // Per-field cluster metadata summaries, sealed in the index store under a key of the field name.
  void AddCentroidMetadata(const std::vector<std::string>& field_names,
                           const std::vector<Bytes>& summaries);
  // With `read_with_map`, the summaries the last LoadMap read of exactly these fields, when it
  // read them (LoadMapWithTrainingRecord): the map held then is not older than they are.
  std::vector<Bytes> RetrieveCentroidMetadata(const std::vector<std::string>& field_names,
                                              bool read_with_map = false);
  // The same summaries sealed, as stored (empty: none): a summary is sealed under a fresh nonce
  // whenever it is written, so the same sealed bytes read again hold the same summary.
  std::vector<Bytes> RetrieveSealedCentroidMetadata(const std::vector<std::string>& field_names,
                                                    bool read_with_map = false);
  // The opened summaries of these fields (empty: none stored); raises DamagedStoredValueError for
  // a summary that does not open.
  std::vector<Bytes> OpenSummaries(const std::vector<std::string>& field_names, const std::vector<Bytes>& sealed) const;
  // Folds into each field's stored summary without losing another process's update: `merge`
  // (field position, opened stored summary, empty when none) gives the new summary, which is
  // stored by compare-and-set against the sealed summary it was made from; a summary changed
  // meanwhile is read and merged again. A summary that `merge` leaves unchanged is not written.
  void MergeCentroidMetadata(const std::vector<std::string>& field_names,
                             const std::function<Bytes(size_t, const Bytes&)>& merge);

 private:
  using EncryptedTokens = internal::encrypted_index::EncryptedTokens;
  using SaltsAndSeeds = internal::encrypted_index::SaltsAndSeeds;
  using Keystore = internal::backing_store::Keystore;

  // LoadMap with the sealed metadata summaries of `summary_fields` read in the same request.
  void LoadMapAndSummaries(bool whole, const std::vector<std::string>& summary_fields);
  // The sealed summaries under keys[from..] as `read` (a map read that sent the stamps of
  // summaries_received_) gives them: those held are the ones received before. Keeps them as
  // received, forgetting those now absent.
  std::vector<Bytes> SummariesReceived(const std::vector<uint64_t>& keys, size_t from,
                                       Keystore::MapRead& read);

  // Opens the stores and reads the stored parameters only (no identity check, no guard).
  struct ParamsOnly {};
  Client(ExistingIndexConfig& config, ombrix::Logger& logger, ParamsOnly);

  // Name check, name, index-name key and the four stores, in the order INDEX, DATA,
  // CONFIG, ITEMS; the hashed index name goes only to the stores.
  void OpenStores(BaseIndexConfig& config);
  void DeriveKeys();
  // Refuse a new index whose name ends in one of kSubkeySuffixes, or (the stores open) whose
  // name followed by one of them names an index of the config store: std::invalid_argument.
  void RefuseSubkeyName(const std::string& index_name) const;
  void RefuseNameOfStoredSubkey() const;
  std::string ParamsItemName() const { return index_name_ + ".oei"; }
  std::string IndexConfigItemName() const { return index_name_ + ".ovs"; }
  // One AES-256-GCM blob under the index key, and its opening.
  Bytes SealUnderIndexKey(const Bytes& bytes) const;
  Bytes OpenUnderIndexKey(const Bytes& blob) const;
  // Stores the parameters by compare-and-set over stored ones that carry the held identity;
  // IndexGoneError when none are stored or they are another index's.
  void StoreParams();
  // The parameters sealed under the index key, tagged; and the stored ones opened, untagged.
  Bytes SealedParams();
  Bytes LoadParams();

  // Three bytes after the plaintext of the parameters, of the index configuration (the stored and
  // the pending one) and of the counter map that name what the value holds. Values written now are
  // bound to their index: the tag follows the index's store id (the name key's first 8 bytes, the
  // same for every index of another name), so that a value of another index sealed under the same
  // key is refused. Readers that came before them read the parameters and configurations without
  // them (a FlatBuffers table is read from its root offset). Values stored before carry an unbound
  // tag or none and still open, another index's among them. Put in another value's place, a value
  // carries the other's tag, or (in the counter map's place) is not a whole number of counts.
  using ValueTag = std::array<uint8_t, 3>;
  static constexpr ValueTag kParamsTag = {0xA7, 'o', 'p'};
  static constexpr ValueTag kIndexConfigTag = {0xA7, 'o', 'c'};
  static constexpr ValueTag kBoundParamsTag = {0xA7, 'o', 'P'};
  static constexpr ValueTag kBoundIndexConfigTag = {0xA7, 'o', 'C'};
  static constexpr ValueTag kBoundMapTag = {0xA7, 'o', 'M'};
  // A bound counter map that carries ClusterMarks after its counts: without their rounds and leases
  // (written by earlier versions), and with them.
  static constexpr ValueTag kBoundMarkedMapTag = {0xA7, 'o', 'K'};
  static constexpr ValueTag kBoundLeasedMapTag = {0xA7, 'o', 'L'};
  // `bytes`, the index's store id and `tag`.
  Bytes Bound(Bytes bytes, const ValueTag& tag) const;
  // `plain` without what Bound added, or without `unbound_tag` (when given), or as it is when it
  // carries no tag. DamagedStoredValueError (naming `what`) when it came from another index or
  // carries another value's tag.
  Bytes Unbound(Bytes plain, const ValueTag& tag, const ValueTag* unbound_tag, const char* what) const;
  static bool EndsWith(const Bytes& plain, const ValueTag& tag);
  static constexpr size_t kStoreIdBytes = 8;
  // Opens a stored value of this index; DamagedStoredValueError (naming `what`) when it does not
  // open under `key`. An empty one fails as Open does.
  Bytes OpenStored(const Bytes& sealed, const Key& key, const char* what) const;
  [[noreturn]] void ThrowDamaged(const std::string& what, const std::string& why) const;
  // The counts of an opened counter map read with `version`: DamagedStoredValueError unless it
  // holds whole 4-byte counts, each within the 2^tree_depth items a cluster can hold, and, bound to
  // this index, the version it was written as.
  std::vector<uint32_t> ReadCounterMap(Bytes plain, uint64_t version, ClusterMarks& marks) const;
  // The identity sealed in stored parameters (empty: stored before identities existed); none when
  // they do not open under the index key or do not parse.
  std::optional<Bytes> StoredIdentity(const Bytes& sealed) const;

  // Compare-and-set of `map` and `marks` against the version last read.
  bool PushCounterMap(const std::vector<uint32_t>& map, const ClusterMarks& marks);
  // Holds `map` and `marks` read or stored as `version`: drops from the cache the clusters whose
  // changes moved, or everything when the version is below the highest seen. A map read
  // (`own_write` false) keeps the clusters with read marks (read_marks_) for
  // TopUpChangedClusters to judge.
  void HoldMap(std::vector<uint32_t> map, ClusterMarks marks, uint64_t version, bool own_write = false);
  // Empties the cluster cache, and forgets every mark its clusters were read at.
  void EmptyCache();
  // The refusal of ExpectLayoutGeneration, checked on the record read with the map, before the
  // map is stored: a re-layout stores its map only while it holds the record in kRelaying.
  void CheckLayoutNotMoved();
  // The record of `sealed` (empty: no record); UnreadableTrainingRecordError when it cannot be read.
  TrainingRecord ParseTrainingRecord(Bytes sealed) const;
  [[noreturn]] void ThrowUnreadableRecord(const std::string& why) const;
  // After an ingest's writes: refuses with LayoutMovedError when another process began or ended
  // a re-layout since the check of the read map, which may have written over them or laid the
  // index out without them (written again by the caller, they replace themselves).
  void CheckWrittenOutsideRelayout();
  // Whether another process began or ended a re-layout since the check of the read map (false
  // where no layout generation is expected): what this client writes from then on would be of the
  // layout it planned for, over or beside the new one's.
  bool LayoutMovedSinceCheck();
  // Whether `record` shows another holder re-laying the index out, or a layout generation other
  // than the one expected (expected_generation_ must be set).
  bool RelaidBeyondExpected(const TrainingRecord& record) const;
  [[noreturn]] static void ThrowRelaidWhileWritten();
  // Runs `write` (of the index and data stores) of an ingest of new versions so that nothing of it
  // lands once the training record differs from the one judged last (checked_record_): each
  // write requires it unchanged (Keystore::RequireUnchanged) and is refused whole, atomically, by a
  // record that moved. A refused write is judged again (LayoutStandsAsPlanned) and run again
  // where the layout still stands. False: the layout moved, and the write did not land (a write of
  // several slices may have landed those before the refused one, before the layout moved).
  bool WrittenInCheckedLayout(const std::function<void()>& write);
  // Whether the layout the ingest under way planned its writes in (counted its items in, with
  // the map read beside checked_record_) still stands, read anew with the map: no other holder
  // re-lays it out, its generation is the one expected, and no re-layout (nor a put-back of the
  // earlier layout, which keeps the generation) ran since, as the rounds of the clusters the ingest
  // began its writes in have not moved. Then the record read is the one judged from now on.
  bool LayoutStandsAsPlanned();
  // Requires the index store's training record to hold checked_record_ in every write of the
  // index and data stores (where they lie in its backend location), or (false) no longer.
  void RequireCheckedRecord(bool required);
  // Where the index store's entries under `keys` lie, for a store of its backend location that
  // reads them beside its own values.
  internal::backing_store::IndexStoreEntries IndexStoreEntriesAt(std::vector<uint64_t> keys) const;
  // Requires the checked record (RequireCheckedRecord) for as long as it lives, and no longer
  // however its scope is left, exceptions included.
  class CheckedRecordRequired {
   public:
    explicit CheckedRecordRequired(Client& client) : client_(client) { client_.RequireCheckedRecord(true); }
    ~CheckedRecordRequired() { client_.RequireCheckedRecord(false); }
    CheckedRecordRequired(const CheckedRecordRequired&) = delete;
    CheckedRecordRequired& operator=(const CheckedRecordRequired&) = delete;

   private:
    Client& client_;
  };
  static uint64_t NewHolderId();

  // --- Identity (client_identity.cc) ---
  // Draws the identity of a new index and takes the name: stores the parameters (carrying the
  // identity) by compare-and-set against none; "Index name <name> already exists" when they are
  // stored already.
  void ClaimName();
  // Removes what a creation that failed after ClaimName stored: the identity, where it still
  // holds the index store, and the configuration items (logged, never thrown).
  void ReleaseName();
  // Of a new index: empties its stores and stores the held identity in the index store where none
  // is, or where a deletion of an earlier index of the name and key left its mark (that index's
  // configuration is gone: this one holds the name). kInUse, with nothing of another index removed,
  // when the index store holds another index's identity (of another config location: the stores
  // derive from the name and key alone); kDeletedMeanwhile when a deletion that read this index's
  // parameters took the stores first, or removed the parameters before they were taken.
  enum class StoresClaim { kTaken, kInUse, kDeletedMeanwhile };
  StoresClaim ClaimStores();
  [[noreturn]] void ThrowStoresInUse() const;
  [[noreturn]] void ThrowDeletedWhileCreated() const;
  // Replaces the held identity in the index store by the deletion mark of it, by compare-and-set:
  // from then on no client of the index writes, and no creation takes the stores, until the mark
  // is taken away (UnmarkDeletion, once the configuration items are gone) or a creation that
  // holds the name takes the stores over. True when the stores are this index's to empty: marked
  // now or by a deletion of it that ran before (or runs beside, or died); false when another
  // index's identity holds them. Where no identity is (the index half-created, its creator maybe
  // still on its way to storing it, or a deletion that finished), or only another deletion's mark
  // (of an earlier index of this name and key, whose creator takes it over), the mark takes that
  // place, so that the creator cannot store its identity afterwards. With `checked` (the identity was found held
  // just before), one that is no longer held fails as on a gone index. An index stored before
  // identities existed is never marked: true while no identity holds its stores.
  bool MarkDeletion(bool checked);
  void UnmarkDeletion();
  // The deletion mark of the held identity: a prefix no identity has, then the identity.
  Bytes DeletionMark() const;
  // Removes the configuration items while the stored parameters carry the held identity, again
  // while other clients of the index replace them meanwhile; none once they are gone or carry
  // another identity (an index created anew, under this key or another).
  void RemoveConfigItems();
  // What the writes of the index store, and of the data and items stores in its backend location,
  // require of the index store's identity: the held one (none for an index stored before
  // identities existed: not guarded), or nothing.
  enum class StoresGuard { kHeldIdentity, kOff };
  void GuardStores(StoresGuard guard = StoresGuard::kHeldIdentity);
  // Guards the writes by the index store's identity holding exactly `expected` (empty: none).
  void GuardStoresBy(const std::optional<Bytes>& expected);
  // The stored parameters while they carry the held identity; none once they are gone or carry
  // another identity.
  std::optional<Bytes> HeldParams();
  // Throws IndexGoneError unless `stored` (the index store's identity) shows that the stored index
  // is still the one this client opened. A client that once found it gone throws at once.
  void VerifyIdentity(const Bytes& stored);
  [[noreturn]] void ThrowIndexGone();
  // BatchDeleteItems of `keys`, a slice of them per statement.
  static void DeleteInSlices(Keystore& store, const std::vector<uint64_t>& keys);

  // Empties `stores` until a check finds them all empty (the index store but its identity, with
  // `identity_kept`); when rows came back (other processes finishing batches), until two checks a
  // pause apart do. False when rows still came back after kEmptyingRounds rounds.
  bool EmptyStores(const std::vector<Keystore*>& stores, bool identity_kept = false);

  // Refuses cluster ids at or above vocab_size_ (std::out_of_range).
  void CheckClusterIds(const std::vector<uint32_t>& ids, const char* what) const;
  // A map stored for fewer clusters (before a retrain, by another process) grows with zeros.
  void GrowCounterMapToVocabulary();
  // Refuses (std::length_error) a batch whose items would take a cluster holding counts[id] items
  // past the 2^tree_depth positions its token tree can address. Ids must be below counts.size().
  void CheckClusterCapacity(const std::vector<uint32_t>& ids,
                            const std::vector<uint32_t>& counts) const;

  // AddItems, and with `replace_stored` false AddStoredItems (and its result).
  std::vector<std::string> Ingest(OmbrixQuantizedVector& batch, bool replace_stored);
  void GetSaltsAndSeeds();
  EncryptedTokens DispatchIngestCentroids(std::vector<uint64_t>& data_keys,
                                          std::vector<uint32_t> centroid_ids,
                                          const std::vector<uint32_t>& positions);
  void ValidateInputSizes(const OmbrixQuantizedVector& batch);
  // Records not written by a compare-and-set: positions in the batch and the sealed records. With
  // `layout_moved`, the writes stopped before a batch because another process began or ended a
  // re-layout (LayoutMovedSinceCheck): the items of that batch and those after it are listed
  // too, their token entries and records not written.
  struct UnwrittenRecords {
    std::vector<uint64_t> items;
    std::vector<Bytes> sealed;
    bool layout_moved = false;
    // Lists items `from` up to `end` as not written because the layout moved; `sealed_first` are
    // the records sealed for the first of them (the others get none).
    void LayoutMovedAt(uint64_t from, uint64_t end, std::vector<Bytes> sealed_first = {}) {
      for (uint64_t i = from; i < end; ++i) items.push_back(i);
      sealed.insert(sealed.end(), std::make_move_iterator(sealed_first.begin()),
                    std::make_move_iterator(sealed_first.end()));
      sealed.resize(items.size());
      layout_moved = true;
    }
  };
  // Writes token entries and records in batches, each record by compare-and-set. Record i carries
  // contents_marks[i], naming a version key, and replaces only the record stamped stamps[i] (see
  // RecordStamp); these writes of an ingest's new versions stop before any batch once the layout
  // moved since the map was read (UnwrittenRecords::layout_moved): positions counted under one
  // layout would take another's entries. With no marks given, it carries the mark its stored record carries, and where
  // that record names a version key or a legacy slot, so does it (read batch by batch before it is
  // rewritten) and replaces only that record, only while one is stored, and, when
  // batch.record_versions is given, only while it is the version named there (0, read as absent:
  // never). The records not written are returned.
  UnwrittenRecords UpdateIndexes(std::vector<uint64_t>& data_keys, OmbrixQuantizedVector& batch,
                                 const EncryptedTokens& tokens, const std::vector<uint64_t>* contents_marks,
                                 const std::vector<Bytes>* stamps);
  // Per unwritten record: whether the record sent for it (none sent: not) is stored after all, as
  // after a write refused part-way (records of `data_keys`, indexed by the items' positions).
  std::vector<uint8_t> LandedAfterAll(const std::vector<uint64_t>& data_keys, const UnwrittenRecords& unwritten);
  // The ids of the unwritten records, in batch order.
  static std::vector<std::string> UnwrittenIds(const UnwrittenRecords& unwritten, const OmbrixQuantizedVector& batch);
  void UpdateIndexBackingStore(const EncryptedTokens& tokens);

  // --- Versions of stored items (client_versions.cc) ---
  // Per key: the stamp of its stored record (empty: none), the record's contents mark (kUnmarked
  // for a record without one, that does not open, or that is absent) and whether the record keeps
  // its contents under a version key (ContentsUnderVersionKey; 0 where it does not open or is
  // absent): its item has nothing in the legacy slots since; and the cluster the record names
  // (kNoCluster where it does not open or is absent).
  static constexpr uint32_t kNoCluster = ~uint32_t{0};
  struct StoredVersions {
    std::vector<Bytes> stamps;
    std::vector<uint64_t> marks;
    std::vector<uint8_t> under_version_keys;
    std::vector<uint32_t> clusters;
  };
  StoredVersions ReadStoredVersions(const std::vector<uint64_t>& data_keys);
  // An ingest of ids that may be stored: every new version is written (contents, then token
  // entries and records) before anything of an earlier one is removed, so that each id reads in
  // its earlier or its new version whatever fails or stops in between. The new contents go under
  // keys of their own marks; each record replaces the version read by compare-and-set, and one
  // that another process wrote or removed meanwhile is read again and replaced as it stands. The
  // replaced versions' contents are retired last (RetireContents). `read` is what
  // ReadStoredVersions read before the caller began the writes in the clusters of the stored
  // records; a record found replaced by another process since has its cluster begun too
  // (BeginWrites) before it is replaced. Records still not written after the last attempt keep
  // what is stored; their new contents are removed, and WriteGaveUpError is raised after that.
  void WriteNewVersions(std::vector<uint64_t>& data_keys, OmbrixQuantizedVector& batch,
                        const EncryptedTokens& tokens, StoredVersions read);
  // The contents keys of versions just replaced stay readable for a while, so that a reader that
  // read one of their records before it was replaced still finds its contents, however fast other
  // writes replace the item again (ReadVersions); they are removed by the first retirement after
  // that (all of them with `all`, when this client ends). Contents of deleted items go at once.
  void RetireContents(std::vector<uint64_t> keys, bool all = false);
  // The version of a sealed record (the first 8 bytes of its random nonce; 0: no record).
  static uint64_t RecordVersion(std::span<const uint8_t> sealed);
  // What a compare-and-set of a record expects to find stored: the first 8 bytes of the sealed
  // record (its version), or all of it when it is shorter (a record damaged outside the library,
  // which is replaced or removed as it stands); empty: none stored.
  static Bytes RecordStamp(std::span<const uint8_t> sealed);
  // The stamp of a record of version `version` (empty for 0).
  static Bytes VersionStamp(uint64_t version);
  // Compare-and-set of sealed records (an empty one removes the record) against `expected`
  // stamps; per key whether it was written. Of a key listed twice only the first is tried.
  std::vector<uint8_t> SwapRecords(const std::vector<uint64_t>& keys, const std::vector<Bytes>& sealed,
                                   const std::vector<Bytes>& expected);
  // Removes the items' records, each by compare-and-set on the record read (the writes in the
  // clusters those records name begun first, BeginWrites), then the contents of the removed
  // versions. Records still stored after the last attempt are left as they are; the
  // error saying so is returned for the caller to raise once it has recorded the removal.
  std::optional<WriteGaveUpError> RemoveRecords(const std::vector<std::string>& item_ids,
                                                const std::vector<uint64_t>& data_keys);
  // The contents keys of the versions with these marks (each naming contents) of the items.
  std::vector<uint64_t> VersionContentsKeys(const std::vector<std::string>& item_ids,
                                            const std::vector<uint64_t>& marks) const;
  // The opened, still marked contents of records with these marks (each naming contents or
  // kUnmarked); empty where none are stored, and where they do not open (`unopened` 1 there).
  std::vector<Bytes> ReadContentsOf(const std::vector<std::string>& item_ids, const std::vector<uint64_t>& marks,
                                    std::vector<uint8_t>& unopened);
  // The items' contents keys in the legacy contents slots 0 and 1.
  std::array<std::vector<uint64_t>, 2> ContentsSlotKeys(const std::vector<std::string>& item_ids) const;
  // The keys of both slots, slot 0's first.
  std::vector<uint64_t> AllContentsKeys(const std::vector<std::string>& item_ids) const;
  // The items' opened records (empty: none stored) and, with `with_contents`, their contents in
  // `contents`. A record and its contents are one version: an item whose contents another process
  // replaced or removed between the two reads has its record and contents read again, for at least
  // 100 attempts and 30 seconds (then std::runtime_error). Raises
  // DamagedStoredValueError for a record that does not open or holds another item, and for
  // contents its record names that are missing or do not open.
  std::vector<Bytes> ReadVersions(const std::vector<std::string>& item_ids, bool with_contents,
                                  std::vector<Bytes>& contents);
  // The opened records of these items (empty: none stored); raises DamagedStoredValueError for a
  // record that does not open or holds another item.
  std::vector<Bytes> OpenRecordsOf(const std::vector<std::string>& item_ids, const std::vector<Bytes>& sealed) const;
  // The keys of these fields' summaries in the index store; those of fields asked before are kept
  // (each costs a keyed hash).
  std::vector<uint64_t> SummaryKeys(const std::vector<std::string>& field_names);
  // Raises DamagedStoredValueError for a damaged stored `value` (which may name its item or field)
  // and logs it as `logged_as`, which names neither; `remedy` says how it goes.
  [[noreturn]] void ThrowDamaged(const std::string& value, const std::string& logged_as, const std::string& why,
                                 const std::string& remedy) const;

  // Brings each of `clusters` that the cache holds with a read state (ClusterReadMarks), and whose
  // marks or counter moved since, that has keys due, or whose strays' homes changed, up to the
  // held map by reading only what changed: its entries past the count it read, its dead keys past
  // the removed count it read (StoreDeadKeys), its due keys and labels, and the records they and its
  // stale strays reach. Each write that replaces or removes an item's record counts its entry dead
  // in the cluster that record named, and stores its dead key, before it does: with every dead key
  // found among the cluster's items or new entries, what was read accounts for every change;
  // without them (a writer that stores none), only as many of the new entries replacing items the
  // cluster holds (ids, once each) as entries died in it do. While a write in the cluster is under
  // way, what it may still change stays due (see cluster_read_marks.h). A stray is read again when
  // its home's dead keys past those checked for it name it. A new entry or dead key whose record
  // is missing stays a ghost (LRUCache::keepGhosts), and the ghosts marked due (MarkRevivedGhosts)
  // are read again; the others stay. Drops from the cache, to be fetched whole, a cluster with a
  // change not accounted for or a stale stray that only a whole read places, and a cluster read
  // with no read state whose ghosts are due.
  void TopUpChangedClusters(const std::vector<uint32_t>& clusters);
  // The steps of a top-up (client_cache_top_up.cc).
  struct TopUp;
  struct TopUpLabels;
  struct TopUpRead;
  struct TopUpPlaced;
  // The clusters of `clusters` a top-up reads, and the labels it reads of each into `labels`; drops
  // those whose marks only a whole read brings up to date.
  std::vector<TopUp> PlanTopUps(const std::vector<uint32_t>& clusters, int64_t now_ms, TopUpLabels& labels);
  // Adds to `labels` the dead keys of the homes of the strays to check (after the topped-up
  // clusters' own), each read from the first of its dead keys any top-up has not checked; returns
  // the range of each home among the dead keys' ranges.
  std::unordered_map<uint32_t, size_t> PlanStrayHomeChecks(const std::vector<TopUp>& topups, int64_t now_ms,
                                                            TopUpLabels& labels) const;
  // The keys under the labels a top-up reads (`tokens`), in one request: those of the dead keys
  // (the labels of `dead`, from `dead_at` on, in the ranges `labels` plans) kept from earlier
  // top-ups (KnownDeadKeys) are not read again. The dead keys come masked with the removal epoch.
  std::vector<uint64_t> ReadTopUpKeys(const internal::encrypted_index::QueryTokens& tokens, size_t dead_at,
                                      const internal::encrypted_index::QueryTokens& dead, const TopUpLabels& labels);
  // Drops a cluster from the cache with its read state: it is read whole when next probed.
  void DropTopUp(uint32_t cluster);
  // Whether a top-up reads a stray of `topup` again: its home changed (StraysToCheck) and no dead
  // keys of it were checked for its strays, or one read now names it.
  bool StrayReadAgain(const TopUp& topup, const StrayEntry& stray, const TopUpRead& read, int64_t now_ms) const;
  // Places the records the labels, due keys and ghosts of the top-up `t` reached (PlaceEntry).
  TopUpPlaced PlaceReadEntries(const TopUp& topup, size_t t, TopUpRead& read);
  // Brings the cluster of the top-up `t` up to date in the cache and its read state from what was
  // read, its strays read again placed too, or drops it when that does not account for a change.
  void PlaceTopUp(const TopUp& topup, size_t t, TopUpRead& read, int64_t now_ms);
  // Reads the data store's records under `unique_keys` into `fetched` (one id slot per key, payload
  // rows of this layout's width, metadata; placeholders for missing, damaged and other layouts'
  // records) and returns the cluster each record names.
  // Where the data store shares the index store's server, its last request reads the training
  // record and the index identity after the records (record_read_after_records_), and throws
  // IndexGoneError when the index is gone.
  std::vector<uint32_t> ReadRecordsInto(const std::vector<uint64_t>& unique_keys, QueryResult& fetched);
  // The index store's rows under `labels`; a record read before them is no longer the last read
  // (record_read_after_records_).
  ombrix::Array2D<uint8_t> ReadLabels(const std::vector<uint64_t>& labels);
  // As ReadRecordsInto, for a top-up: the records remembered from earlier top-ups that are still
  // as stored (RememberedRecords) are taken from there, the others read and remembered.
  std::vector<uint32_t> ReadChangedRecords(const std::vector<uint64_t>& unique_keys, QueryResult& fetched);

  // The entries counted since the last scan for revived ghosts (in a cluster with a write under
  // way, again until it has none), as ranges of positions per cluster: what a top-up reads with its
  // own labels when the cache holds ghosts. Empty when there is nothing to read (all ghosts are
  // marked due at once when counts were put back).
  struct GhostScan {
    std::vector<uint32_t> clusters, first, end;
  };
  GhostScan PlanGhostScan();
  // Marks due the cached ghosts (LRUCache::keepGhosts) among the keys read under the scan's labels.
  void MarkRevivedGhosts(const GhostScan& scan, const internal::encrypted_index::QueryTokens& tokens,
                         const std::vector<uint64_t>& keys);
  // Once the scan marked ghosts due: the top-ups of `clusters` read their ghosts again, and those
  // of the clusters planned for nothing else are added (a cluster whose top-up would need labels is
  // dropped from the cache instead). Returns whether any top-up is planned.
  bool PlanGhostReads(const std::vector<uint32_t>& clusters, int64_t now_ms, std::vector<TopUp>& topups);
  // Fetches and opens the entries of the clusters the cache could not serve.
  // The entries of the missed clusters (see PlaceEntries in client_retrieval.cc), given the
  // clusters the same retrieval serves from the cache, and what the cache may keep of each.
  // `served_strays`: the ids of stray entries the served clusters include, passed over here.
  std::pair<QueryResult, std::vector<FetchedCluster>> FetchClusters(
      const std::vector<uint32_t>& missed_clusters, const ServedEntries& served,
      const std::unordered_set<std::string>& served_strays = {});
  // The data store's records under `keys`, opened and parsed (payload width from the records).
  OmbrixQuantizedVector ReadRecords(const std::vector<uint64_t>& keys);
  // Opens sealed records into `opened` in parallel; a record that does not open reads as zero
  // bytes (a missing record) and is marked in `unopened`.
  void OpenRecords(const std::vector<internal::backing_store::ValueView>& sealed,
                   internal::cryptography::OpenedBlobs& opened, std::vector<uint8_t>& unopened) const;
  // Passes over the damaged records of a read of many (retrieval, listing, training): those marked
  // in `unopened` (may be empty) and those whose id is not the id of the data key they were read
  // under (`keys`, one per entry of `ids` from `first` on). Their ids are cleared, so that they
  // read as missing records, and each is logged at WARNING with its data key.
  void PassOverDamagedRecords(std::vector<std::string>& ids, size_t first, std::span<const uint64_t> keys,
                              const std::vector<uint8_t>& unopened) const;

  // Opened records of the current fetch run; kept between calls so that its buffer is taken once.
  internal::cryptography::OpenedBlobs opened_records_;
  uint64_t tree_depth_ = 0;
  uint64_t vocab_size_ = 0;
  int64_t cpu_threads_ = 1;
  uint8_t gpu_operations = 0;
  uint64_t payload_size_ = 0;
  std::vector<uint32_t> counter_map;
  uint64_t counter_map_version = 0;
  uint64_t fetched_record_bytes_ = 0;
  uint64_t record_reads_ = 0;  // reads of records from the data store (ReadRecordsInto)
  bool served_by_map_read_ = false;
  // The sealed training record read after the records of the last ReadRecordsInto, in the same
  // request, while nothing was read from the index store since (none: no such read).
  std::optional<Bytes> record_read_after_records_;
  // That record as the last RetrieveNeighbors that read nothing after it left it (see
  // RecordReadWithRetrieval).
  std::optional<Bytes> record_read_after_retrieval_;
  uint64_t other_layout_records_ = 0;
  LRUCache cache;
  Key index_key{};
  Key data_key{};
  Key content_key{};
  Key contents_slot_key{};  // hashes ids into contents slot 1; slot 0 keys come from content_key
  Key contents_version_key{};  // hashes a contents mark and an id into the key of that version's contents
  Key centroid_metadata_key{};
  Key index_name_key{};
  uint64_t index_value_size_ = 8;
  std::string index_name_;
  std::shared_ptr<Keystore> index_store;
  std::shared_ptr<Keystore> data_store;
  std::unique_ptr<Keystore> config_store;
  bool config_items_kept_ = true;
  std::unique_ptr<Keystore> items_store;
  // Contents keys of replaced versions, each batch with the time from which it may be removed.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<uint64_t>>> retired_contents_;
  // Whether the data and items stores lie in the index store's backend location, where their
  // writes can check the identity atomically, and the index store's table (when it has one).
  bool data_store_guarded_ = true;
  bool items_store_guarded_ = true;
  std::string index_table_;
  std::vector<SaltsAndSeeds> salts_and_seeds;
  // The dead-key salts and seeds of the clusters whose dead keys were labelled (DeadKeySalts):
  // they follow from the keys, which a client keeps for its life, and the cluster alone.
  mutable std::unordered_map<uint32_t, SaltsAndSeeds> dead_key_salts_;
  std::string version_;
  ombrix::Logger* logger;
  // The removal and write epochs under which the cache was filled (empty: none stored); the
  // removal epoch is held without a cache too, for the dead keys' masks (StoreDeadKeys).
  Bytes removal_epoch_;
  Bytes write_epoch_;
  ClusterMarks cluster_marks_;  // of the held counter map
  // Per cached cluster, the marks its next top-up reads from (TopUpChangedClusters).
  ClusterReadMarks read_marks_;
  // The records top-ups read lately, while current (ReadChangedRecords).
  RememberedRecords remembered_records_;
  // The dead keys top-ups read, stored (ReadTopUpKeys).
  KnownDeadKeys known_dead_keys_;
  // The ids of the keys top-ups hashed to name the items of missing records (PlaceReadEntries).
  ItemKeyIds item_key_ids_;
  // Per cluster, the entries the scan for revived ghosts has read the keys of (PlanGhostScan).
  std::vector<uint32_t> ghost_scan_counts_;
  ClusterMarks opened_marks_;   // of opened_map_
  uint64_t highest_map_version_ = 0;
  // The leading bytes of the sealed map stored as highest_map_version_ that this client read or
  // wrote (empty: none): another map stored under that version was put back and written past since.
  Bytes held_map_stamp_;
  // The clusters (and rounds) of this client's write under way that began (BeginWrites) and did
  // not end, and when its pending marks were last begun or renewed.
  std::vector<BegunWrite> begun_writes_;
  std::chrono::steady_clock::time_point writes_renewed_{};
  // The sealed "<index name>.ovs" last loaded or stored by this client.
  Bytes seen_index_config_;
  uint64_t holder_id_ = NewHolderId();
  bool index_store_shared_ = true;
  std::optional<uint32_t> expected_generation_;
  Bytes record_read_with_map_;  // the sealed training record read by the last LoadMap
  // The fields whose sealed metadata summaries the last LoadMap read, and those summaries.
  std::vector<std::string> summary_fields_read_with_map_;
  std::vector<Bytes> summaries_read_with_map_;
  std::unordered_map<std::string, uint64_t> summary_keys_;  // see SummaryKeys
  // The sealed summaries a map read last received, by key: a map read sends them again only once
  // they changed (see SummariesReceived).
  std::unordered_map<uint64_t, Bytes> summaries_received_;
  // The sealed counter map last opened by LoadMap and what it opened to: the same bytes read
  // again with the same version are not opened again.
  Bytes opened_map_sealed_;
  uint64_t opened_map_version_ = 0;
  std::vector<uint32_t> opened_map_;
  Bytes checked_record_;        // the one the last CheckLayoutNotMoved (or LayoutStandsAsPlanned) judged
  // The clusters and rounds the ingest under way began its writes in, when it counted its items.
  std::vector<BegunWrite> planned_in_;
  std::function<void()> write_progress_;
  std::function<void()> layout_checked_;
  std::unordered_set<uint64_t>* written_versions_ = nullptr;
  // The identity of the opened index (empty: stored before identities existed), and whether it
  // was found gone.
  Bytes identity_;
  bool gone_ = false;
  bool deleting_ = false;  // a DeleteIndex of this client began (and may have removed the identity)
  // Keeps `logger` the storage side's logger while this client lives; declared last, so that it
  // ends first and nothing keeps the caller's logger once the client is gone.
  internal::encrypted_index::StorageLoggerUse logger_use_;
};

}  // namespace ombrix_encrypted_index
