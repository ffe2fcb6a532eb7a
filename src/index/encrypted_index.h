// One open encrypted index of the client API: its configuration, its trained quantizers and the
// encrypted index core through which every stored byte of the index is written and read. An index
// is connected from construction until DeleteIndex removes the stored index and drops the core;
// after that every operation and accessor that needs the core or the configuration fails with
// the not-connected error. When another process deletes the stored index, creates it anew, or
// its backend loses it, every operation that reaches the core fails with the core's
// IndexGoneError ("The index was deleted, ...") from its next read on, and writes nothing more.
// The object owns its configuration, models and core, shares the telemetry aggregator with the
// client that made it, and does not own its logger.
//
// Thread-safety: none; one thread uses an index at a time (while it trains, a background thread of
// its own renews the training lease). Several processes may share the stored index while one of
// them trains: upserts, deletes, queries, Get and ListIDs pick up what others stored first, and
// keep out of a re-layout in progress (training_lease.cc).
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/index_config.h"
#include "core/logger.h"
#include "cpu/quantizer.h"
#include "encrypted_index/client.h"
#include "encrypted_index/index_config.h"
#include "encrypted_index/records.h"
#include "cpu/query_results.h"
#include "index/item.h"
#include "index/telemetry.h"

namespace ombrix {

namespace config {
struct OVSConfig;
}  // namespace config

namespace internal {
class FilterOperands;
struct JudgedClusters;
struct ParsedFilter;
struct UpsertSteps;
}  // namespace internal

// Raised by every operation of an index object that holds no open index (deleted with
// DeleteIndex, or never opened). An invalid_argument, so that Python receives ValueError from
// every method alike.
// Raised when this object's training lease was taken over by another process (its lease ran out).
class TrainingLeaseLostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NotConnectedError : public std::invalid_argument {
 public:
  NotConnectedError();
};

class EncryptedIndex {
 public:
  using Key = std::array<uint8_t, 32>;

  // Creates a new index in the backends and stores its configuration ("<name>.ovs"). Throws
  // std::invalid_argument for an empty name or n_lists 0; failures of the core pass unchanged.
  // `logger` is not owned and must outlive the index; `working_dir` is not read.
  EncryptedIndex(const std::string& index_name, const Key& index_key, const IndexConfig& index_config,
                 ombrix_encrypted_index::NewIndexConfig& new_index_config,
                 std::optional<std::string>& working_dir, Logger& logger,
                 std::shared_ptr<internal::TelemetryAggregator> telemetry);
  // The same, starting from trained models (moved from `quantizer_models`) and a trained flag.
  EncryptedIndex(const std::string& index_name, const Key& index_key, const IndexConfig& index_config,
                 ombrix_encrypted_index::NewIndexConfig& new_index_config,
                 internal::QuantizerModels& quantizer_models, bool is_trained,
                 std::optional<std::string>& working_dir, Logger& logger,
                 std::shared_ptr<internal::TelemetryAggregator> telemetry);
  // Opens an existing index from its stored parameters and configuration.
  EncryptedIndex(const std::string& index_name, const Key& index_key,
                 ombrix_encrypted_index::ExistingIndexConfig& existing_index_config,
                 std::optional<std::string>& working_dir, Logger& logger,
                 std::shared_ptr<internal::TelemetryAggregator> telemetry);
  // Wraps a core that is already open (null: an index that is not connected), without a stored
  // configuration or telemetry.
  EncryptedIndex(std::unique_ptr<ombrix_encrypted_index::Client> index_client,
                 internal::QuantizerModels quantizer_models, Logger& logger);
  ~EncryptedIndex();

  EncryptedIndex(const EncryptedIndex&) = delete;
  EncryptedIndex& operator=(const EncryptedIndex&) = delete;

  // --- Whole-index operations ---
  // Number of stored vectors, from the shared counters.
  uint64_t NumVectors();
  // Whether the stored index is trained, a training by another object or process included: read
  // from the backend as CheckAndReloadQuantizers reads it (the training record of a trained
  // object, the small configuration of an untrained one), the trained state adopted when it
  // changed. False when not connected.
  bool IsTrained();
  // Ids of every stored item, in the data store's order, read outside a re-layout (as queries are).
  std::vector<std::string> ListIDs();
  // Removes the items' records and contents; unknown ids are ignored.
  void Delete(const std::vector<std::string>& ids);
  // Deletes the stored index from all four stores and leaves this object not connected. A
  // failure inside the core leaves the object as it was.
  void DeleteIndex();

  // The configuration, or the not-connected error once the index was deleted.
  const IndexConfig& Config() const;

  // --- Items ---
  // Stores a batch of items: one id and one vector row each, contents empty or one per item,
  // metadata JSON texts (empty text: none). An id listed more than once keeps its last row only.
  // The first batch of an index without a dimension fixes it. Untrained, every item goes to
  // cluster 0 with its raw vector; trained, to its nearest cluster. The vectors may be taken over.
  // Refused whole (std::invalid_argument, nothing stored, no dimension learnt): rows of width 0,
  // metadata nested deeper than filters reach (internal::kMaxNestingDepth) or holding a value no
  // filter can match (not strict JSON, or an integer outside 64 bits: internal::UnstorableMetadataValue).
  // Stored in slices of up to 10,000 items, each whole before the next begins; between slices the
  // call has safe points (core/interruption.h), where it stops keeping the slices stored. A slice
  // that gave up on some of its items (WriteGaveUpError) writes its others and the later slices all
  // the same; the error is raised at the end.
  void Upsert(const std::vector<std::string>& ids, Array2D<float>& vectors,
              const std::vector<std::vector<uint8_t>>& contents, const std::vector<std::string>& metadata);
  // The top_k nearest stored items of each query row: exact before training, from the probed
  // clusters after it; `params.filters` keeps only matching items (a trained IVF index filters by
  // pruning clusters alone). Refused (std::invalid_argument) before anything is read: query rows
  // holding NaN or infinity, and filters the filter language rejects, trained or not.
  QueryResults Query(Array2D<float>& queries, const QueryParams& params);
  // The stored items of these ids, in their order (missing ids are left out), with the fields
  // asked for (none listed: all), read in the layout stored last (as queries are). The vector is
  // empty where the index keeps none: trained IVF and IVF-PQ indexes store no raw vectors.
  std::vector<Item> Get(const std::vector<std::string>& ids, const std::vector<ItemFields>& fields);
  // Clusters the stored items: trains the quantizers on every stored vector and lays the items out
  // anew. Below 10,000 stored vectors it warns and throws std::invalid_argument saying how many
  // the index holds, having changed nothing; so it does, before anything is read, for a batch_size
  // or max_iters of 0 and a tolerance that is NaN, infinite or negative. A failure at any step
  // leaves the stored index as it was before.
  void TrainIndex(const TrainingConfig& training);

  // Trains the quantizers of the index type on `data` and replaces the models.
  void TrainQuantizers(Array2D<float>& data, const TrainingConfig& training);
  // The clusters whose count differs between two counter maps (or that `old_counts` lacks).
  static std::vector<uint32_t> GetModifiedCentroids(const std::vector<uint32_t>& old_counts,
                                                    const std::vector<uint32_t>& new_counts);
  // Re-reads the stored items of the given clusters of the current layout into `items` (a
  // training snapshot read earlier): new ids are added, stored ids take their stored record (and
  // its version, which the new layout replaces only while it is stored), and items of those
  // clusters that are no longer stored are dropped.
  void ProcessModifiedCentroids(const std::vector<uint32_t>& ids,
                                ombrix_encrypted_index::OmbrixQuantizedVector& items);

  // --- Stored configuration ("<index name>.ovs") ---
  // The configuration buffer of this object; the same state always gives the same bytes.
  std::vector<unsigned char> SerializeIndexClass() const;
  // Replaces name, configuration, quantizer models, trained flag and quantizer version with those
  // of `buffer`, all or nothing. Throws std::invalid_argument for an empty, unverifiable or
  // incomplete buffer and for unknown enumeration texts.
  void DeserializeIndexClass(const std::vector<unsigned char>& buffer);
  // DeserializeIndexClass of the stored configuration: one it refuses was damaged outside the
  // library (DamagedStoredValueError).
  void DeserializeStoredIndexClass(const std::vector<unsigned char>& buffer);

  // --- Pick-up of changes stored by other processes ---
  // Compares the stored configuration with this object and reloads it when training state or
  // quantizer version differ, adopts a stored dimension while the own one is 0, and brings the
  // core's number of clusters and payload size in line. True when anything changed; throws only
  // BackendTimeoutError (a server that gave no answer would be waited for again by the rest of
  // the call); other failures are logged and give false. With `read_map_ahead` (a query, whose
  // retrieval reads the counter map next) the training record of a trained index, or of an
  // untrained one whose dimension is known, is read with the counter map and with the metadata
  // summaries of `summary_fields`, in one request: when nothing changed, map_read_ahead_ says the
  // retrieval need not read the map (nor the pre-filtering those summaries) again.
  bool CheckAndReloadQuantizers(bool read_map_ahead = false, const std::vector<std::string>& summary_fields = {});
  // The stored quantizer version: 0 when nothing is stored, this object's own version when the
  // stored one cannot be read.
  uint32_t GetStoredQuantizerVersion();

  // --- Metadata filtering ---
  // The clusters of a trained index that may hold items matching `filters` (empty text: no
  // filter, every cluster), ascending, and the index's models with each coarse quantizer reduced
  // to those clusters' rows in that order. A field of the filter without a stored summary (never
  // held, or its summary removed) rules out no cluster when `items_decide` (the probed items'
  // own metadata is filtered after the search), and is taken as held by no item otherwise (a
  // trained IVF index, whose items keep no metadata). A summary found damaged raises
  // DamagedStoredValueError; other failures after the filter is parsed are logged at CRITICAL and
  // thrown as std::runtime_error "Error while pre-filtering: ...". The filter's patterns are compiled
  // into `operands` when given (those compiled there before are not compiled again).
  std::pair<std::vector<unsigned int>, internal::QuantizerModels> PreFiltering(
      const std::string& filters, bool items_decide = true, internal::FilterOperands* operands = nullptr);
  // The same for a filter parsed and checked before (ValidateAndParseJsonString).
  // With `summaries_read_with_map`, the summaries read with the counter map by the last
  // CheckAndReloadQuantizers serve instead of a read of their own.
  std::pair<std::vector<unsigned int>, internal::QuantizerModels> PreFilteringParsed(const nlohmann::json& filter,
                                                                                     bool items_decide,
                                                                                     bool summaries_read_with_map = false);

  // The clusters of PreFilteringParsed alone. `judged` (when given) holds what the last call for
  // the same filter judged: while the summaries it reads are those, its clusters serve again.
  std::vector<unsigned int> PassingClusters(const nlohmann::json& filter, bool items_decide,
                                            bool summaries_read_with_map,
                                            std::optional<internal::JudgedClusters>* judged = nullptr);

  // `models` with every coarse quantizer reduced to the rows of `ids`, in their order (ids without
  // a row are left out); the PQ codebooks are copied unchanged.
  internal::QuantizerModels BuildFilteredQuantizers(const internal::QuantizerModels& models,
                                                    const std::vector<unsigned int>& ids);
  // The same for coarse quantizers alone.
  static std::vector<internal::Quantizer> ReducedCoarse(const std::vector<internal::Quantizer>& coarse,
                                                        const std::vector<unsigned int>& ids);

  // The items of `retrieved` whose metadata matches `filters`, in retrieved order, with the
  // token offsets recomputed so that every probed cluster keeps its slot. `retrieved` is left
  // unchanged; an empty filter returns a copy of it. The filter's operands are prepared in
  // `operands` when given, as by PreFiltering.
  ombrix_encrypted_index::QueryResult PostFiltering(const ombrix_encrypted_index::QueryResult& retrieved,
                                                    const std::string& filters,
                                                    internal::FilterOperands* operands = nullptr);
  // The same for a filter parsed and checked before (ValidateAndParseJsonString).
  ombrix_encrypted_index::QueryResult PostFilteringParsed(const ombrix_encrypted_index::QueryResult& retrieved,
                                                          const nlohmann::json& filter,
                                                          internal::FilterOperands* operands);

  // Folds the metadata of newly stored items (one text and one cluster id per item) into the
  // stored per-cluster summaries of every field the texts name. A text that is not valid JSON is
  // skipped with a warning naming its position only.
  void UpdateMetadata(std::vector<std::string>& metadata, std::vector<uint32_t>& centroid_ids);
  // The same for a new layout: the summaries of the fields the texts name are built from these
  // items alone, replacing what was stored for those fields.
  void ReplaceMetadataSummaries(const std::vector<std::string>& metadata,
                                const std::vector<uint32_t>& centroid_ids);

  // --- State (read by the bindings and the operations) ---
  // The client's thread count, which every operation applies on the thread that calls it
  // (core/thread_count.h): 0 leaves the caller's own.
  int32_t cpu_threads = 0;
  uint8_t gpu_config = 0;  // GPUConfig bits of the index's own quantization, training and ranking
  std::string index_name;  // empty once deleted
  std::unique_ptr<IndexConfig> index_config;  // absent once deleted
  Key index_key{};                            // all zero once deleted
  internal::QuantizerModels quantizer_models;
  bool is_trained = false;
  uint32_t quantizer_version = 0;
  std::unique_ptr<ombrix_encrypted_index::Client> index_client;  // empty = not connected
  // A memory index's claim on its name in the client that created it (null for other locations),
  // given up when the index is deleted.
  std::shared_ptr<const void> memory_name_claim;
  Logger* logger;
  std::shared_ptr<internal::TelemetryAggregator> telemetry;

 private:
  void IngestUntrained(Array2D<float>& vectors, const std::vector<std::string>& ids,
                       const std::vector<std::vector<uint8_t>>& contents,
                       const std::vector<std::string>& metadata);
  // rebuild: the items are the whole index, laid out anew (training); contents must be empty.
  void IngestTrained(Array2D<float>& vectors, const std::vector<std::string>& ids,
                     const std::vector<std::vector<uint8_t>>& contents,
                     const std::vector<std::string>& metadata, bool rebuild);
  // The cluster summaries of a stored batch's metadata, when it has any: merged into the stored
  // ones, or replacing them for a new layout. Failures become std::runtime_error
  // "Error updating metadata: <what>".
  void StoreBatchMetadata(ombrix_encrypted_index::OmbrixQuantizedVector& batch, bool replace);
  // The batch of trained ingestion: clusters (and PQ codes) from the quantizer models.
  ombrix_encrypted_index::OmbrixQuantizedVector QuantizeBatch(Array2D<float>& vectors,
                                                              const std::vector<std::string>& ids,
                                                              const std::vector<std::vector<uint8_t>>& contents,
                                                              const std::vector<std::string>& metadata);
  // The quantization steps of this index's GPU flags, announced on stdout.
  internal::UpsertSteps UpsertStepsAnnounced() const;
  // Appends the clusters of `vectors` and their payloads (the vectors themselves for IVF-Flat,
  // which empties `vectors`; PQ codes; none for IVF) to `batch`.
  void AppendQuantized(const internal::UpsertSteps& steps, Array2D<float>& vectors,
                       ombrix_encrypted_index::OmbrixQuantizedVector& batch);
  // Stores a quantized batch as IngestTrained does. A re-layout returns the ids whose records
  // another process stored again or removed since they were read (see Client::ReplaceLayout).
  std::vector<std::string> StoreQuantized(ombrix_encrypted_index::OmbrixQuantizedVector& batch, bool rebuild);
  // The stored items quantized under the current models, a slice of rows at a time, so that no
  // float copy of every vector is held beside the items and the new payloads. IVF-Flat keeps the
  // vectors as payloads: they are copied into the batch unless `vectors_lent`, which leaves its
  // payloads empty for the caller to lend it the items' own.
  ombrix_encrypted_index::OmbrixQuantizedVector QuantizeStoredItems(
      const ombrix_encrypted_index::OmbrixQuantizedVector& items, bool vectors_lent = false);
  // The search of the layout as it stands: run again after waiting when another process began
  // or ended a re-layout while it read, so that no half-written layout is ever ranked. `filter`
  // is params.filters parsed and checked, once for every filtering step of the call, and
  // `operands` holds its operands (patterns compiled, lists grouped).
  QueryResults RetrieveOutsideRelayout(Array2D<float>& queries, const QueryParams& params,
                                       const nlohmann::json& filter, internal::FilterOperands& operands);
  // The probe count of a query: chosen from the stored count when 0, capped to the lists.
  QueryParams SettledProbes(const QueryParams& params);
  QueryResults RetrieveUntrained(Array2D<float>& queries, const QueryParams& params, const nlohmann::json& filter,
                                 internal::FilterOperands& operands);
  QueryResults RetrieveTrained(Array2D<float>& queries, const QueryParams& params, const nlohmann::json& filter,
                               internal::FilterOperands& operands);
  // Trains, lays the index out anew and stores the trained configuration under the training
  // lease `lease` (renewed and moved to the re-layout phase on the way); see TrainIndex.
  void TrainAndRelayout(const TrainingConfig& training, ombrix_encrypted_index::TrainingRecord& lease);
  // Stores this object's configuration by compare-and-set, drops what readers cached during the
  // re-layout and gives the lease back with the new layout generation.
  void PublishLayout(ombrix_encrypted_index::TrainingRecord& lease);
  // Lays out every stored record under this object's (pending) configuration after a trainer
  // died in the re-layout phase: records it had rewritten keep their clusters and payloads, the
  // others are quantized; then publishes the layout.
  void CompleteRelayout(ombrix_encrypted_index::TrainingRecord& lease);
  // Lays out under the new layout, as they stand now, the items of `changed` whose records another
  // process stored again after training read them (a re-layout left them as written, in the old
  // layout); those it stores again meanwhile are read once more. Items removed meanwhile stay
  // removed. `snapshot` (when given) takes their records as read, for a layout put back later.
  void RelayChangedItems(std::vector<std::string> changed, ombrix_encrypted_index::OmbrixQuantizedVector* snapshot);
  // Rewrites the records of `changed` (each replacing the version read) as `lay_out` turns their
  // records read now, until none was stored again in between; items removed meanwhile stay removed.
  void RewriteChangedItems(
      std::vector<std::string> changed,
      const std::function<ombrix_encrypted_index::OmbrixQuantizedVector(ombrix_encrypted_index::OmbrixQuantizedVector)>&
          lay_out);
  // Refuses (std::runtime_error, "<what> carry payloads of ...") records read back whose payloads
  // are not vectors of the index's dimension.
  void CheckStoredVectors(const ombrix_encrypted_index::OmbrixQuantizedVector& read, const std::string& what) const;
  // The entries of `snapshot` with the ids of `read` take its clusters, payloads, metadata and versions.
  static void RefreshSnapshot(const ombrix_encrypted_index::OmbrixQuantizedVector& read,
                              ombrix_encrypted_index::OmbrixQuantizedVector& snapshot);
  // Leaves out of a training snapshot the items whose records were removed since it was read.
  void DropRemovedItems(ombrix_encrypted_index::OmbrixQuantizedVector& items);
  static void AppendBatch(const ombrix_encrypted_index::OmbrixQuantizedVector& from,
                          ombrix_encrypted_index::OmbrixQuantizedVector& to);

  // --- Sharing the index while another process trains (training_lease.cc) ---
  // The training record once no other process is rewriting the layout: waits while one does,
  // finishes a re-layout whose holder's lease ran out, and fails with std::runtime_error when the
  // wait exceeds its bound.
  ombrix_encrypted_index::TrainingRecord AwaitSettledLayout();
  // The training record taken for this object in the computing phase; std::runtime_error while
  // another process holds a lease that has not run out (saying until when), or when other
  // processes kept changing the record; IndexGoneError, before anything is written, when the index
  // is gone. Those refusals are logged at ERROR first, as a training's failure, unless
  // `refusal` is kUnlogged: a caller to whom a busy lease is no failure tells it as it sees fit.
  enum class LeaseRefusal { kLogged, kUnlogged };
  ombrix_encrypted_index::TrainingRecord AcquireTrainingLease(LeaseRefusal refusal = LeaseRefusal::kLogged);
  // Stores `wanted` (this object's record) by compare-and-set against `record`, or against the
  // stored record while that still names this holder (a write of its own landed unanswered);
  // `record` becomes `wanted` when stored. False when another holder has it, or none.
  bool StoreOwnTrainingRecord(ombrix_encrypted_index::TrainingRecord& record,
                              ombrix_encrypted_index::TrainingRecord wanted);
  // Stores `record` in `phase` with a fresh lease; IndexGoneError when the index is gone,
  // TrainingLeaseLostError when another process took the lease over.
  void RenewTrainingLease(ombrix_encrypted_index::TrainingRecord& record,
                          ombrix_encrypted_index::TrainingRecord::Phase phase);
  // Gives the record back, idle, with layout generation `generation` (nothing when it was taken
  // over: logged). A re-layout given up under its old generation first reseals the pending
  // configuration (see LayoutSnapshot). A failure (a server that does not answer) is thrown,
  // with the record left as it was.
  void ReleaseTrainingLease(ombrix_encrypted_index::TrainingRecord& record, uint32_t generation);
  // Runs `step` (a training's clean-up) and, after a failure, again with growing pauses while
  // `lease` runs as it stood when this was called (a step that renews it does not move that end:
  // a failure that lasts is given up): a server that stalled for a while answers again. False
  // (logged) when the lease ran out first or was taken over; IndexGoneError is thrown.
  bool RetryWhileLeaseHeld(ombrix_encrypted_index::TrainingRecord& lease, const std::string& what,
                           const std::function<void()>& step);
  // ReleaseTrainingLease of a training that failed, retried while the lease runs; when it cannot
  // be given up, the client disowns it (Client::DisownLeftRelayout): it runs out by itself.
  void GiveUpTrainingLease(ombrix_encrypted_index::TrainingRecord& lease, uint32_t generation);
  // Runs `compute`, which must not use the core, while a background thread renews `lease` in
  // `phase` (a few times per lease); a renewal that failed is thrown once `compute` returned.
  void ComputeUnderLease(ombrix_encrypted_index::TrainingRecord& lease,
                         ombrix_encrypted_index::TrainingRecord::Phase phase, const std::function<void()>& compute);
  // What a re-layout changes of this object, kept to be put back when it fails.
  struct LayoutState {
    internal::QuantizerModels models;
    uint64_t lists;
    bool trained;
    uint32_t version;
    uint64_t clusters;
    uint64_t payload;
  };
  LayoutState CurrentLayoutState() const;
  void PutBackLayoutState(const LayoutState& state);
  // Lays `items` (every stored record, read under `counts` at map version `read_version`) out
  // anew under this object's quantizers, under `lease`, as the next layout generation: stores
  // the pending configuration, moves the record to the re-layout phase, replaces the layout (the
  // changes of other processes since the read taken in), and publishes it. A failure puts the
  // earlier layout (`earlier`) back, retried while the lease runs, or, when that cannot be done,
  // leaves the re-layout to whoever finds the lease run out; once the new layout is whole, its
  // publishing is retried and never undone.
  void RelayoutStoredItems(ombrix_encrypted_index::OmbrixQuantizedVector& items, std::vector<uint32_t> counts,
                           uint64_t read_version, const LayoutState& earlier,
                           ombrix_encrypted_index::TrainingRecord& lease);
  // Whether this trained index's counter map as last read counts dead token entries (of replaced
  // and deleted items: its removed counts) numbering half the live items or more.
  bool DeadEntriesDue();
  // After a write: reclaims dead token entries when they are due (ReclaimDeadEntries); a failure
  // is logged, not raised (the write is done; the next one tries again), but an interruption.
  void ReclaimDeadEntriesIfDue();
  // Lays every stored item of a trained index out anew under its quantizers, each with one token
  // entry, under the training lease (nothing when another process holds it, or when, read under
  // the lease, the dead entries are no longer due).
  void ReclaimDeadEntries();
  // While set, a re-layout keeps the quantizers and every record's cluster and payload as
  // stored (QuantizeStoredItems passes the records through): dead entries are reclaimed.
  bool same_quantizers_ = false;
  // Lays every stored record out again in the `earlier` layout over one that a failed re-layout
  // left in part rewritten; renews `lease` as it writes. Each record is read as it stands now and
  // rewritten only over the version read (EarlierLayoutOf), so that an item another process stored
  // meanwhile keeps its vector, metadata and contents together; `items` (the snapshot the
  // re-layout wrote from) gives back what a rewritten record no longer holds.
  void PutEarlierLayoutBack(const ombrix_encrypted_index::OmbrixQuantizedVector& items,
                            const std::unordered_set<uint64_t>& written, const LayoutState& earlier,
                            ombrix_encrypted_index::TrainingRecord& lease);
  // The records `read` (of one payload width, with their versions) laid out in the `earlier`
  // layout. A record of a version in `written` is one the re-layout wrote from `snapshot`, whose
  // entry (cluster, payload, metadata) replaces it. Any other record is whole by itself: it keeps
  // its payload and metadata and goes to its cluster under the earlier quantizers (the one it
  // names when they did not change, 0 when the index was untrained).
  ombrix_encrypted_index::OmbrixQuantizedVector EarlierLayoutOf(ombrix_encrypted_index::OmbrixQuantizedVector read,
                                                               const ombrix_encrypted_index::OmbrixQuantizedVector& snapshot,
                                                               const std::unordered_set<uint64_t>& written,
                                                               const LayoutState& earlier);
  // Whether the configuration `pending` of a re-layout holds the quantizers of the trained
  // configuration `published` (its name, settings and models alike; the versions may differ).
  // Replaces this object's state with `published` read; false for an unreadable `pending`.
  bool PendsPublishedQuantizers(const std::vector<unsigned char>& pending,
                                const std::vector<unsigned char>& published);
  // Takes over a re-layout whose holder's lease ran out and finishes it (nothing when another
  // process took it over first).
  void FinishAbandonedRelayout(ombrix_encrypted_index::TrainingRecord record);
  // Runs `write` (an ingest or a removal, which changes nothing before the core's layout check,
  // and an ingest also after its writes when a re-layout began or ended meanwhile); when another
  // process is re-laying the index out, or did since this object's last pick-up, waits, picks the
  // new layout up and runs it again, for as long as the layouts it picks up keep moving on. When
  // it gives up, its error says what may be `done` ("stored", "removed"): nothing, unless an attempt
  // wrote before it was refused or the call did before (`done_before`).
  void RunOutsideRelayout(const std::function<void()>& write, std::string_view done, bool done_before = false);
  // Sets the dimension from the first batch's width (stored by compare-and-set, so that a
  // dimension another process stored first is picked up and wins), or refuses a batch of another
  // width with the dimension error.
  void SettleDimension(uint64_t cols);
  // Runs `read` (a query's search, a read of items or ids) again after waiting when another
  // process began or ended a re-layout while it read, so that nothing of a half-written layout is
  // ever returned: waits for a re-layout in progress, finishes one whose holder's lease ran out,
  // and picks the new layout up first. Leases taken or renewed meanwhile cost no second read. A
  // read that failed, or met records of another layout, runs again the same way when a re-layout
  // began or ended meanwhile; otherwise its failure is raised, and records of another layout met
  // under a settled one are read again after a pause and a pick-up (at the last attempt they stay
  // passed over: see records_of_other_layouts).
  void ReadOutsideRelayout(const std::function<void()>& read);
  // Whether no re-layout rewrote a record since settled_snapshot_ was read (which must be of the
  // settled record); if so, settles on the record as it stands now.
  bool NoRelayoutSinceSettled();
  // Settles on the layout as it stands now (read with its pending configuration).
  void SettleLayout();
  // The sealed training record at the end of the last read (at opening: the one read with the
  // counter map); a read that ends under another record may have read a layout being rewritten.
  std::vector<uint8_t> settled_record_;
  // The sealed training record, idle or computing, read right before the stored configuration was
  // last read (empty bytes: no record stored; none: the configuration is read at every pick-up):
  // CheckAndReloadQuantizers reads the configuration again only once the stored record is another
  // one.
  std::optional<std::vector<uint8_t>> config_read_under_record_;
  // Set by the last CheckAndReloadQuantizers that read the counter map ahead and found nothing
  // changed; the retrieval of the same query takes (and clears) it.
  bool map_read_ahead_ = false;
  // The filter of the last query that gave one: a query giving the same text takes it as it is.
  std::shared_ptr<internal::ParsedFilter> parsed_filter_;
  // The parsed filter of `text`: parsed_filter_ when it is that text's, else one parsed (and, for
  // a text that is not empty, kept as parsed_filter_). Throws as ValidateAndParseJsonString does.
  std::shared_ptr<internal::ParsedFilter> ParsedFilterOf(const std::string& text);
  // The settled record read with its pending configuration while no re-layout ran, when it was
  // (it counts only while its record is settled_record_).
  std::optional<ombrix_encrypted_index::LayoutSnapshot> settled_snapshot_;
  // Adds to the new layout the items another process stored while training read the index (its
  // count already read, its records not yet): they are quantized and appended to `items`.
  void AddLateArrivals(ombrix_encrypted_index::OmbrixQuantizedVector& items);
  // The summaries of the fields the texts name, merged into the stored ones or replacing them.
  void StoreMetadataSummaries(const std::vector<std::string>& metadata, const std::vector<uint32_t>& centroid_ids,
                              bool merge_with_stored);

  // Both constructors for a new index; `announce` logs the creation first.
  EncryptedIndex(const std::string& index_name, const Key& index_key, const IndexConfig& index_config,
                 ombrix_encrypted_index::NewIndexConfig& new_index_config,
                 internal::QuantizerModels&& quantizer_models, bool is_trained, bool announce, Logger& logger,
                 std::shared_ptr<internal::TelemetryAggregator> telemetry);
  // The core, or the not-connected error (logged at CRITICAL, std::runtime_error).
  ombrix_encrypted_index::Client& ConnectedClient();
  [[noreturn]] void ThrowNotConnected() const;
  // Adds `count` (at most 2^31 - 1) to the usage counter of `operation`, when there is telemetry.
  void CountUsage(internal::TelemetryAggregator::OperationType operation, uint64_t count);
  // Payload width of the next ingestion: the raw vector until trained, then what the index type
  // stores per item.
  uint64_t NextPayloadWidth() const;
  // Sets the core's payload size to NextPayloadWidth() when it differs.
  void SyncPayloadSize();
  // GetStoredQuantizerVersion without its frame; read failures give this object's version, but for
  // BackendTimeoutError, which is thrown.
  uint32_t ReadStoredQuantizerVersion(ombrix_encrypted_index::Client& client);
  // Resizes the core to the configuration's n_lists and logs it.
  void ResizeVocabularyToLists();
  // While both sides are untrained: takes over the dimension another process's first upsert
  // stored when this object's is still 0. True when it did.
  bool AdoptStoredDimension(const config::OVSConfig& stored);
  // 0, 1, ..., n - 1 for the clusters of the first coarse quantizer.
  std::vector<unsigned int> AllClusters() const;
};

}  // namespace ombrix
