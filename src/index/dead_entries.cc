// Reclaiming dead token entries. An upsert of a stored id leaves its earlier token entry in place
// and a delete leaves the item's entries; queries read them and pass them over. Once they number
// half the live items or more (a third of all entries), the write that finds it lays every item out
// anew under the quantizers it has (no training): each live item keeps its cluster and payload and
// gets one entry. This is a training's re-layout (RelayoutStoredItems): fenced among processes by
// the training lease and the layout generation, waited for by other readers and writers, finished
// by another process when its writer dies, and put back when it fails.
#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/interruption.h"
#include "index/encrypted_index.h"

namespace ombrix {

namespace {

using ombrix_encrypted_index::OmbrixQuantizedVector;

// Dead entries are reclaimed once dead * kLivePerDead >= live: a long-lived index then holds at
// most 1.5 entries per live item, and each re-layout follows at least half as many replacements and
// deletes as there are items.
constexpr uint64_t kLivePerDead = 2;

uint64_t Sum(const std::vector<uint32_t>& counts) { return std::accumulate(counts.begin(), counts.end(), uint64_t{0}); }

// The dead entries of the counter map the client last read (its removed counts: entries of
// replaced and deleted items since each cluster was last laid out).
uint64_t DeadEntries(const ombrix_encrypted_index::Client& client) { return Sum(client.removed_counts()); }

bool Due(const ombrix_encrypted_index::Client& client) {
  const uint64_t entries = Sum(client.get_counter_map());
  const uint64_t dead = std::min(DeadEntries(client), entries);
  return dead != 0 && dead * kLivePerDead >= entries - dead;
}

}  // namespace

bool EncryptedIndex::DeadEntriesDue() { return is_trained && Due(ConnectedClient()); }

void EncryptedIndex::ReclaimDeadEntriesIfDue() {
  try {
    if (DeadEntriesDue()) ReclaimDeadEntries();
  } catch (const InterruptedError&) {
    throw;
  } catch (const std::exception& e) {
    // The write itself is done; the next one tries again.
    logger->warning(std::string("Dead token entries were not reclaimed: ") + e.what());
  }
}

void EncryptedIndex::ReclaimDeadEntries() {
  ombrix_encrypted_index::Client& client = ConnectedClient();
  ombrix_encrypted_index::TrainingRecord lease;
  try {
    lease = AcquireTrainingLease(LeaseRefusal::kUnlogged);
  } catch (const std::runtime_error& e) {
    logger->info(std::string("Dead token entries are left for later: ") + e.what());
    return;  // another process trains or lays the index out, which reclaims them too
  }
  const uint32_t generation = lease.generation;
  try {
    CheckAndReloadQuantizers();
    client.ExpectLayoutGeneration(generation);
    // Another process may have laid the index out since the check.
    client.num_vectors();
    if (is_trained && Due(client)) {
      const std::vector<uint32_t> counts = client.get_counter_map();
      const uint64_t read_version = client.counter_map_version_read();
      const uint64_t dead = DeadEntries(client);
      OmbrixQuantizedVector items = std::exchange(client.RetrieveAllEmbeddings(), OmbrixQuantizedVector{});
      logger->info("Reclaiming " + std::to_string(dead) + " dead token entries: laying " +
                   std::to_string(items.item_ids.size()) + " items out anew");
      RenewTrainingLease(lease, ombrix_encrypted_index::TrainingRecord::Phase::kTraining);
      same_quantizers_ = true;
      RelayoutStoredItems(items, counts, read_version, CurrentLayoutState(), lease);
      same_quantizers_ = false;
    }
  } catch (...) {
    same_quantizers_ = false;
    client.set_write_progress({});
    if (lease.holder == client.holder_id()) GiveUpTrainingLease(lease, generation);
    throw;
  }
  client.set_write_progress({});
  if (lease.holder == client.holder_id()) GiveUpTrainingLease(lease, generation);
  settled_record_ = lease.stored;
}

}  // namespace ombrix
