// The shared training record of an index (who re-lays it out, in which phase, under which lease
// and layout generation), the configuration a re-layout in progress lays out for (read with the
// record by readers that check that no re-layout ran while they read), and the check with which
// ingests and removals keep out of a re-layout.
#include <random>
#include <stdexcept>

#include "encrypted_index/client.h"

namespace ombrix_encrypted_index {

namespace {

// phase (1 byte), holder (8), lease end (8), generation (4), little-endian.
constexpr size_t kRecordBytes = 21;
// Writes of an ingest refused by a moved training record, each judged again and found still in the
// layout it planned for (the record moved by lease renewals alone), before the ingest starts again.
constexpr int kLayoutJudgements = 100;

template <typename T>
void Put(Client::Bytes& out, T value) {
  for (size_t b = 0; b < sizeof(T); ++b) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * b)));
}

template <typename T>
T Take(const Client::Bytes& in, size_t& at) {
  uint64_t value = 0;
  for (size_t b = 0; b < sizeof(T); ++b) value |= static_cast<uint64_t>(in[at + b]) << (8 * b);
  at += sizeof(T);
  return static_cast<T>(value);
}

}  // namespace

uint64_t Client::NewHolderId() {
  std::random_device random;
  return (static_cast<uint64_t>(random()) << 32) | random();
}

TrainingRecord Client::LoadTrainingRecord() {
  std::vector<Bytes> read = index_store->BatchGetVariable({TRAINING_RECORD_KEY, INDEX_IDENTITY_KEY});
  VerifyIdentity(read[1]);
  return ParseTrainingRecord(std::move(read[0]));
}

LayoutSnapshot Client::LoadLayoutSnapshot() {
  std::vector<Bytes> read =
      index_store->BatchGetVariable({TRAINING_RECORD_KEY, INDEX_IDENTITY_KEY, PENDING_CONFIG_KEY});
  VerifyIdentity(read[1]);
  return {ParseTrainingRecord(std::move(read[0])), std::move(read[2])};
}

TrainingRecord Client::RecordReadWithMap() const { return ParseTrainingRecord(record_read_with_map_); }

std::optional<TrainingRecord> Client::RecordReadWithRetrieval() const {
  if (served_by_map_read_) return RecordReadWithMap();
  if (record_read_after_retrieval_) return ParseTrainingRecord(*record_read_after_retrieval_);
  return std::nullopt;
}

TrainingRecord Client::ParseTrainingRecord(Bytes sealed) const {
  TrainingRecord record;
  // An empty value reads as no record, as an absent one, and is replaced as one.
  if (sealed.empty()) return record;
  Bytes plain;
  try {
    plain = OpenUnderIndexKey(sealed);
  } catch (const std::exception&) {
    ThrowUnreadableRecord("does not open under the index key");
  }
  if (plain.size() != kRecordBytes) {
    ThrowUnreadableRecord("holds " + std::to_string(plain.size()) + " bytes instead of " +
                          std::to_string(kRecordBytes));
  }
  if (plain[0] > static_cast<uint8_t>(TrainingRecord::Phase::kRelaying)) {
    ThrowUnreadableRecord("names no training phase");
  }
  size_t at = 0;
  record.phase = static_cast<TrainingRecord::Phase>(Take<uint8_t>(plain, at));
  record.holder = Take<uint64_t>(plain, at);
  record.lease_until_ms = Take<int64_t>(plain, at);
  record.generation = Take<uint32_t>(plain, at);
  record.stored = std::move(sealed);
  return record;
}

void Client::ThrowUnreadableRecord(const std::string& why) const {
  const std::string message = DamagedValueMessage("training record", why);
  logger->error(message);
  throw UnreadableTrainingRecordError(message);
}

bool Client::StoreTrainingRecord(TrainingRecord& record) {
  Bytes plain;
  plain.reserve(kRecordBytes);
  Put(plain, static_cast<uint8_t>(record.phase));
  Put(plain, record.holder);
  Put(plain, record.lease_until_ms);
  Put(plain, record.generation);
  Bytes sealed = SealUnderIndexKey(plain);
  if (!index_store->SwapItem(TRAINING_RECORD_KEY, record.stored, sealed)) return false;
  record.stored = std::move(sealed);
  return true;
}

void Client::StorePendingConfig(const Bytes& bytes) {
  EnsureIndexPresent();
  index_store->PushItem(PENDING_CONFIG_KEY, SealUnderIndexKey(Bound(bytes, kBoundIndexConfigTag)));
}

Client::Bytes Client::LoadPendingConfig() {
  const Bytes sealed = index_store->GetItem(PENDING_CONFIG_KEY);
  if (sealed.empty()) return {};
  const char* what = "configuration being laid out";
  return Unbound(OpenStored(sealed, index_key, what), kBoundIndexConfigTag, &kIndexConfigTag, what);
}

void Client::ResealPendingConfig() {
  const Bytes pending = LoadPendingConfig();
  if (!pending.empty()) StorePendingConfig(pending);
}

void Client::CheckLayoutNotMoved() {
  if (!expected_generation_) return;
  checked_record_ = record_read_with_map_;
  const TrainingRecord record = ParseTrainingRecord(checked_record_);
  if (record.stored.empty()) return;
  if (record.phase == TrainingRecord::Phase::kRelaying && record.holder != holder_id_) {
    throw LayoutMovedError("The index is being re-clustered by another process");
  }
  if (record.generation != *expected_generation_) {
    throw LayoutMovedError("The index was re-clustered by another process (layout " +
                           std::to_string(record.generation) + ", " +
                           std::to_string(*expected_generation_) + " expected)");
  }
}

void Client::CheckWrittenOutsideRelayout() {
  if (LayoutMovedSinceCheck()) ThrowRelaidWhileWritten();
}

bool Client::LayoutMovedSinceCheck() {
  if (!expected_generation_) return false;
  const TrainingRecord record = LoadTrainingRecord();
  return record.stored != checked_record_ && RelaidBeyondExpected(record);
}

bool Client::RelaidBeyondExpected(const TrainingRecord& record) const {
  const bool relaying = record.phase == TrainingRecord::Phase::kRelaying && record.holder != holder_id_;
  return relaying || (!record.stored.empty() && record.generation != *expected_generation_);
}

bool Client::WrittenInCheckedLayout(const std::function<void()>& write) {
  if (!expected_generation_) {
    write();
    return true;
  }
  for (int attempt = 1;; ++attempt) {
    try {
      const CheckedRecordRequired required(*this);
      write();
      return true;
    } catch (const internal::backing_store::RequiredEntryChangedError&) {
      // Refused whole: the record moved. Judged again below.
    }
    // The record moves without a re-layout too (a training renewing its lease while it computes).
    if (attempt == kLayoutJudgements || !LayoutStandsAsPlanned()) return false;
  }
}

bool Client::LayoutStandsAsPlanned() {
  LoadMap();
  const TrainingRecord record = RecordReadWithMap();
  if (RelaidBeyondExpected(record)) return false;
  // A re-layout starts the rounds of every cluster again.
  if (planned_in_.empty()) return false;
  for (const BegunWrite& write : planned_in_) {
    if (write.cluster >= cluster_marks_.rounds.size() || cluster_marks_.rounds[write.cluster] != write.round) {
      return false;
    }
  }
  checked_record_ = record_read_with_map_;
  return true;
}

void Client::ThrowRelaidWhileWritten() {
  throw LayoutMovedError(
      "The index was re-clustered by another process while items were being written; they are written again", true);
}

}  // namespace ombrix_encrypted_index
