// A cached reader beside other clients' writes, deletes, re-layouts and writes that were begun and
// abandoned (a writer killed before its records), in random interleavings: every answer it gives
// is the answer of a client without a cache, asked at the same moment.
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <memory>
#include <random>

#include "encrypted_index/client_fixture.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::Client;

constexpr uint64_t kPayloadSize = 4;
constexpr uint32_t kClusters = 4;
constexpr size_t kIds = 16;
constexpr int kSteps = 120;

}  // namespace

void PrintTo(const Entry& entry, std::ostream* out) {
  *out << entry.id << " " << testing::PrintToString(entry.payload) << " " << entry.metadata;
}

namespace {

// Per probed cluster, the items a retrieval returned (placeholders and the entries it does not
// serve, which carry no id, left out), sorted by id.
std::vector<std::vector<Entry>> Answer(Client& client, std::vector<uint32_t> probed) {
  const auto result = client.RetrieveNeighbors(probed);
  std::vector<std::vector<Entry>> answer;
  for (size_t t = 0; t < probed.size(); ++t) {
    std::vector<Entry> entries = EntriesOfToken(result, t);
    std::erase_if(entries, [](const Entry& entry) { return entry.id.empty(); });
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    answer.push_back(std::move(entries));
  }
  return answer;
}

// One random step of the writers: the items stored now, by id, follow it.
class Writers {
 public:
  // Creates the index and stores every id.
  Writers(ombrix_encrypted_index::NewIndexConfig& config, uint32_t seed)
      : existing_(ExistingConfig(config)), writer_(config), random_(seed) {
    std::vector<TestItem> items = MakeItems("id", kIds, kClusters, kPayloadSize);
    for (TestItem& item : items) stored_[item.id] = item;
    auto batch = MakeBatch(items, kPayloadSize, true, false);
    writer_.AddItems(batch);
  }

  std::string Step() {
    switch (Pick(6)) {
      case 0:
      case 1:
        return Upsert();
      case 2:
      case 3:
        return Delete();
      case 4:
        return Relayout();
      default:
        return Abandon();
    }
  }

 private:
  uint32_t Pick(uint32_t below) { return std::uniform_int_distribution<uint32_t>(0, below - 1)(random_); }

  std::vector<std::string> SomeIds() {
    std::vector<std::string> ids;
    for (size_t i = 0, n = 1 + Pick(3); i < n; ++i) ids.push_back("id-" + std::to_string(Pick(kIds)));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  std::string Upsert() {
    std::vector<TestItem> items;
    for (const std::string& id : SomeIds()) {
      TestItem item{id, Pick(kClusters), std::vector<uint8_t>(kPayloadSize, static_cast<uint8_t>(++version_)),
                    "{\"v\":" + std::to_string(version_) + "}", {}};
      stored_[id] = item;
      items.push_back(std::move(item));
    }
    auto batch = MakeBatch(items, kPayloadSize, true, false);
    writer_.AddItems(batch);
    return "upsert " + std::to_string(items.size());
  }

  std::string Delete() {
    const std::vector<std::string> ids = SomeIds();
    for (const std::string& id : ids) stored_.erase(id);
    writer_.RemoveItems(ids);
    return "delete " + std::to_string(ids.size());
  }

  std::string Relayout() {
    std::vector<TestItem> items;
    for (auto& [id, item] : stored_) {
      item.cluster = Pick(kClusters);
      items.push_back(item);
    }
    auto batch = MakeBatch(items, kPayloadSize, true, false);
    writer_.num_vectors();
    writer_.ReplaceLayout(batch, kClusters, kPayloadSize);
    return "re-layout";
  }

  // A writer that began a write in a cluster and was killed before it changed anything more.
  std::string Abandon() {
    Client killed(existing_);
    killed.LoadMap();
    killed.BeginWrites({Pick(kClusters)}, {}, {});
    return "abandoned write";
  }

  ombrix_encrypted_index::ExistingIndexConfig existing_;
  Client writer_;
  std::mt19937 random_;
  std::map<std::string, TestItem> stored_;
  int version_ = 0;
};

class ClientCacheAgreementTest : public ClientBackendTest {};

TEST_P(ClientCacheAgreementTest, ACachedReaderAnswersAsAnUncachedClientInEveryInterleaving) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    auto config = Config(kClusters, kPayloadSize);
    Writers writers(config, seed);
    auto cached = ExistingConfig(config);
    cached.max_cache_size = 16;
    Client reader(cached);
    auto plain_config = ExistingConfig(config);
    Client plain(plain_config);
    std::mt19937 random(seed + 100);
    std::vector<std::string> steps;
    for (int step = 0; step < kSteps; ++step) {
      steps.push_back(writers.Step());
      // A query of one to all clusters, in a random order.
      std::vector<uint32_t> probed = {0, 1, 2, 3};
      std::shuffle(probed.begin(), probed.end(), random);
      probed.resize(1 + random() % kClusters);
      for (int ask = 0; ask < 2; ++ask) {  // the second from the cache as it now stands
        ASSERT_EQ(Answer(reader, probed), Answer(plain, probed))
            << "seed " << seed << ", after " << testing::PrintToString(steps) << ", probing "
            << testing::PrintToString(probed);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientCacheAgreementTest,
                         testing::Values(BackendKind::kPostgres, BackendKind::kRedis), BackendParamName);

}  // namespace
}  // namespace ombrix_test
