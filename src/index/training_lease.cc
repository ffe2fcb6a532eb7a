// Sharing an index with other processes while one of them trains: the training record is taken
// under a lease before training starts, moved to the re-layout phase (with the new configuration
// stored as pending) before the first record is rewritten, renewed while the layout is written,
// and given back with the new layout generation. Readers and writers wait while another process
// rewrites the layout; a re-layout whose holder's lease ran out is finished by whoever finds it.
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "index/encrypted_index.h"
#include "index/training_fault.h"

namespace ombrix {

namespace {

using ombrix_encrypted_index::TrainingRecord;
using Phase = TrainingRecord::Phase;

// How long a lease runs unless renewed; OMBRIX_TRAINING_LEASE_SECONDS overrides it (a shorter
// lease lets others finish a dead trainer's re-layout sooner, and must outlast the writing of one
// batch of records). Leases compare wall clocks: the hosts sharing an index keep them in step.
constexpr int64_t kDefaultLeaseSeconds = 60;
// A trainer that is still computing renews nothing until it is done: its lease is this many times
// longer. Only other trainers wait for it; readers and writers go on meanwhile.
constexpr int64_t kComputeLeaseFactor = 20;
// The longest a reader or writer waits for another process's re-layout.
constexpr auto kLayoutWaitLimit = std::chrono::seconds(300);
constexpr auto kLayoutPoll = std::chrono::milliseconds(50);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t LeaseMs() {
  const char* text = std::getenv("OMBRIX_TRAINING_LEASE_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0.0;
  return static_cast<int64_t>((seconds > 0 ? seconds : static_cast<double>(kDefaultLeaseSeconds)) * 1000);
}

bool HeldByOther(const TrainingRecord& record, uint64_t holder) {
  return record.phase != Phase::kIdle && record.holder != holder;
}

}  // namespace

TrainingRecord EncryptedIndex::AwaitSettledLayout() {
  ombrix_encrypted_index::Client& client = ConnectedClient();
  const auto deadline = std::chrono::steady_clock::now() + kLayoutWaitLimit;
  bool announced = false;
  for (;;) {
    TrainingRecord record = client.LoadTrainingRecord();
    if (record.phase != Phase::kRelaying || record.holder == client.holder_id()) return record;
    if (NowMs() > record.lease_until_ms) {
      FinishAbandonedRelayout(record);
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      const std::string message = "The index is being re-clustered by another process; gave up waiting after " +
                                  std::to_string(kLayoutWaitLimit.count()) + " s. Retry later.";
      logger->error(message);
      throw std::runtime_error(message);
    }
    if (!announced) logger->info("Waiting for another process to finish re-clustering the index...");
    announced = true;
    std::this_thread::sleep_for(kLayoutPoll);
  }
}

TrainingRecord EncryptedIndex::AcquireTrainingLease() {
  ombrix_encrypted_index::Client& client = ConnectedClient();
  for (;;) {
    TrainingRecord record = AwaitSettledLayout();
    if (HeldByOther(record, client.holder_id()) && NowMs() <= record.lease_until_ms) {
      const std::string message = "Another process is training this index; retry once it has finished.";
      logger->error(message);
      throw std::runtime_error(message);
    }
    // An index trained before it kept a record: its layout is the one of the stored configuration.
    if (record.stored.empty()) record.generation = quantizer_version;
    record.phase = Phase::kTraining;
    record.holder = client.holder_id();
    record.lease_until_ms = NowMs() + LeaseMs() * kComputeLeaseFactor;
    if (client.StoreTrainingRecord(record)) return record;
  }
}

void EncryptedIndex::RenewTrainingLease(TrainingRecord& record, TrainingRecord::Phase phase) {
  TrainingRecord renewed = record;
  renewed.phase = phase;
  renewed.lease_until_ms = NowMs() + LeaseMs();
  if (!ConnectedClient().StoreTrainingRecord(renewed)) {
    const std::string message = "This process's training lease was taken over by another process";
    logger->error(message);
    throw std::runtime_error(message);
  }
  record = renewed;
}

void EncryptedIndex::ReleaseTrainingLease(TrainingRecord& record, uint32_t generation) {
  TrainingRecord released = record;
  released.phase = Phase::kIdle;
  released.holder = 0;
  released.lease_until_ms = 0;
  released.generation = generation;
  if (ConnectedClient().StoreTrainingRecord(released)) {
    record = released;
  } else {
    logger->error("This process's training lease was taken over by another process");
  }
}

void EncryptedIndex::FinishAbandonedRelayout(TrainingRecord record) {
  ombrix_encrypted_index::Client& client = ConnectedClient();
  record.holder = client.holder_id();
  record.lease_until_ms = NowMs() + LeaseMs();
  if (!client.StoreTrainingRecord(record)) return;  // another process took it over first
  logger->warning("Finishing a re-clustering that another process left unfinished");
  const std::vector<unsigned char> pending = client.LoadPendingConfig();
  client.set_write_progress([&] { RenewTrainingLease(record, Phase::kRelaying); });
  try {
    DeserializeIndexClass(pending);
    CompleteRelayout(record);
  } catch (...) {
    client.set_write_progress({});
    throw;
  }
  client.set_write_progress({});
}

}  // namespace ombrix
