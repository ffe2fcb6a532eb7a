// The read path of a search: the probed clusters' labels are regenerated from the counter map,
// the masked item data keys stored under them fetched and unmasked, and the sealed records
// fetched and opened; clusters current in the cache are served from it instead.
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "crypto/aes_gcm.h"
#include "encrypted_index/client.h"
#include "encrypted_index/entry_placement.h"
#include "encrypted_index/gpu_tokens.h"
#include "encrypted_index/merge.h"
#include "core/large_matrix.h"

namespace ombrix_encrypted_index {

namespace {

namespace encrypted_index = internal::encrypted_index;

// Largest number of item data keys fetched from the data store in one request.
constexpr size_t kFetchRunKeys = 1000;

// Open-addressing table from item data key to a label position, sized for `keys` keys at a load
// of at most one half. Item data keys are hash outputs; they are mixed once more all the same.
class KeyPositions {
 public:
  static constexpr uint64_t kNone = ~uint64_t{0};

  explicit KeyPositions(size_t keys)
      : shift_(64 - std::bit_width(std::max<size_t>(2 * keys, 16) - 1)),
        slots_(size_t{1} << (64 - shift_)) {}

  // The position of `key`, to be set by the caller when it is kNone (a key not seen before).
  uint64_t& operator[](uint64_t key) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = (key * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.position == kNone) slot.key = key;
      if (slot.key == key) return slot.position;
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint64_t position = kNone;
  };
  int shift_;
  std::vector<Slot> slots_;
};

// Labels below this many are planned on the calling thread alone: waking a team costs more.
constexpr size_t kMinLabelsPerThread = 16384;

// The item data keys of a fetch, each once in the order of its first label, and for every label
// the slot of its key. A key repeats when an id was upserted again: its earlier token entry stays,
// in its earlier cluster or in the same one. `slot_of_label` is empty when no key repeats (label
// l reads slot l). The keys are shared out by value, one share per thread of the team, so the
// plan is the same for any team.
struct FetchPlan {
  std::vector<uint64_t> unique_keys;
  std::vector<uint64_t> slot_of_label;
};

FetchPlan PlanFetch(const std::vector<uint64_t>& keys) {
  const size_t n = keys.size();
  std::vector<uint64_t> first_label(n);
  const int team = static_cast<int>(
      std::clamp<size_t>(n / kMinLabelsPerThread, 1, static_cast<size_t>(omp_get_max_threads())));
#pragma omp parallel num_threads(team)
  {
    const uint64_t shares = static_cast<uint64_t>(omp_get_num_threads());
    const uint64_t share = static_cast<uint64_t>(omp_get_thread_num());
    const auto mine = [&](uint64_t key) { return key % shares == share; };
    KeyPositions first(static_cast<size_t>(std::count_if(keys.begin(), keys.end(), mine)));
    for (uint64_t l = 0; l < n; ++l) {
      if (!mine(keys[l])) continue;
      uint64_t& position = first[keys[l]];
      if (position == KeyPositions::kNone) position = l;
      first_label[l] = position;
    }
  }
  FetchPlan plan;
  bool repeats = false;
  for (uint64_t l = 0; l < n && !repeats; ++l) repeats = first_label[l] != l;
  if (!repeats) {
    plan.unique_keys = keys;
    return plan;
  }
  plan.slot_of_label.resize(n);
  for (uint64_t l = 0; l < n; ++l) {
    if (first_label[l] == l) {
      plan.slot_of_label[l] = plan.unique_keys.size();
      plan.unique_keys.push_back(keys[l]);
    } else {
      plan.slot_of_label[l] = plan.slot_of_label[first_label[l]];
    }
  }
  return plan;
}

// Entry e of `fetched` (one per fetched key) goes to the clusters whose labels reach it, once
// per cluster, placed by PlaceEntry: an entry whose record names another cluster (an earlier
// version's, which an id upserted again leaves behind) is passed over where the retrieval also
// reaches the id under the cluster its record names (a fetched cluster whose labels reach the key,
// or a served one holding the id), and kept otherwise, in the first cluster that reaches it only (a
// layout rebuilt without rewriting its records leaves only such entries). Every query then meets an
// id at most once, through its current cluster whenever it probes that. Placeholders (no record)
// keep their places. An id that a served cluster includes as an earlier version's entry
// (`served_strays`) is passed over too: served clusters that include such entries come before every
// fetched one.
// `label_offsets` are the clusters' label ranges; entries move only when some are passed over or
// reached twice, and an earlier version's entry kept goes after the cluster's own entries. Returns,
// per cluster, the earlier versions' entries it reached, which the cache keeps beside its own and
// serves by the same rule in later retrievals (see LRUCache::viewBatch).
std::vector<FetchedCluster> PlaceEntries(const std::vector<uint32_t>& clusters,
                                         const std::vector<uint64_t>& label_offsets, const FetchPlan& plan,
                                         const std::vector<uint32_t>& named_cluster, const ServedEntries& served,
                                         const std::unordered_set<std::string>& served_strays, QueryResult& fetched) {
  const size_t n = fetched.item_ids.size();
  const auto slot = [&](uint64_t label) { return plan.slot_of_label.empty() ? label : plan.slot_of_label[label]; };
  const auto is_placeholder = [&](uint64_t entry) { return fetched.item_ids[entry].empty(); };
  // Whether the cluster an entry's record names reaches it in this retrieval.
  std::vector<uint8_t> found_at_home(n, 0);
  bool any_stray = false;
  for (size_t c = 0; c < clusters.size(); ++c) {
    for (uint64_t l = label_offsets[c]; l < label_offsets[c + 1]; ++l) {
      const uint64_t entry = slot(l);
      const RecordFound found = FoundFrom(clusters[c], is_placeholder(entry), named_cluster[entry]);
      found_at_home[entry] |= found == RecordFound::kHere;
      any_stray = any_stray || found == RecordFound::kElsewhere;
    }
  }
  std::vector<FetchedCluster> kept(clusters.size());
  if (!any_stray && plan.slot_of_label.empty()) {
    fetched.token_indices = label_offsets;
    return kept;
  }
  std::unordered_map<uint32_t, std::unordered_set<std::string_view>> served_ids;  // built on demand
  const auto held_by_served = [&](uint32_t cluster, const std::string& id) {
    const auto it = served.find(cluster);
    if (it == served.end()) return false;
    auto [ids, fresh] = served_ids.try_emplace(cluster);
    if (fresh) {
      // Its own entries: the strays it keeps are the earlier versions of items held elsewhere.
      const ServedCluster& cluster_served = *it->second;
      const std::vector<uint64_t> none;
      const std::vector<std::string_view> own = OwnEntryIds(
          *cluster_served.entries, cluster_served.stray_positions ? *cluster_served.stray_positions : none);
      ids->second.insert(own.begin(), own.end());
    }
    return ids->second.count(id) != 0;
  };
  std::vector<uint64_t> order;
  order.reserve(n);
  constexpr uint64_t kNowhere = ~uint64_t{0};
  std::vector<uint64_t> last_cluster(n, kNowhere);
  std::vector<uint8_t> kept_before(n, 0);     // an earlier version's entry kept in an earlier cluster
  std::vector<uint8_t> reached_at_home(n, 0);  // of the strays: the read reaches the item at its home
  std::vector<uint64_t> offsets(clusters.size() + 1, 0);
  std::vector<std::vector<uint64_t>> strays(clusters.size());  // entry indices, per cluster
  for (size_t c = 0; c < clusters.size(); ++c) {
    std::vector<uint64_t> kept_strays;
    for (uint64_t l = label_offsets[c]; l < label_offsets[c + 1]; ++l) {
      const uint64_t entry = slot(l);
      if (last_cluster[entry] == c) continue;
      last_cluster[entry] = c;
      EntryRead read{FoundFrom(clusters[c], is_placeholder(entry), named_cluster[entry])};
      if (read.found == RecordFound::kElsewhere) {
        const std::string& id = fetched.item_ids[entry];
        reached_at_home[entry] = found_at_home[entry] || held_by_served(named_cluster[entry], id);
        read.reached_at_home = reached_at_home[entry] != 0;
        read.served_already = served_strays.count(id) != 0 || kept_before[entry] != 0;
      }
      switch (PlaceEntry(read)) {
        case Placement::kStrayKept:
          kept_before[entry] = 1;
          kept_strays.push_back(entry);
          [[fallthrough]];
        case Placement::kStrayPassedOver:
          strays[c].push_back(entry);
          break;
        default:  // its own, or a ghost, which keeps its place
          order.push_back(entry);
      }
    }
    order.insert(order.end(), kept_strays.begin(), kept_strays.end());
    kept[c].strays_in_range = kept_strays.size();
    offsets[c + 1] = order.size();
  }
  const uint64_t width = fetched.payloads.cols;
  for (size_t c = 0; c < clusters.size(); ++c) {
    for (uint64_t entry : strays[c]) {
      const uint32_t home = named_cluster[entry];
      const std::string& id = fetched.item_ids[entry];
      const bool home_read = served.count(home) != 0 || std::find(clusters.begin(), clusters.end(), home) != clusters.end();
      StrayEntry stray{home, 0, StrayHomeHolds(home_read, reached_at_home[entry] != 0), Items{id, {}, {}}};
      if (width != 0) stray.entry.payload.assign(fetched.payloads.row(entry), fetched.payloads.row(entry) + width);
      if (!fetched.metadata.empty()) stray.entry.metadata = fetched.metadata[entry];
      kept[c].strays.push_back(std::move(stray));
    }
  }
  fetched.token_indices = std::move(offsets);
  bool in_place = order.size() == n;
  for (uint64_t i = 0; i < order.size() && in_place; ++i) in_place = order[i] == i;
  if (in_place) return kept;
  QueryResult placed;
  placed.item_ids.reserve(order.size());
  if (!fetched.metadata.empty()) placed.metadata.reserve(order.size());
  if (width != 0) placed.payloads = ombrix::Array2D<uint8_t>(order.size(), width);
  for (uint64_t i = 0; i < order.size(); ++i) {
    placed.item_ids.push_back(fetched.item_ids[order[i]]);
    if (!fetched.metadata.empty()) placed.metadata.push_back(fetched.metadata[order[i]]);
    if (width != 0) std::copy_n(fetched.payloads.row(order[i]), width, placed.payloads.row(i));
  }
  placed.token_indices = std::move(fetched.token_indices);
  fetched = std::move(placed);
  return kept;
}

// Fewest records ParseRecordsInto gives each thread of its team: waking a thread costs more
// than parsing a few.
constexpr int64_t kMinRecordsPerThread = 256;

// Parses the opened records of one fetch run into their own slots of `fetched` (from `first` on),
// which holds one id slot per fetched key (and one zeroed payload row each when `payload_size` is
// not 0), and the clusters the records name into the same slots of `named_cluster`. The metadata
// list stays empty until a record carries metadata, and then gets one slot per key: most indexes
// hold none, and a fill of the cache fetches many records. `run_metadata` is the run's own room
// for it. A record whose payload is of another width than `payload_size` belongs to another
// layout: read in this one, its payload and metadata would be other bytes; it is left a
// placeholder (no id) and counted in the result. A failure (out of memory) is rethrown after the
// loop.
uint64_t ParseRecordsInto(const internal::cryptography::OpenedBlobs& opened, size_t first, uint64_t payload_size,
                          QueryResult& fetched, std::vector<uint32_t>& named_cluster,
                          std::vector<std::string>& run_metadata) {
  const int64_t n = static_cast<int64_t>(opened.size());
  const int team = static_cast<int>(std::clamp<int64_t>(n / kMinRecordsPerThread, 1, omp_get_max_threads()));
  std::exception_ptr failure;
  uint64_t other_layout = 0;
  uint64_t with_metadata = 0;
  run_metadata.assign(static_cast<size_t>(n), std::string());
#pragma omp parallel for schedule(dynamic, 64) num_threads(team) reduction(+ : other_layout, with_metadata)
  for (int64_t i = 0; i < n; ++i) {
    try {
      if (opened[i].size() != 0 && encrypted_index::RecordPayloadWidth(opened[i]) != payload_size) {
        ++other_layout;
        continue;
      }
      const encrypted_index::RecordFields fields = encrypted_index::ReadRecordFields(opened[i], payload_size);
      const size_t slot = first + static_cast<size_t>(i);
      fetched.item_ids[slot] = fields.id;
      if (!fields.metadata.empty()) {
        run_metadata[static_cast<size_t>(i)] = fields.metadata;
        ++with_metadata;
      }
      named_cluster[slot] = fields.centroid;
      if (payload_size != 0 && fields.payload != nullptr) {
        std::memcpy(fetched.payloads.row(slot), fields.payload, payload_size);
      }
    } catch (...) {
#pragma omp critical(ombrix_parse_records_failure)
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (with_metadata != 0) {
    fetched.metadata.resize(fetched.item_ids.size());
    std::move(run_metadata.begin(), run_metadata.end(), fetched.metadata.begin() + static_cast<int64_t>(first));
  }
  return other_layout;
}

}  // namespace

QueryResult Client::RetrieveNeighbors(std::vector<uint32_t>& query_tokens, bool payloads_in_place,
                                      RowNormsFunction row_norms, MetadataFormFunction metadata_form,
                                      const PayloadForm* payload_form, bool map_read_ahead) {
  CheckClusterIds(query_tokens, "Query token");
  served_by_map_read_ = false;
  record_read_after_retrieval_.reset();
  record_read_after_records_.reset();
  if (!map_read_ahead) LoadMap();
  const uint64_t record_reads_before = record_reads_;
  GrowCounterMapToVocabulary();
  GetSaltsAndSeeds();
  logger->info("Generating query tokens for " + std::to_string(query_tokens.size()) +
               " query tokens");
  // Without a cache nothing is served or kept: the fetched clusters are already laid out in
  // query order, exactly as the merge would lay them out.
  if (cache.capacity() == 0 && !query_tokens.empty()) {
    QueryResult fetched = FetchClusters(query_tokens, {}).first;
    record_read_after_retrieval_ = std::exchange(record_read_after_records_, std::nullopt);
    return fetched;
  }
  TopUpChangedClusters(query_tokens);
  // The served entries are the cache's own: the merge reads them all before it changes the cache.
  CacheLookupView lookup = cache.viewBatch(query_tokens, counter_map, payloads_in_place ? row_norms : nullptr,
                                           payloads_in_place ? metadata_form : nullptr,
                                           payloads_in_place ? payload_form : nullptr, &cluster_marks_.changes);

  QueryResult result;
  result.token_indices.assign(query_tokens.size() + 1, 0);
  QueryResult fetched;
  uint64_t num_results = lookup.cached_count;
  std::vector<FetchedCluster> fetched_clusters;
  if (!lookup.cache_misses.empty()) {
    ServedEntries served;
    for (size_t t = 0, h = 0; t < query_tokens.size(); ++t) {
      if (lookup.hit_and_miss[t]) served.emplace(query_tokens[t], &lookup.cache_hit[h++]);
    }
    std::tie(fetched, fetched_clusters) = FetchClusters(lookup.cache_misses, served, lookup.stray_ids);
    num_results += fetched.item_ids.size();
  }
  logger->info("Merging results from cache hits and misses");
  // No id comes back twice (see PlaceEntries): cached clusters hold only entries whose records
  // name them.
  MergeResultsFromViews(query_tokens, lookup.hit_and_miss, lookup.cache_hit, lookup.cache_misses,
                        fetched, num_results, payload_size_, lookup.token_offsets, result, cache,
                        payloads_in_place);
  if (!result.payload_runs.empty() && !fetched.payloads.data.empty()) {
    // The runs of fetched clusters point into this buffer, which the move keeps.
    result.payload_owners.push_back(std::make_shared<const ombrix::Array2D<uint8_t>>(std::move(fetched.payloads)));
  }
  // The merge cached the fetched clusters for this counter map; each is served from now on, with
  // the earlier versions' entries it reached kept beside it. One read while a write in it was under
  // way is topped up from the marks it was last settled at (what that write still changes lies past
  // them), or, with none known, served for a short time only.
  const int64_t now_ms = SystemClockMs();
  for (size_t m = 0; m < fetched_clusters.size(); ++m) {
    const uint32_t cluster = lookup.cache_misses[m];
    std::optional<ClusterReadState> read = read_marks_.WholeRead(cluster, counter_map, cluster_marks_, now_ms);
    for (StrayEntry& stray : fetched_clusters[m].strays) {
      stray.home_changes = HomeChangeMark(cluster_marks_.changes, stray.home);
    }
    cache.settleFetched(cluster, counter_map[cluster], std::move(fetched_clusters[m].strays),
                        fetched_clusters[m].strays_in_range, !read);
    cache.keepGhosts(cluster, std::move(fetched_clusters[m].ghosts));
    if (read) {
      std::vector<uint32_t> homes;
      for (const StrayEntry& stray : cache.strays(cluster)) homes.push_back(stray.home);
      read->stray_homes = read_marks_.SettledRemoved(homes);
      read_marks_.Set(cluster, std::move(*read));
    } else {
      read_marks_.Forget(cluster);
    }
  }
  served_by_map_read_ = record_reads_ == record_reads_before;
  record_read_after_retrieval_ = std::exchange(record_read_after_records_, std::nullopt);
  return result;
}

std::pair<QueryResult, std::vector<FetchedCluster>> Client::FetchClusters(
    const std::vector<uint32_t>& missed_clusters, const ServedEntries& served,
    const std::unordered_set<std::string>& served_strays) {
  QueryResult fetched;
  logger->info("Generating query tokens for " + std::to_string(missed_clusters.size()) +
               " cache misses");
  const uint32_t depth = static_cast<uint32_t>(tree_depth_);
  const encrypted_index::QueryTokens tokens =
      ombrix::HasGPUBit(static_cast<ombrix::GPUConfig>(gpu_operations), ombrix::GPUConfig::QUERY)
          ? encrypted_index::gpu::GenerateQueryTokens(missed_clusters, salts_and_seeds,
                                                      counter_map, depth)
          : encrypted_index::cpu::GenerateQueryTokens(missed_clusters, salts_and_seeds,
                                                      counter_map, depth);
  if (tokens.labels.empty()) {
    fetched.token_indices.assign(missed_clusters.size() + 1, 0);
    logger->info("No valid encrypted tokens for cache misses - tokens were never ingested");
    return {std::move(fetched), std::vector<FetchedCluster>(missed_clusters.size())};
  }
  logger->info("Retrieving encrypted hash IDs");
  const ombrix::Array2D<uint8_t> values = ReadLabels(tokens.labels);
  logger->info("Decrypting Hash IDs");
  const std::vector<uint64_t> keys = encrypted_index::DecryptItemIdSHAs(values, tokens.masks);
  const FetchPlan plan = PlanFetch(keys);
  const std::vector<uint64_t>& unique_keys = plan.unique_keys;

  logger->info("Processing encrypted data for " + std::to_string(unique_keys.size()) +
               " items using streaming");
  const std::vector<uint32_t> named_cluster = ReadRecordsInto(unique_keys, fetched);
  std::vector<std::vector<Ghost>> ghosts(missed_clusters.size());
  for (size_t c = 0; c < missed_clusters.size(); ++c) {
    for (uint64_t l = tokens.offsets[c]; l < tokens.offsets[c + 1]; ++l) {
      const uint64_t slot = plan.slot_of_label.empty() ? l : plan.slot_of_label[l];
      if (fetched.item_ids[slot].empty()) {
        ghosts[c].push_back({unique_keys[slot], static_cast<uint32_t>(l - tokens.offsets[c])});
      }
    }
  }
  std::vector<FetchedCluster> kept =
      PlaceEntries(missed_clusters, tokens.offsets, plan, named_cluster, served, served_strays, fetched);
  for (size_t c = 0; c < kept.size(); ++c) kept[c].ghosts = std::move(ghosts[c]);
  return {std::move(fetched), std::move(kept)};
}

ombrix::Array2D<uint8_t> Client::ReadLabels(const std::vector<uint64_t>& labels) {
  record_read_after_records_.reset();
  return index_store->BatchGetItems(labels);
}

std::vector<uint32_t> Client::ReadRecordsInto(const std::vector<uint64_t>& unique_keys, QueryResult& fetched) {
  ++record_reads_;
  record_read_after_records_.reset();
  fetched.item_ids.resize(unique_keys.size());
  std::vector<uint32_t> named_cluster(unique_keys.size());
  if (payload_size_ != 0) {
    fetched.payloads = ombrix::NewLargeMatrix<uint8_t>(unique_keys.size(), payload_size_);
  }
  // Each run's records are opened where the data store holds them, into one buffer reused run
  // after run and call after call, and parsed straight into their slots.
  std::vector<uint8_t> unopened;
  std::vector<std::string> run_metadata;
  for (size_t begin = 0; begin < unique_keys.size(); begin += kFetchRunKeys) {
    const size_t end = std::min(unique_keys.size(), begin + kFetchRunKeys);
    const std::vector<uint64_t> run_keys(unique_keys.begin() + begin, unique_keys.begin() + end);
    const auto open = [&](const std::vector<internal::backing_store::ValueView>& sealed) {
      if (sealed.size() != end - begin) {
        throw std::runtime_error("The data store returned " + std::to_string(sealed.size()) + " records for " +
                                 std::to_string(end - begin) + " keys");
      }
      for (const internal::backing_store::ValueView& record : sealed) fetched_record_bytes_ += record.size();
      OpenRecords(sealed, opened_records_, unopened);
    };
    if (end == unique_keys.size() && data_store_guarded_) {
      // Read after the records, in their request: as late as every record this read served.
      std::optional<std::vector<Bytes>> after = data_store->BatchReadVariableThen(
          run_keys, open, IndexStoreEntriesAt({TRAINING_RECORD_KEY, INDEX_IDENTITY_KEY}));
      if (after) {
        VerifyIdentity((*after)[1]);
        record_read_after_records_ = std::move((*after)[0]);
      }
    } else {
      data_store->BatchReadVariable(run_keys, open);
    }
    other_layout_records_ +=
        ParseRecordsInto(opened_records_, begin, payload_size_, fetched, named_cluster, run_metadata);
    PassOverDamagedRecords(fetched.item_ids, begin,
                           std::span<const uint64_t>(unique_keys).subspan(begin, end - begin), unopened);
  }
  opened_records_.Wipe();
  return named_cluster;
}

void Client::OpenRecords(const std::vector<internal::backing_store::ValueView>& sealed,
                         internal::cryptography::OpenedBlobs& opened, std::vector<uint8_t>& unopened) const {
  std::vector<const char*> failures;
  opened.Open(sealed, data_key, failures);
  unopened.assign(failures.size(), 0);
  for (size_t i = 0; i < failures.size(); ++i) unopened[i] = failures[i] != nullptr;
}

}  // namespace ombrix_encrypted_index
