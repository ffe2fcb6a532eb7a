// A client whose stored index is gone: deleted by another client, created anew under the same
// name (with the same key or another), or lost by a backend that restarted without its data.
// Every operation fails with IndexGoneError at its next read of the shared state, and nothing the
// client writes afterwards lands anywhere. Indexes stored before identities existed stay usable.
#include <flatbuffers/flatbuffers.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "encrypted_index/client_fixture.h"
#include "encrypted_index/deletion_fault.h"
#include "encrypted_index/private_server_fixture.h"
#include "index_params_generated.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::Client;
using ombrix_encrypted_index::IndexGoneError;
using ::testing::StartsWith;

constexpr uint64_t kPayload = 4;
constexpr const char* kGone = "The index was deleted";

// Every operation of a client that reads or writes the shared state, each on its own.
std::vector<std::pair<std::string, std::function<void(Client&)>>> Operations() {
  return {
      {"num_vectors", [](Client& c) { c.num_vectors(); }},
      {"RetrieveNeighbors",
       [](Client& c) {
         std::vector<uint32_t> clusters = {0, 1};
         c.RetrieveNeighbors(clusters);
       }},
      {"RetrieveItems", [](Client& c) { c.RetrieveItems({"first-0"}, {}); }},
      {"AddItems",
       [](Client& c) {
         auto batch = MakeBatch(MakeItems("late", 6, 2, kPayload), kPayload, true, true);
         c.AddItems(batch);
       }},
      {"RemoveItems", [](Client& c) { c.RemoveItems({"first-1"}); }},
      {"StoreIndexConfig", [](Client& c) { c.StoreIndexConfig({'x'}); }},
      {"payload_size", [](Client& c) { c.payload_size(kPayload); }},
      {"ResizeVocabulary", [](Client& c) { c.ResizeVocabulary(3); }},
      {"DeleteIndex", [](Client& c) { c.DeleteIndex(false); }},
  };
}

// Runs every operation on `holder`; each must fail as gone, also when run again.
void ExpectEveryOperationGone(Client& holder) {
  for (const auto& [name, operation] : Operations()) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        operation(holder);
        ADD_FAILURE() << name << " went on with a gone index";
      } catch (const IndexGoneError& e) {
        EXPECT_THAT(e.what(), StartsWith(kGone)) << name;
      } catch (const std::exception& e) {
        ADD_FAILURE() << name << ": " << e.what();
      }
    }
  }
}

struct Holding {
  BackendKind kind;
  bool cache;
};

std::string HoldingName(const testing::TestParamInfo<Holding>& info) {
  return BackendName(info.param.kind) + (info.param.cache ? "Cached" : "Uncached");
}

class ClientIdentityTest : public testing::TestWithParam<Holding> {
 protected:
  void SetUp() override { OMBRIX_REQUIRE_BACKEND(GetParam().kind); }

  // A new index with items, and a second client (the holder) that loaded it.
  std::unique_ptr<Client> CreateAndHold(ombrix_encrypted_index::NewIndexConfig& config) {
    creator_ = std::make_unique<Client>(config);
    auto batch = MakeBatch(MakeItems("first", 10, 2, kPayload), kPayload, true, true);
    creator_->AddItems(batch);
    return Hold(config);
  }

  std::unique_ptr<Client> Hold(const ombrix_encrypted_index::NewIndexConfig& config) {
    auto existing = ExistingConfig(config);
    if (GetParam().cache) existing.max_cache_size = 16;
    auto holder = std::make_unique<Client>(existing, log_.logger());
    std::vector<uint32_t> clusters = {0, 1};
    EXPECT_EQ(holder->RetrieveNeighbors(clusters).item_ids.size(), 10u);  // fills a cache
    return holder;
  }

  std::unique_ptr<Client> creator_;
  CapturedLog log_;
};

TEST_P(ClientIdentityTest, DeletedIndexIsNoticedAndNothingLandsAfterwards) {
  auto config = NewConfig(GetParam().kind, FreshIndexName("gone"), RandomKey(), 2, kPayload);
  auto holder = CreateAndHold(config);
  creator_->DeleteIndex(true);

  ExpectEveryOperationGone(*holder);
  EXPECT_TRUE(log_.Has("ERROR", std::string(kGone) + ", created anew or lost by its backend after "
                                 "this object opened it; this object no longer reads or writes it. "
                                 "Load the index again to go on."));
  holder.reset();  // writes nothing back either
  for (BackingStoreType role : {BackingStoreType::INDEX, BackingStoreType::DATA,
                                BackingStoreType::ITEMS}) {
    EXPECT_EQ(OpenStoreOf(config, role)->GetTotalSize(), 0u) << static_cast<int>(role);
  }
  EXPECT_FALSE(OpenStoreOf(config, BackingStoreType::CONFIG)->ConfigItemExists(config.index_name + ".oei"));
}

// Created anew with the same key, the index has the same stores: the holder must neither read the
// new index's items nor write into it. With another key, the old stores stay empty.
TEST_P(ClientIdentityTest, IndexCreatedAnewIsNotTheHoldersAnyMore) {
  for (bool same_key : {true, false}) {
    auto config = NewConfig(GetParam().kind, FreshIndexName("anew"), RandomKey(), 2, kPayload);
    auto holder = CreateAndHold(config);
    creator_->DeleteIndex(true);
    auto again = config;
    if (!same_key) again.index_key = RandomKey();
    Client recreated(again);
    auto batch = MakeBatch(MakeItems("new", 4, 2, kPayload), kPayload, true, true);
    recreated.AddItems(batch);

    ExpectEveryOperationGone(*holder);
    holder.reset();
    EXPECT_EQ(recreated.num_vectors(), 4u) << same_key;
    EXPECT_TRUE(recreated.RetrieveItems({"late-0", "first-0"}, {}).empty()) << same_key;
    EXPECT_THROW(recreated.LoadIndexConfig(), std::runtime_error) << same_key;  // none was stored
    if (!same_key) EXPECT_EQ(OpenStoreOf(config, BackingStoreType::INDEX)->GetTotalSize(), 0u);
    recreated.DeleteIndex(true);
  }
}

// Two deletions of one index both load it; the first goes all the way and the index is created
// anew under its name (with its key or another) before the second goes on. The second must
// remove nothing of the new index: not its identity, stores or configuration items.
TEST_P(ClientIdentityTest, ALateDeletionLeavesTheIndexCreatedAnewWhole) {
  using ombrix_encrypted_index::internal::deletion_fault_for_testing;
  for (bool same_key : {true, false}) {
    auto config = NewConfig(GetParam().kind, FreshIndexName("twice"), RandomKey(), 2, kPayload);
    auto again = config;
    if (!same_key) again.index_key = RandomKey();
    {
      Client creator(config);
      auto batch = MakeBatch(MakeItems("first", 10, 2, kPayload), kPayload, true, true);
      creator.AddItems(batch);
    }
    std::unique_ptr<Client> recreated;
    bool interleaved = false;
    deletion_fault_for_testing = [&](const std::string&) {
      if (std::exchange(interleaved, true)) return;  // the first deletion runs straight through
      auto existing = ExistingConfig(config);
      Client::DeleteStoredIndex(existing, log_.logger());
      recreated = std::make_unique<Client>(again);
      auto batch = MakeBatch(MakeItems("new", 4, 2, kPayload), kPayload, true, true);
      recreated->AddItems(batch);
    };
    auto existing = ExistingConfig(config);
    const std::string failure = FailureText([&] { Client::DeleteStoredIndex(existing, log_.logger()); });
    deletion_fault_for_testing = nullptr;
    EXPECT_EQ(failure, "") << same_key;
    ASSERT_TRUE(recreated) << same_key;

    auto reloaded_config = ExistingConfig(again);
    Client reloaded(reloaded_config);
    EXPECT_EQ(reloaded.num_vectors(), 4u) << same_key;
    EXPECT_EQ(reloaded.RetrieveItems({"new-0", "new-1", "new-2", "new-3"}, {}).size(), 4u) << same_key;
    EXPECT_EQ(recreated->num_vectors(), 4u) << same_key;  // its identity stayed
    recreated->DeleteIndex(true);
  }
}

// Whether `config`'s name is free or holds a whole index: loaded, it holds `items` items (none
// when its name is free, which a creation then takes). A stuck name (unloadable, yet refused for
// creation) fails.
void ExpectWholeOrFree(const ombrix_encrypted_index::NewIndexConfig& config, uint64_t items, const std::string& round) {
  auto existing = ExistingConfig(config);
  std::unique_ptr<Client> loaded;
  const std::string load_failure = FailureText([&] { loaded = std::make_unique<Client>(existing); });
  if (loaded) {
    EXPECT_EQ(loaded->num_vectors(), items) << round;
    loaded->DeleteIndex(true);
    return;
  }
  auto again = config;
  const std::string create_failure = FailureText([&] { Client(again).DeleteIndex(true); });
  EXPECT_EQ(create_failure, "") << round << ": the name is stuck (load: " << load_failure << ")";
}

// A deletion that reads the parameters of an index whose creator has stored them but not yet its
// identity deletes that index: the creation then fails, and the name is left free, not stuck
// with an identity that no parameters carry.
// So does one that reads them after the creator stored its identity, and marks it before the
// creator's first guarded write: that write finds the index gone, and the creation says why.
TEST_P(ClientIdentityTest, ADeletionOfAHalfCreatedIndexLeavesItsNameFree) {
  using ombrix_encrypted_index::internal::creation_fault_for_testing;
  for (const std::string step : {"name claimed", "stores claimed"}) {
    SCOPED_TRACE(step);
    auto config = NewConfig(GetParam().kind, FreshIndexName("half"), RandomKey(), 2, kPayload);
    std::string deletion_failure = "not run";
    creation_fault_for_testing = [&](const std::string& reached) {
      if (reached != step) return;
      auto existing = ExistingConfig(config);
      deletion_failure = FailureText([&] { Client::DeleteStoredIndex(existing, log_.logger()); });
    };
    auto creating = config;
    const std::string creation_failure = FailureText([&] { Client creator(creating, log_.logger()); });
    creation_fault_for_testing = nullptr;
    EXPECT_EQ(deletion_failure, "");
    EXPECT_EQ(creation_failure, "Index name " + config.index_name +
                                    " was deleted by another process while it was being created; nothing was created");
    EXPECT_FALSE(OpenStoreOf(config, BackingStoreType::CONFIG)->ConfigItemExists(config.index_name + ".oei"));
    EXPECT_TRUE(
        OpenStoreOf(config, BackingStoreType::INDEX)->GetItem(ombrix_encrypted_index::INDEX_IDENTITY_KEY).empty());
    ExpectWholeOrFree(config, 0, "after");
  }
}

// Two deletions of an index with items race a creation of its name (retried while the name
// exists) and an upsert: whichever order they take, the new index is whole or the name is free.
TEST_P(ClientIdentityTest, TwoDeletionsRacingACreationNeverLeaveTheNameStuck) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    auto config = NewConfig(GetParam().kind, FreshIndexName("race"), RandomKey(), 2, kPayload);
    {
      Client first(config);
      auto batch = MakeBatch(MakeItems("first", 200, 2, kPayload), kPayload, true, true);
      first.AddItems(batch);
    }
    std::atomic<int> started{0};
    const auto start_together = [&] {
      ++started;
      while (started.load() < 3) std::this_thread::yield();
    };
    const auto delete_it = [&] {
      auto existing = ExistingConfig(config);
      start_together();
      FailureText([&] { Client::DeleteStoredIndex(existing, log_.logger()); });
    };
    bool created = false;
    std::thread first_deletion(delete_it), second_deletion(delete_it);
    std::thread creation([&] {
      start_together();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!created && std::chrono::steady_clock::now() < deadline) {
        auto creating = config;
        const std::string failure = FailureText([&] {
          Client creator(creating, log_.logger());
          auto batch = MakeBatch(MakeItems("new", 1, 2, kPayload), kPayload, true, true);
          creator.AddItems(batch);
          created = true;
        });
        if (failure.find("already exists") == std::string::npos && !created) break;
      }
    });
    first_deletion.join();
    second_deletion.join();
    creation.join();
    ExpectWholeOrFree(config, created ? 1 : 0, "round " + std::to_string(round));
  }
}

// A deletion that read the parameters of an index being created and found in the index store only
// the mark an earlier deletion of the name left there: the creator takes that mark over, and the
// deletion then removes the parameters. Whichever way it ends, the name is whole or free, never
// left with an identity that no parameters carry.
TEST_P(ClientIdentityTest, ADeletionFindingAnEarlierDeletionsMarkLeavesTheNameWholeOrFree) {
  using ombrix_encrypted_index::internal::creation_fault_for_testing;
  using ombrix_encrypted_index::internal::deletion_fault_for_testing;
  auto config = NewConfig(GetParam().kind, FreshIndexName("marked"), RandomKey(), 2, kPayload);
  const std::string_view leftover_mark = "deleting:0123456789abcdef";
  ASSERT_TRUE(OpenStoreOf(config, BackingStoreType::INDEX)
                  ->SwapItem(ombrix_encrypted_index::INDEX_IDENTITY_KEY, {},
                             Client::Bytes(leftover_mark.begin(), leftover_mark.end())));
  std::mutex mutex;
  std::condition_variable changed;
  bool name_claimed = false, deletion_marked = false, claim_over = false;
  const auto reach = [&](bool& step, const bool* awaited) {
    std::unique_lock lock(mutex);
    step = true;
    changed.notify_all();
    if (awaited) changed.wait(lock, [&] { return *awaited; });
  };
  // The creation stores its parameters, the deletion loads them and marks; then the creation
  // claims the stores (or fails) before the deletion goes on.
  creation_fault_for_testing = [&](const std::string& step) {
    if (step == "name claimed") reach(name_claimed, &deletion_marked);
    if (step == "stores claimed") reach(claim_over, nullptr);
  };
  deletion_fault_for_testing = [&](const std::string& step) {
    if (step == "marked") reach(deletion_marked, &claim_over);
  };
  bool created = false;
  std::thread creation([&] {
    auto creating = config;
    FailureText([&] {
      Client creator(creating, log_.logger());
      auto batch = MakeBatch(MakeItems("new", 1, 2, kPayload), kPayload, true, true);
      creator.AddItems(batch);
      created = true;
    });
    reach(claim_over, nullptr);
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return name_claimed; });
  }
  auto existing = ExistingConfig(config);
  const std::string deletion_failure = FailureText([&] { Client::DeleteStoredIndex(existing, log_.logger()); });
  creation.join();
  creation_fault_for_testing = nullptr;
  deletion_fault_for_testing = nullptr;
  EXPECT_EQ(deletion_failure, "");
  ExpectWholeOrFree(config, created ? 1 : 0, "after");
}

// Indexes stored before identities existed carry none: they load and work as before, and their
// deletion is still noticed (by their parameters being gone).
TEST_P(ClientIdentityTest, IndexWithoutIdentityStaysUsable) {
  auto config = NewConfig(GetParam().kind, FreshIndexName("old"), RandomKey(), 2, kPayload);
  {
    Client client(config);
    auto batch = MakeBatch(MakeItems("first", 10, 2, kPayload), kPayload, true, true);
    client.AddItems(batch);
    flatbuffers::FlatBufferBuilder builder;
    const auto version = builder.CreateString("");
    ombrix_encrypted_index::schema::IndexParamsBuilder params(builder);
    params.add_tree_depth(32);
    params.add_vocab_size(2);
    params.add_payload_size(kPayload);
    params.add_index_value_size(8);
    params.add_version(version);
    builder.Finish(params.Finish());
    client.StoreConfig(config.index_name + ".oei",
                       {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()});
    OpenStoreOf(config, BackingStoreType::INDEX)->DeleteItem(ombrix_encrypted_index::INDEX_IDENTITY_KEY);
  }
  auto holder = Hold(config);
  auto existing = ExistingConfig(config);
  Client writer(existing);
  auto batch = MakeBatch(MakeItems("second", 4, 2, kPayload), kPayload, true, true);
  writer.AddItems(batch);
  EXPECT_EQ(holder->num_vectors(), 14u);
  EXPECT_EQ(holder->RetrieveItems({"second-1"}, {}).size(), 1u);

  writer.DeleteIndex(true);
  ExpectEveryOperationGone(*holder);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientIdentityTest,
                         testing::Values(Holding{BackendKind::kPostgres, false},
                                         Holding{BackendKind::kPostgres, true},
                                         Holding{BackendKind::kRedis, false},
                                         Holding{BackendKind::kRedis, true}),
                         HoldingName);

// A Redis without persistence that restarts has lost every index: a client that held one fails
// instead of answering from an empty store, and writes nothing into it.
TEST(ClientIdentityRestartTest, RedisThatLostItsDataUnderAHolder) {
  OMBRIX_REQUIRE_BACKEND(BackendKind::kRedis);
  PrivateServer server(BackendKind::kRedis, PrivateServer::Persistence::kNone);
  ASSERT_TRUE(server.Running());
  auto config = NewConfigOn(server, BackendKind::kRedis, 2, kPayload);
  auto existing = ExistingConfig(config);
  existing.max_cache_size = 16;
  std::unique_ptr<Client> holder;
  {
    Client creator(config);
    auto batch = MakeBatch(MakeItems("first", 10, 2, kPayload), kPayload, true, true);
    creator.AddItems(batch);
    holder = std::make_unique<Client>(existing);
    EXPECT_EQ(holder->num_vectors(), 10u);
  }
  server.Restart();
  ExpectEveryOperationGone(*holder);
  holder.reset();
  EXPECT_EQ(OpenStoreOf(config, BackingStoreType::INDEX)->GetTotalSize(), 0u);
  EXPECT_EQ(OpenStoreOf(config, BackingStoreType::DATA)->GetTotalSize(), 0u);
  EXPECT_EQ(OpenStoreOf(config, BackingStoreType::ITEMS)->GetTotalSize(), 0u);
  EXPECT_FALSE(OpenStoreOf(config, BackingStoreType::CONFIG)->ConfigItemExists(config.index_name + ".oei"));
}

}  // namespace
}  // namespace ombrix_test
