// Sharing an index with other processes while one of them trains: the training record is taken
// under a lease before training starts, renewed from a background thread while the trainer
// computes, moved to the re-layout phase (with the new configuration stored as pending) before the
// first record is rewritten, renewed while the layout is written, and given back with the new
// layout generation. Readers and writers wait while another process rewrites the layout; a
// re-layout whose holder's lease ran out is finished by whoever finds it. A trainer that dies holds
// others back until its lease runs out, about one lease.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/interruption.h"
#include "index/encrypted_index.h"
#include "encrypted_index/retry_pause.h"
#include "index/heartbeat.h"

namespace ombrix {

namespace {

using ombrix_encrypted_index::TrainingRecord;
using Phase = TrainingRecord::Phase;

// How long a lease runs unless renewed; OMBRIX_TRAINING_LEASE_SECONDS overrides it (a shorter
// lease lets others take over from a dead trainer sooner, and must outlast the writing of one batch
// of records and the reading of every stored record). Leases compare wall clocks: the hosts
// sharing an index keep them in step.
constexpr int64_t kDefaultLeaseSeconds = 60;
// A computing trainer renews its lease this many times per lease.
constexpr int64_t kRenewalsPerLease = 4;
// The longest a reader or writer waits for another process's re-layout.
constexpr auto kLayoutWaitLimit = std::chrono::seconds(300);
constexpr auto kLayoutPoll = std::chrono::milliseconds(50);
// Attempts at taking the training record that other processes changed in between.
constexpr int kLeaseAttempts = 100;
// Reads run again because a re-layout began or ended while they read.
constexpr int kRelayoutRetries = 5;
constexpr const char* kTakenOver = "This process's training lease was taken over by another process";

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

// "2026-01-31 12:00:05 UTC" of milliseconds of the system clock.
std::string UtcText(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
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
    } else if (std::chrono::steady_clock::now() > deadline) {
      const std::string message = "The index is being re-clustered by another process; gave up waiting after " +
                                  std::to_string(kLayoutWaitLimit.count()) + " s. Retry later.";
      logger->error(message);
      throw std::runtime_error(message);
    } else {
      // Stopping here leaves everything as giving up the wait does.
      StopIfInterrupted();
      if (!announced) logger->info("Waiting for another thread or process to finish re-clustering the index...");
      announced = true;
      std::this_thread::sleep_for(kLayoutPoll);
    }
  }
}

void EncryptedIndex::ReadOutsideRelayout(const std::function<void()>& read) {
  ombrix_encrypted_index::Client& client = ConnectedClient();
  for (int attempt = 1;; ++attempt) {
    // A read that met records of another layout, or failed, may have read a layout being rewritten.
    const uint64_t other_layouts = client.records_of_other_layouts();
    std::exception_ptr failure;
    client.ForgetRecordReadWithRetrieval();
    try {
      read();
    } catch (const ombrix_encrypted_index::IndexGoneError&) {
      throw;
    } catch (const ombrix_encrypted_index::BackendTimeoutError&) {
      throw;  // no re-layout silences a server; reading on would wait for it again
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    const bool mixed = client.records_of_other_layouts() != other_layouts;
    // Unchanged since the end of the last read: no re-layout began or ended while this one read.
    // A retrieval may have read the record as late as all it served, in its last request.
    const std::optional<TrainingRecord> read_with_retrieval = client.RecordReadWithRetrieval();
    const TrainingRecord record = read_with_retrieval ? *read_with_retrieval : client.LoadTrainingRecord();
    const bool relaying = record.phase == Phase::kRelaying && record.holder != client.holder_id();
    const bool settled = !relaying && (record.stored == settled_record_ || NoRelayoutSinceSettled());
    if (settled && failure) std::rethrow_exception(failure);  // not the doing of a re-layout
    // Records of another layout under a settled one: this object's view is out of date, or a
    // writer is laying its items out anew; at the last attempt they stay passed over.
    if (settled && (!mixed || attempt == kRelayoutRetries)) return;
    if (attempt == kRelayoutRetries) {
      // The trainer may be another index object of this very process, on another thread.
      const std::string message =
          "The index kept being re-clustered by another thread or process while it was read. Retry later.";
      logger->error(message);
      throw std::runtime_error(message);
    }
    if (relaying) AwaitSettledLayout();
    if (settled) ombrix_encrypted_index::PauseBeforeAttempt(attempt + 4);
    SettleLayout();
    CheckAndReloadQuantizers();
  }
}

bool EncryptedIndex::NoRelayoutSinceSettled() {
  if (!settled_snapshot_ || settled_snapshot_->record.stored != settled_record_) return false;
  ombrix_encrypted_index::LayoutSnapshot now = ConnectedClient().LoadLayoutSnapshot();
  if (now.record.phase == Phase::kRelaying || now.record.generation != settled_snapshot_->record.generation ||
      now.pending_config != settled_snapshot_->pending_config) {
    return false;
  }
  settled_record_ = now.record.stored;
  settled_snapshot_ = std::move(now);
  return true;
}

void EncryptedIndex::SettleLayout() {
  ombrix_encrypted_index::LayoutSnapshot now = ConnectedClient().LoadLayoutSnapshot();
  settled_record_ = now.record.stored;
  if (now.record.phase == Phase::kRelaying) {
    settled_snapshot_.reset();  // a re-layout began again meanwhile (or it is this object's own)
  } else {
    settled_snapshot_ = std::move(now);
  }
}

TrainingRecord EncryptedIndex::AcquireTrainingLease(LeaseRefusal refusal) {
  ombrix_encrypted_index::Client& client = ConnectedClient();
  for (int attempt = 1;; ++attempt) {
    TrainingRecord record = AwaitSettledLayout();
    if (HeldByOther(record, client.holder_id()) && NowMs() <= record.lease_until_ms) {
      const std::string message =
          "Another process is training this index; retry once it has finished. Its lease runs until " +
          UtcText(record.lease_until_ms) + " unless it renews it while it works.";
      if (refusal == LeaseRefusal::kLogged) logger->error(message);
      throw std::runtime_error(message);
    }
    // An index trained before it kept a record: its layout is the one of the stored configuration.
    if (record.stored.empty()) record.generation = quantizer_version;
    record.phase = Phase::kTraining;
    record.holder = client.holder_id();
    record.lease_until_ms = NowMs() + LeaseMs();
    if (client.StoreTrainingRecord(record)) return record;
    if (attempt == kLeaseAttempts) {
      const std::string message = "Could not take the training record of this index in " +
                                  std::to_string(attempt) +
                                  " attempts: other processes kept changing it. Retry later.";
      if (refusal == LeaseRefusal::kLogged) logger->error(message);
      throw std::runtime_error(message);
    }
  }
}

bool EncryptedIndex::StoreOwnTrainingRecord(TrainingRecord& record, TrainingRecord wanted) {
  ombrix_encrypted_index::Client& client = ConnectedClient();
  if (client.StoreTrainingRecord(wanted)) {
    record = std::move(wanted);
    return true;
  }
  // A write of this holder's that landed unanswered (its server stalled) moved the record on
  // without this object's knowing: a record that still names this holder is still its own.
  TrainingRecord stored = client.LoadTrainingRecord();
  if (stored.holder != client.holder_id() || stored.phase == Phase::kIdle) return false;
  wanted.stored = std::move(stored.stored);
  if (!client.StoreTrainingRecord(wanted)) return false;
  record = std::move(wanted);
  return true;
}

void EncryptedIndex::RenewTrainingLease(TrainingRecord& record, TrainingRecord::Phase phase) {
  TrainingRecord renewed = record;
  renewed.phase = phase;
  renewed.lease_until_ms = NowMs() + LeaseMs();
  if (!StoreOwnTrainingRecord(record, std::move(renewed))) {
    ConnectedClient().EnsureIndexPresent();  // a record that is gone with its index is no takeover
    logger->error(kTakenOver);
    throw TrainingLeaseLostError(kTakenOver);
  }
}

void EncryptedIndex::ReleaseTrainingLease(TrainingRecord& record, uint32_t generation) {
  ombrix_encrypted_index::Client& client = ConnectedClient();
  // The phase as stored: a move to the re-layout phase may have landed unanswered.
  TrainingRecord stored = client.LoadTrainingRecord();
  if (stored.phase == Phase::kIdle) {
    record = std::move(stored);  // given back already (by a release of this holder's that landed unanswered)
    return;
  }
  if (stored.holder != client.holder_id()) {
    logger->error(kTakenOver);
    return;
  }
  if (stored.phase == Phase::kRelaying && generation == stored.generation) client.ResealPendingConfig();
  record.stored = stored.stored;
  TrainingRecord released = stored;
  released.phase = Phase::kIdle;
  released.holder = 0;
  released.lease_until_ms = 0;
  released.generation = generation;
  if (!StoreOwnTrainingRecord(record, std::move(released))) logger->error(kTakenOver);
}

bool EncryptedIndex::RetryWhileLeaseHeld(TrainingRecord& lease, const std::string& what,
                                         const std::function<void()>& step) {
  const int64_t lease_end = lease.lease_until_ms;
  for (int attempt = 1;; ++attempt) {
    try {
      step();
      return true;
    } catch (const ombrix_encrypted_index::IndexGoneError&) {
      throw;
    } catch (const TrainingLeaseLostError&) {
      return false;
    } catch (const std::exception& e) {
      const auto pause = std::chrono::milliseconds(std::min(200 * attempt, 2000));
      if (NowMs() + pause.count() >= lease_end) {
        logger->error(what + " failed until the training lease ran out: " + e.what());
        return false;
      }
      logger->warning(what + " failed; trying again: " + e.what());
      std::this_thread::sleep_for(pause);
    }
  }
}

void EncryptedIndex::GiveUpTrainingLease(TrainingRecord& lease, uint32_t generation) {
  bool released = false;
  try {
    released = RetryWhileLeaseHeld(lease, "Giving up the training lease",
                                   [&] { ReleaseTrainingLease(lease, generation); });
  } catch (const ombrix_encrypted_index::IndexGoneError&) {
    return;  // nothing is left to give up
  }
  if (!released) {
    logger->error("The training lease could not be given up; it runs out by itself, and the next process finishes "
                  "what it left");
    ConnectedClient().DisownLeftRelayout();
  }
}

void EncryptedIndex::ComputeUnderLease(TrainingRecord& lease, Phase phase, const std::function<void()>& compute) {
  const auto period = std::chrono::milliseconds(std::max<int64_t>(LeaseMs() / kRenewalsPerLease, 1));
  internal::Heartbeat heartbeat(period, [&] { RenewTrainingLease(lease, phase); });
  compute();
  heartbeat.Stop();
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
    // Under the published quantizers (dead entries reclaimed) every record already holds its final
    // payload, even one as wide as a vector (IVF-PQ codes with pq_dim == dimension): none is
    // quantized again.
    same_quantizers_ = PendsPublishedQuantizers(pending, client.LoadIndexConfig());
    DeserializeStoredIndexClass(pending);
    CompleteRelayout(record);
    same_quantizers_ = false;
  } catch (...) {
    same_quantizers_ = false;
    client.set_write_progress({});
    // Left as it was found, for whoever finds this lease run out: never written into as this
    // object's own.
    client.DisownLeftRelayout();
    throw;
  }
  client.set_write_progress({});
}

}  // namespace ombrix
