// A cached reader beside other clients' writes, deletes, re-layouts and writes that were begun and
// abandoned (a writer killed before its records), in random interleavings: every answer it gives
// is the answer of a client without a cache, asked at the same moment. Also while writes are held
// half done (counted, their dead keys stored, their entries and records not yet), beside other
// writes, or killed there: then both answer as a plain model of what the writers stored.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <set>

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

// What a client without a cache answers, from what the writers stored: each id's current record,
// and the ids of the token entries written in each cluster since the layout (an id stored again
// leaves its earlier entry). A probed cluster lists each id it has an entry of once: as its own when
// its record names the cluster, else (an earlier entry) when the cluster its record names is not
// probed, in the first probed cluster that has an entry of it only.
class Model {
 public:
  void Store(const TestItem& item) {
    entries_[item.cluster].insert(item.id);
    records_[item.id] = item;
  }
  void Remove(const std::string& id) { records_.erase(id); }
  void LayOut(const std::map<std::string, TestItem>& items) {
    entries_.clear();
    records_.clear();
    for (const auto& [id, item] : items) Store(item);
  }

  std::vector<std::vector<Entry>> Answer(const std::vector<uint32_t>& probed) const {
    std::vector<std::vector<Entry>> answer;
    std::set<std::string> earlier_served;
    for (uint32_t cluster : probed) {
      std::vector<Entry> listed;
      const auto entries = entries_.find(cluster);
      for (const std::string& id : entries == entries_.end() ? std::set<std::string>() : entries->second) {
        const auto record = records_.find(id);
        if (record == records_.end()) continue;
        const uint32_t home = record->second.cluster;
        const bool home_probed = std::find(probed.begin(), probed.end(), home) != probed.end();
        if (home == cluster || (!home_probed && earlier_served.insert(id).second)) {
          listed.push_back({id, record->second.payload, record->second.metadata});
        }
      }
      answer.push_back(std::move(listed));
    }
    return answer;
  }

 private:
  std::map<uint32_t, std::set<std::string>> entries_;  // sorted ids, as Answer sorts them
  std::map<std::string, TestItem> records_;
};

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
    model_.LayOut(stored_);
  }

  const Model& model() const { return model_; }

  // A step whose upsert is held half done (see the file comment), calling `check` there, beside a
  // whole upsert of other ids by another writer; the held one is then finished, or killed.
  std::string HeldStep(const std::function<void(const std::string&)>& check) {
    const std::vector<TestItem> held = NewVersions(SomeIds());
    std::vector<std::string> others;
    for (const std::string& id : SomeIds()) {
      if (std::none_of(held.begin(), held.end(), [&](const TestItem& item) { return item.id == id; })) {
        others.push_back(id);
      }
    }
    const bool killed = Pick(3) == 0;
    writer_.set_write_progress([&] {
      check("held upsert");
      if (!others.empty()) {
        Client other(existing_);
        Store(other, NewVersions(others));
        check("held upsert beside another");
      }
      if (killed) throw ombrix_encrypted_index::BackendTimeoutError("killed");
    });
    try {
      Store(writer_, held);
    } catch (const ombrix_encrypted_index::BackendTimeoutError&) {
    }
    writer_.set_write_progress({});
    return std::string(killed ? "killed" : "held") + " upsert " + std::to_string(held.size()) + " beside " +
           std::to_string(others.size());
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

  // The ids in random clusters, each with a payload and metadata of a version of its own.
  std::vector<TestItem> NewVersions(const std::vector<std::string>& ids) {
    std::vector<TestItem> items;
    for (const std::string& id : ids) {
      items.push_back({id, Pick(kClusters), std::vector<uint8_t>(kPayloadSize, static_cast<uint8_t>(++version_)),
                       "{\"v\":" + std::to_string(version_) + "}", {}});
    }
    return items;
  }

  // Upserts `items` through `client`; the model follows once it returned.
  void Store(Client& client, const std::vector<TestItem>& items) {
    auto batch = MakeBatch(items, kPayloadSize, true, false);
    client.AddItems(batch);
    for (const TestItem& item : items) {
      stored_[item.id] = item;
      model_.Store(item);
    }
  }

  std::string Upsert() {
    const std::vector<TestItem> items = NewVersions(SomeIds());
    Store(writer_, items);
    return "upsert " + std::to_string(items.size());
  }

  std::string Delete() {
    const std::vector<std::string> ids = SomeIds();
    writer_.RemoveItems(ids);
    for (const std::string& id : ids) {
      stored_.erase(id);
      model_.Remove(id);
    }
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
    model_.LayOut(stored_);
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
  Model model_;
  int version_ = 0;
};

class ClientCacheAgreementTest : public ClientBackendTest {};

// One random run: the writers, a cached reader and a client without a cache, and the steps so far.
struct RandomRun {
  RandomRun(ombrix_encrypted_index::NewIndexConfig& config, uint32_t seed)
      : writers(config, seed), cached(ExistingConfig(config)), plain_config(ExistingConfig(config)),
        reader((cached.max_cache_size = 16, cached)), plain(plain_config), seed(seed), random(seed + 100) {}

  // A query of one to all clusters, in a random order; of one cluster half the time, so that the
  // clusters a write changed are read again in turn, in different queries.
  std::vector<uint32_t> RandomProbe() {
    std::vector<uint32_t> probed = {0, 1, 2, 3};
    std::shuffle(probed.begin(), probed.end(), random);
    probed.resize(random() % 2 == 0 ? 1 : 1 + random() % kClusters);
    return probed;
  }

  std::string Context(const std::string& when, const std::vector<uint32_t>& probed) const {
    return "seed " + std::to_string(seed) + ", " + when + " after " + testing::PrintToString(steps) + ", probing " +
           testing::PrintToString(probed);
  }

  Writers writers;
  ombrix_encrypted_index::ExistingIndexConfig cached;
  ombrix_encrypted_index::ExistingIndexConfig plain_config;
  Client reader;
  Client plain;
  uint32_t seed;
  std::mt19937 random;
  std::vector<std::string> steps;
};

TEST_P(ClientCacheAgreementTest, ACachedReaderAnswersAsAnUncachedClientInEveryInterleaving) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    auto config = Config(kClusters, kPayloadSize);
    RandomRun run(config, seed);
    for (int step = 0; step < kSteps; ++step) {
      run.steps.push_back(run.writers.Step());
      const std::vector<uint32_t> probed = run.RandomProbe();
      for (int ask = 0; ask < 2; ++ask) {  // the second from the cache as it now stands
        ASSERT_EQ(Answer(run.reader, probed), Answer(run.plain, probed)) << run.Context("", probed);
      }
    }
  }
}

TEST_P(ClientCacheAgreementTest, ACachedReaderAnswersAsAnUncachedClientAndTheModelBesideWritesHeldHalfDone) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    auto config = Config(kClusters, kPayloadSize);
    RandomRun run(config, seed);
    const auto check = [&](const std::string& when) {
      const std::vector<uint32_t> probed = run.RandomProbe();
      const auto expected = run.writers.model().Answer(probed);
      for (int ask = 0; ask < 2; ++ask) {  // the second from the cache as it now stands
        ASSERT_EQ(Answer(run.plain, probed), expected) << run.Context(when, probed);
        ASSERT_EQ(Answer(run.reader, probed), expected) << run.Context(when, probed);
      }
    };
    for (int step = 0; step < kSteps; ++step) {
      run.steps.push_back(run.random() % 2 == 0 ? run.writers.HeldStep(check) : run.writers.Step());
      check("once it returned");
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientCacheAgreementTest,
                         testing::Values(BackendKind::kPostgres, BackendKind::kRedis), BackendParamName);

}  // namespace
}  // namespace ombrix_test
