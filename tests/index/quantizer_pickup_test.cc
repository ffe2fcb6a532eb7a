// Two index objects on one stored index: what one stores (training state, quantizer version,
// number of lists, a first dimension) the other picks up before its next upsert or query, and a
// stored configuration that cannot be read never fails the caller. The writer of the stored
// configuration stands in for training here.
#include "index/config_serialization.h"
#include "index/index_fixture.h"

namespace ombrix_test {
namespace {

using ombrix::EncryptedIndex;
using ombrix::internal::Quantizer;

Quantizer Codebook(int32_t rows, uint64_t cols) {
  std::vector<float> values(rows * cols);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 4.0f;
  return {rows, ombrix::Array2D<float>(std::move(values), cols)};
}

// Stores `index`'s state as its configuration, as a first upsert does.
void Store(EncryptedIndex& index) { index.index_client->StoreIndexConfig(index.SerializeIndexClass()); }

// Stores the training record again (idle, sealed anew), as training moves it.
void MoveTrainingRecord(EncryptedIndex& index) {
  ombrix_encrypted_index::TrainingRecord record = index.index_client->LoadTrainingRecord();
  ASSERT_TRUE(index.index_client->StoreTrainingRecord(record));
}

// Stores `index`'s state as its configuration the way training does: between two moves of the
// training record, by which other objects learn that the configuration changed.
void StoreAsTraining(EncryptedIndex& index) {
  MoveTrainingRecord(index);
  Store(index);
  MoveTrainingRecord(index);
}

// `index` as trained with `n_lists` coarse clusters (and PQ codebooks for IVF-PQ).
void MarkTrained(EncryptedIndex& index, uint32_t version, int32_t n_lists) {
  index.is_trained = true;
  index.quantizer_version = version;
  index.index_config->n_lists(n_lists);
  const uint64_t dimension = index.index_config->dimension();
  index.quantizer_models.coarse = {Codebook(n_lists, dimension)};
  index.quantizer_models.pq.clear();
  for (uint64_t s = 0; s < index.index_config->pq_dim(); ++s) {
    index.quantizer_models.pq.push_back(Codebook(4, dimension / index.index_config->pq_dim()));
  }
  StoreAsTraining(index);
}

class QuantizerPickupTest : public IndexApiTest {};

TEST_P(QuantizerPickupTest, TrainingAndRetrainingArePickedUp) {
  auto trainer = Create();
  auto other = Load(0);
  EXPECT_FALSE(other->CheckAndReloadQuantizers());

  MarkTrained(*trainer, 1, 3);
  EXPECT_TRUE(other->CheckAndReloadQuantizers());
  EXPECT_TRUE(other->is_trained);
  EXPECT_EQ(other->quantizer_version, 1u);
  EXPECT_EQ(other->Config().n_lists(), 3u);
  EXPECT_EQ(other->index_client->vocab_size(), 3);
  ASSERT_EQ(other->quantizer_models.coarse.size(), 1u);
  EXPECT_EQ(other->quantizer_models.coarse[0].centroids.data, trainer->quantizer_models.coarse[0].centroids.data);
  EXPECT_TRUE(log.Has("INFO", "Training status changed. Local: untrained, Stored: trained. Reloading config..."));
  EXPECT_TRUE(log.Has("INFO", "Resized vocabulary to match n_lists: 3"));
  EXPECT_TRUE(log.Has("INFO", "Successfully synced training status and quantizers"));
  EXPECT_FALSE(other->CheckAndReloadQuantizers());

  MarkTrained(*trainer, 2, 5);
  EXPECT_EQ(other->GetStoredQuantizerVersion(), 2u);
  EXPECT_TRUE(other->CheckAndReloadQuantizers());
  EXPECT_EQ(other->quantizer_version, 2u);
  EXPECT_EQ(other->index_client->vocab_size(), 5);
  EXPECT_TRUE(log.Has("INFO", "Quantizer version mismatch detected. Current: 1, Stored: 2"));
  EXPECT_TRUE(log.Has("INFO", "Vocabulary size mismatch detected. Current: 3, Expected: 5"));
  EXPECT_TRUE(log.Has("INFO", "Reloading quantizers due to version change..."));
  EXPECT_TRUE(log.Has("INFO", "Successfully reloaded quantizers with version 2"));

  // Same version, but the core counts other clusters: resized, nothing reloaded (once the training
  // record moved, as a training that stored nothing leaves it).
  MoveTrainingRecord(*trainer);
  other->index_client->ResizeVocabulary(7);
  other->quantizer_models.coarse.clear();
  EXPECT_TRUE(other->CheckAndReloadQuantizers());
  EXPECT_TRUE(log.Has("INFO", "Vocabulary size mismatch detected. Current: 7, Expected: 5"));
  EXPECT_EQ(other->index_client->vocab_size(), 5);
  EXPECT_TRUE(other->quantizer_models.coarse.empty());

  // A stored untrained state turns the object back.
  trainer->is_trained = false;
  StoreAsTraining(*trainer);
  EXPECT_TRUE(other->CheckAndReloadQuantizers());
  EXPECT_FALSE(other->is_trained);
  EXPECT_TRUE(log.Has("INFO", "Training status changed. Local: trained, Stored: untrained. Reloading config..."));
}

TEST_P(QuantizerPickupTest, FirstDimensionAndTrainedPayloadWidthFollowTheStoredState) {
  created.push_back({FreshIndexName("api"), RandomKey()});
  auto first = client->CreateIndex(created[0].name, created[0].key, ombrix::IndexIVFPQ(0, 2, 8), std::nullopt,
                                   std::nullopt, &log.logger());
  auto other = Load(0);
  EXPECT_EQ(other->index_client->payload_size(), 0u);

  // The first upsert of `first` fixes the dimension and the payload size.
  first->index_config->dimension_ = 8;
  first->index_client->payload_size(32);
  Store(*first);
  EXPECT_TRUE(other->CheckAndReloadQuantizers());
  EXPECT_EQ(other->Config().dimension(), 8u);
  EXPECT_EQ(other->index_client->payload_size(), 32u);
  EXPECT_TRUE(log.Has("INFO", "Adopted the stored vector dimension: 8"));
  EXPECT_FALSE(other->CheckAndReloadQuantizers());
  AddItems(*other, 3, "other");
  EXPECT_EQ(first->NumVectors(), 3u);

  // Trained IVF-PQ items carry one 32-bit code per sub-quantizer.
  MarkTrained(*first, 1, 2);
  EXPECT_TRUE(other->CheckAndReloadQuantizers());
  EXPECT_EQ(other->index_client->payload_size(), 8u);
  EXPECT_TRUE(log.Has("INFO", "Updated payload size to: 8"));
}

// A creator that stored the dimension of its first upsert and not yet the payload size (or was
// stopped there) leaves a loadable index.
TEST_P(QuantizerPickupTest, AnIndexLoadedBeforeItsFirstPayloadSizeWasStoredTakesItFromTheDimension) {
  created.push_back({FreshIndexName("api"), RandomKey()});
  auto first = client->CreateIndex(created[0].name, created[0].key, ombrix::IndexIVFFlat(0), std::nullopt,
                                   std::nullopt, &log.logger());
  first->index_config->dimension_ = 8;
  Store(*first);
  auto loaded = Load(0);
  EXPECT_EQ(loaded->index_client->payload_size(), 32u);
  ombrix::Array2D<float> rows(std::vector<float>(16, 1.0f), 8);
  loaded->Upsert({"a", "b"}, rows, {}, {});
  EXPECT_EQ(Load(0)->index_client->payload_size(), 32u);
  EXPECT_EQ(Load(0)->NumVectors(), 2u);
}

TEST_P(QuantizerPickupTest, LoadingATrainedIndexSynchronisesTheVocabulary) {
  auto trainer = Create();
  MarkTrained(*trainer, 1, 3);  // stored; the stored parameters still count 1 cluster
  auto loaded = Load(0);
  EXPECT_TRUE(loaded->is_trained);
  EXPECT_EQ(loaded->index_client->vocab_size(), 3);
  EXPECT_EQ(log.Count("INFO", "Index is trained, synchronizing vocabulary size from 1 to 3"), 1u);

  trainer->index_client->ResizeVocabulary(3);
  trainer->index_client->payload_size(16);  // stores the parameters with 3 clusters
  auto again = Load(0);
  EXPECT_EQ(again->index_client->vocab_size(), 3);
  EXPECT_EQ(log.Count("INFO", "Index is trained, synchronizing vocabulary size from 1 to 3"), 1u);
  EXPECT_EQ(log.Text().find("synchronizing vocabulary size from 3"), std::string::npos);
}

// What the stored configuration item holds when the pick-up cannot use it.
struct UnreadableCase {
  const char* label;
  std::function<void(EncryptedIndex& writer, const ombrix_encrypted_index::NewIndexConfig& where)> spoil;
  std::string logged;  // the ERROR line of CheckAndReloadQuantizers
  std::string version_line;  // what GetStoredQuantizerVersion logs ("" for nothing)
  uint32_t version;          // what it answers: the stored version, or the reader's own (4)
};

TEST_P(QuantizerPickupTest, UnreadableStoredConfigurationNeverFailsTheCaller) {
  const std::vector<UnreadableCase> cases = {
      {"bytes that open but are no configuration",
       [](EncryptedIndex& w, const auto&) { w.index_client->StoreIndexConfig(std::vector<uint8_t>(40, 7)); },
       "[ERROR] Invalid stored config buffer", "[ERROR] Invalid stored config buffer", 4},
      {"a trained configuration with a metric text the reader refuses",
       [](EncryptedIndex& w, const auto&) {
         flatbuffers::FlatBufferBuilder builder;
         const auto config = ombrix::config::CreateIndexConfigDirect(builder, "IVFFLAT", 4, "cosine", 1, 0, 0, "");
         builder.Finish(ombrix::config::CreateOVSConfig(builder, builder.CreateString(w.index_name), config, 0, true, 3));
         w.index_client->StoreIndexConfig({builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()});
       },
       "[ERROR] Failed to check/reload quantizers: Unknown distance metric", "", 3},
      {"the configuration items removed",
       [](EncryptedIndex&, const auto& where) {
         OpenStoreOf(where, ombrix_encrypted_index::BackingStoreType::CONFIG)->DeleteIndex();
       },
       "[ERROR] Failed to check/reload quantizers: ", "[WARNING] Failed to get stored quantizer version: ", 4},
  };
  for (const UnreadableCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto writer = Create();
    auto reader = Load(created.size() - 1);
    reader->quantizer_version = 4;
    const std::string before = log.Text();
    c.spoil(*writer, NewConfig(GetParam(), created.back().name, created.back().key, 1, 0));
    EXPECT_FALSE(reader->CheckAndReloadQuantizers());
    EXPECT_EQ(reader->GetStoredQuantizerVersion(), c.version);
    const std::string logged = log.Text().substr(before.size());
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.version_line), std::string::npos) << logged;
    EXPECT_FALSE(reader->is_trained);
    EXPECT_EQ(reader->index_name, writer->index_name);
    EXPECT_EQ(reader->Config().dimension(), 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, QuantizerPickupTest, testing::Values(BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

TEST(QuantizerPickupMemoryTest, MemoryConfigStoreIsSilentlySkipped) {
  CapturedLog log;
  auto client = MakeClient(BackendKind::kMemory);
  auto index = client->CreateIndex("memory_pickup", RandomKey(), ombrix::IndexIVFFlat(4), std::nullopt,
                                   std::nullopt, &log.logger());
  index->quantizer_version = 6;
  const std::string before = log.Text();
  EXPECT_FALSE(index->CheckAndReloadQuantizers());
  EXPECT_EQ(log.Text(), before);
  EXPECT_EQ(index->GetStoredQuantizerVersion(), 6u);
  EXPECT_TRUE(log.Has("WARNING", "Failed to get stored quantizer version: MemoryKeystore does not support "
                                 "PushConfigItem and LoadConfigItem yet"));
}

}  // namespace
}  // namespace ombrix_test
