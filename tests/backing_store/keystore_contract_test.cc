// The behaviour every keystore shares, run on each backend of KeystoreBackends(). Each test works
// on fresh store ids, so backends with a shared server never see another test's entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "backing_store/factory.h"
#include "backing_store/keystore_backends_fixture.h"
#include "backing_store/process_bound.h"
#include "backing_store/redis_test_support.h"
#include "fork_child.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::internal::backing_store::Bytes;
using ombrix_encrypted_index::internal::backing_store::CreateKeystore;
using ombrix_encrypted_index::internal::backing_store::Keystore;
using ombrix_encrypted_index::internal::backing_store::ValueView;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr uint64_t kMaxKey = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMapKey = kMaxKey;
constexpr uint64_t kVersionKey = 42;

ombrix::Array2D<uint8_t> Rows(const std::vector<Bytes>& rows) {
  ombrix::Array2D<uint8_t> matrix(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), matrix.row(r));
  return matrix;
}

std::vector<Bytes> RowsOf(const ombrix::Array2D<uint8_t>& matrix) {
  std::vector<Bytes> rows;
  for (uint64_t r = 0; r < matrix.rows; ++r)
    rows.emplace_back(matrix.row(r), matrix.row(r) + matrix.cols);
  return rows;
}

Bytes Filled(size_t size, uint8_t byte) { return Bytes(size, byte); }

class KeystoreContractTest : public ::testing::TestWithParam<KeystoreBackend> {
 protected:
  void SetUp() override {
    if (!GetParam().server_variable.empty()) {
      connection_ = ServerVariable(GetParam().server_variable.c_str());
      if (!connection_) GTEST_SKIP() << GetParam().server_variable << " is not set";
    }
    hashed_ = FreshHashedIndexName();
    index_name_ = FreshName("contract");
    Open(BackingStoreType::INDEX);
  }

  void TearDown() override {
    for (auto& opened : opened_) {
      opened->GuardWrites(std::nullopt);  // whatever a test left guarded goes too
      opened->DeleteIndex();
    }
  }

  // A keystore of this test's index (or of `hashed`) and `role`, removed again at the end.
  Keystore& Open(BackingStoreType role, std::optional<uint64_t> hashed = std::nullopt,
                 const std::string& index_name = "") {
    ombrix::DBConfig location = BackendLocation(GetParam(), role, connection_);
    opened_.push_back(CreateKeystore(location, index_name.empty() ? index_name_ : index_name,
                                     hashed.value_or(hashed_), role));
    return *opened_.back();
  }

  std::optional<std::string> connection_;
  uint64_t hashed_ = 0;
  std::string index_name_;
  std::vector<std::unique_ptr<Keystore>> opened_;

  // SetUp's keystore: the index store of the test's index.
  Keystore& store() { return *opened_.front(); }
};

TEST_P(KeystoreContractTest, SingleItemsReplaceDeleteAndListKeys) {
  EXPECT_TRUE(store().GetItem(1).empty());
  store().PushItem(1, {1, 2, 3});
  store().PushItem(1, {4, 5});
  store().PushItem(0, {9});
  store().PushItem(kMaxKey, {8});
  EXPECT_EQ(store().GetItem(1), (Bytes{4, 5}));
  EXPECT_EQ(store().GetItem(kMaxKey), Bytes{8});
  EXPECT_EQ(store().GetTotalSize(), 3u);
  EXPECT_THAT(store().GetAllKeys(), UnorderedElementsAre(0u, 1u, kMaxKey));

  store().PushItem(1, {});  // an empty value replaces the old one and is kept as empty
  EXPECT_TRUE(store().GetItem(1).empty());
  EXPECT_EQ(store().GetTotalSize(), 3u);

  store().DeleteItem(0);
  store().DeleteItem(12345);  // absent: no error
  EXPECT_TRUE(store().GetItem(0).empty());
  EXPECT_THAT(store().GetAllKeys(), UnorderedElementsAre(1u, kMaxKey));
}

TEST_P(KeystoreContractTest, BatchItemsKeepLastRowAndReadInRequestOrder) {
  store().BatchPushItems({5, 0, kMaxKey, 5},
                         Rows({Filled(8, 1), Filled(8, 2), Filled(8, 3), Filled(8, 4)}));
  const ombrix::Array2D<uint8_t> read = store().BatchGetItems({5, 77, kMaxKey, 0, 5});
  EXPECT_EQ(read.cols, 8u);
  EXPECT_THAT(RowsOf(read),
              ElementsAre(Filled(8, 4), Filled(8, 0), Filled(8, 3), Filled(8, 2), Filled(8, 4)));
  EXPECT_EQ(store().GetTotalSize(), 3u);

  store().BatchDeleteItems({5, 77});
  EXPECT_THAT(store().GetAllKeys(), UnorderedElementsAre(0u, kMaxKey));
}

TEST_P(KeystoreContractTest, BatchVariableSkipsEmptyValues) {
  store().PushItem(7, {7, 7});
  store().BatchPushVariable({7, 8, 9, 9, 9}, {{}, {}, {1}, {2, 2}, {}});
  EXPECT_EQ(store().GetItem(7), (Bytes{7, 7}));                     // kept: its new value was empty
  EXPECT_THAT(store().GetAllKeys(), UnorderedElementsAre(7u, 9u));  // 8 never written
  EXPECT_THAT(store().BatchGetVariable({9, 8, 9, 7}),
              ElementsAre(Bytes{2, 2}, Bytes{}, Bytes{2, 2}, Bytes{7, 7}));

  store().BatchPushVariable({10, 11}, {{}, {}});  // nothing to write is no failure
  EXPECT_EQ(store().GetTotalSize(), 2u);
}

TEST_P(KeystoreContractTest, BatchReadLendsWhatBatchGetVariableReturns) {
  store().BatchPushVariable({9, 7, kMaxKey}, {{1, 2, 3}, {7}, Filled(5000, 4)});
  const std::vector<std::vector<uint64_t>> requests = {{9, 8, 9, 7, kMaxKey}, {}, {8}};
  for (const std::vector<uint64_t>& keys : requests) {
    SCOPED_TRACE(keys.size());
    std::vector<Bytes> lent;
    int reads = 0;
    store().BatchReadVariable(keys, [&](const std::vector<ValueView>& values) {
      ++reads;
      for (const ValueView& value : values) lent.emplace_back(value.begin(), value.end());
    });
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(lent, store().BatchGetVariable(keys));
  }
  // A failure of the reader reaches the caller as it was raised.
  EXPECT_THROW(store().BatchReadVariable({9}, [](const std::vector<ValueView>&) { throw std::out_of_range("reader"); }),
               std::out_of_range);
}

// A batch read followed in its request by entries of an index store: the values lent as
// BatchReadVariable lends them, then the entries in their order (absent: empty) of that index's
// store only; memory lends its values and returns none.
TEST_P(KeystoreContractTest, BatchReadThenReadsIndexStoreEntriesAfterTheValues) {
  using ombrix_encrypted_index::internal::backing_store::IndexStoreEntries;
  Keystore& data = Open(BackingStoreType::DATA);
  data.BatchPushVariable({9, 7, kMaxKey}, {{1, 2, 3}, {7}, Filled(5000, 4)});
  std::vector<uint64_t> many(4500);  // more fields than one Redis script unpacks
  for (size_t i = 0; i < many.size(); ++i) many[i] = 1000 + i;
  data.BatchPushVariable(many, std::vector<Bytes>(many.size(), Bytes{3, 3}));
  store().BatchPushVariable({44, 45}, {{4, 4}, {5}});
  Open(BackingStoreType::INDEX, hashed_ + 100).PushItem(46, {6});  // another index's, never read
  const IndexStoreEntries after{hashed_, {45, 46, 44, 45}, GetParam().store_table};
  const std::vector<std::vector<uint64_t>> requests = {{9, 8, 9, 7, kMaxKey}, {}, many};
  for (const std::vector<uint64_t>& keys : requests) {
    SCOPED_TRACE(keys.size());
    std::vector<Bytes> lent;
    int reads = 0;
    const auto lend = [&](const std::vector<ValueView>& values) {
      ++reads;
      for (const ValueView& value : values) lent.emplace_back(value.begin(), value.end());
    };
    const std::optional<std::vector<Bytes>> entries = data.BatchReadVariableThen(keys, lend, after);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(lent, data.BatchGetVariable(keys));
    if (!GetParam().shared) {
      EXPECT_FALSE(entries);
      continue;
    }
    ASSERT_TRUE(entries);
    EXPECT_THAT(*entries, ElementsAre(Bytes{5}, Bytes{}, Bytes{4, 4}, Bytes{5}));
  }
  // No entries named: the values alone.
  int reads = 0;
  const std::optional<std::vector<Bytes>> none = data.BatchReadVariableThen(
      {9}, [&](const std::vector<ValueView>& values) { reads += static_cast<int>(values.size()); },
      IndexStoreEntries{hashed_, {}, GetParam().store_table});
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(!none || none->empty());
  // A failure of the reader reaches the caller as it was raised.
  EXPECT_THROW(data.BatchReadVariableThen({9}, [](const std::vector<ValueView>&) { throw std::out_of_range("reader"); },
                                          after),
               std::out_of_range);
}

TEST_P(KeystoreContractTest, ZeroRowBatches) {
  EXPECT_THROW(store().BatchPushItems({}, ombrix::Array2D<uint8_t>(0, 8)), std::invalid_argument);
  EXPECT_THROW(store().BatchPushVariable({}, {}), std::invalid_argument);
  const ombrix::Array2D<uint8_t> none = store().BatchGetItems({});
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 0u);
  EXPECT_TRUE(none.data.empty());
  EXPECT_TRUE(store().BatchGetVariable({}).empty());
  EXPECT_NO_THROW(store().BatchDeleteItems({}));
}

TEST_P(KeystoreContractTest, BadBatchArgumentsWriteNothing) {
  try {
    store().BatchPushItems({1, 2, 3}, Rows({Filled(8, 1), Filled(8, 2)}));
    FAIL() << "row count mismatch accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Mismatch between number of keys and batch size");
  }
  try {
    store().BatchPushItems({1, 2}, Rows({Filled(16, 1), Filled(16, 2)}));
    FAIL() << "row width other than the value size accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Amount of data must be divisible by the size of each value");
  }
  EXPECT_ANY_THROW(store().BatchPushVariable({1, 2}, {{1}}));
  EXPECT_EQ(store().GetTotalSize(), 0u);
}

TEST_P(KeystoreContractTest, ValueSizeSetsRowWidth) {
  store().SetValueSize(16);
  EXPECT_THROW(store().BatchPushItems({1}, Rows({Filled(8, 1)})), std::invalid_argument);
  store().BatchPushItems({1, 2}, Rows({Filled(16, 1), Filled(16, 2)}));
  const ombrix::Array2D<uint8_t> read = store().BatchGetItems({2, 3, 1});
  EXPECT_EQ(read.cols, 16u);
  EXPECT_THAT(RowsOf(read), ElementsAre(Filled(16, 2), Filled(16, 0), Filled(16, 1)));
}

// Row widths whose batches cannot be held in memory: the 64-bit products of rows and width wrap,
// and must not make a mismatched row width pass or a read size its buffer too small.
TEST_P(KeystoreContractTest, ValueSizesBeyondAddressableMemoryAreRefused) {
  store().SetValueSize(uint64_t{1} << 63);
  EXPECT_THROW(store().BatchPushItems({1, 2}, ombrix::Array2D<uint8_t>(2, 0)),
               std::invalid_argument);
  EXPECT_EQ(store().GetTotalSize(), 0u);
  store().PushItem(2, {7});
  store().PushItem(3, {8});
  EXPECT_ANY_THROW(store().BatchGetItems({3, 2}));
}

TEST_P(KeystoreContractTest, MapCompareAndSet) {
  EXPECT_EQ(store().GetMap(kMapKey, kVersionKey), std::make_pair(Bytes{}, uint64_t{0}));
  EXPECT_FALSE(store().PushMap(kMapKey, {1}, kVersionKey, 5));  // no version yet: only 0 matches
  ASSERT_TRUE(store().PushMap(kMapKey, {1, 2}, kVersionKey, 0));
  EXPECT_EQ(store().GetMap(kMapKey, kVersionKey), std::make_pair(Bytes{1, 2}, uint64_t{1}));

  EXPECT_FALSE(store().PushMap(kMapKey, {9}, kVersionKey, 0));  // stale: changes nothing
  EXPECT_EQ(store().GetMap(kMapKey, kVersionKey), std::make_pair(Bytes{1, 2}, uint64_t{1}));

  ASSERT_TRUE(store().PushMap(kMapKey, {3}, kVersionKey, 1));
  EXPECT_EQ(store().GetMap(kMapKey, kVersionKey), std::make_pair(Bytes{3}, uint64_t{2}));

  // Read unless the version and the map's leading bytes are the ones held: then only the version
  // comes back. The values of other keys come back with it either way, in the order asked.
  const Bytes map = {3, 1, 4, 1, 5, 9, 2, 6};
  ASSERT_TRUE(store().PushMap(kMapKey, map, kVersionKey, 2));
  store().PushItem(7, {70});
  store().PushItem(5, {50, 51});
  struct Case {
    const char* what;
    Keystore::HeldMap held;
    bool unchanged;
  };
  for (const Case& held : std::vector<Case>{
           {"held", {3, {3, 1, 4}}, true},
           {"held whole", {3, map}, true},
           {"another version", {2, {3, 1, 4}}, false},
           {"another map under the version held", {3, {3, 1, 5}}, false},
           {"no stamp", {3, {}}, false},
           {"a stamp longer than the map", {3, Bytes(map.size() + 1, 3)}, false},
       }) {
    SCOPED_TRACE(held.what);
    const auto read = store().GetMapUnlessHeld(kMapKey, kVersionKey, held.held, {5, 6, 7});
    EXPECT_EQ(read.unchanged, held.unchanged);
    EXPECT_EQ(read.map, held.unchanged ? Bytes() : map);
    EXPECT_EQ(read.version, 3u);
    EXPECT_THAT(read.values, ElementsAre(Bytes{50, 51}, Bytes(), Bytes{70}));
  }
  EXPECT_TRUE(store().GetMapUnlessHeld(kMapKey, kVersionKey, {3, {3}}, {}).values.empty());
  store().BatchDeleteItems({5, 7});

  store().PushItem(1, {1});
  if (GetParam().counts_map_entries) {
    EXPECT_EQ(store().GetTotalSize(), 3u);
    EXPECT_THAT(store().GetAllKeys(), UnorderedElementsAre(1u, kMapKey, kVersionKey));
  } else {
    EXPECT_EQ(store().GetTotalSize(), 1u);
  }
}

// The values read with the map are each sent unless they begin with the stamp held of them (not
// empty): such a value comes back empty and marked held, whether the map was held or not. A value
// replaced or removed since comes back as it is now.
TEST_P(KeystoreContractTest, MapReadSendsOnlyTheValuesNotHeld) {
  ASSERT_TRUE(store().PushMap(kMapKey, {1, 2}, kVersionKey, 0));
  store().BatchPushVariable({5, 6, 7}, {{50, 51, 52}, {60}, {70, 71}});
  const std::vector<uint64_t> keys = {5, 6, 7, 8};
  const std::vector<Bytes> stored = {{50, 51, 52}, {60}, {70, 71}, {}};
  struct Case {
    const char* what;
    Keystore::HeldMap held;
    std::vector<Bytes> values;
    std::vector<uint8_t> held_values;
  };
  for (const Case& read_case : std::vector<Case>{
           {"no stamps", {1, {1}, {}}, stored, {0, 0, 0, 0}},
           {"leading bytes held", {1, {1}, {{50, 51}, {60}, {}, {}}}, {{}, {}, {70, 71}, {}}, {1, 1, 0, 0}},
           {"whole values held beside a map not held", {0, {}, {{50, 51, 52}, {}, {70, 71}, {80}}},
            {{}, {60}, {}, {}}, {1, 0, 1, 0}},
           {"other bytes, longer stamps, an absent value", {1, {1}, {{50, 9}, {60, 61}, {71}, {80}}}, stored,
            {0, 0, 0, 0}},
       }) {
    SCOPED_TRACE(read_case.what);
    const auto read = store().GetMapUnlessHeld(kMapKey, kVersionKey, read_case.held, keys);
    EXPECT_EQ(read.unchanged, !read_case.held.stamp.empty());
    EXPECT_EQ(read.values, read_case.values);
    EXPECT_EQ(read.held_values, read_case.held_values);
  }
  store().PushItem(5, {40, 41});
  store().BatchDeleteItems({6});
  const auto read = store().GetMapUnlessHeld(kMapKey, kVersionKey, {1, {1}, {{50}, {60}}}, {5, 6});
  EXPECT_THAT(read.values, ElementsAre(Bytes{40, 41}, Bytes()));
  EXPECT_THAT(read.held_values, ElementsAre(0, 0));
  EXPECT_THROW(store().GetMapUnlessHeld(kMapKey, kVersionKey, {1, {1}, {{40}}}, {5, 6}), std::invalid_argument);
}

// The compare-and-set of single values and of configuration items: an absent entry matches only
// empty expected bytes, stale expected bytes change nothing. A stored empty value reads as absent
// and is replaced as absent.
TEST_P(KeystoreContractTest, SwapsReplaceOnlyTheExpectedValue) {
  EXPECT_FALSE(store().SwapItem(7, {1}, {2}));
  EXPECT_TRUE(store().GetItem(7).empty());
  ASSERT_TRUE(store().SwapItem(7, {}, {1, 1}));
  EXPECT_FALSE(store().SwapItem(7, {}, {9}));
  EXPECT_FALSE(store().SwapItem(7, {1}, {9}));
  ASSERT_TRUE(store().SwapItem(7, {1, 1}, {2}));
  EXPECT_EQ(store().GetItem(7), (Bytes{2}));
  EXPECT_EQ(store().BatchGetVariable({7}), (std::vector<Bytes>{{2}}));
  store().PushItem(8, {});
  EXPECT_FALSE(store().SwapItem(8, {1}, {2}));
  ASSERT_TRUE(store().SwapItem(8, {}, {3}));
  EXPECT_EQ(store().GetItem(8), (Bytes{3}));

  Keystore& config = Open(BackingStoreType::CONFIG);
  const std::string item = index_name_ + ".ovs";
  if (!GetParam().keeps_config_items) {
    EXPECT_TRUE(config.SwapConfigItem(item, {}, {1}));  // nothing kept: nothing to conflict with
    return;
  }
  ASSERT_TRUE(config.SwapConfigItem(item, {}, {1}));
  EXPECT_FALSE(config.SwapConfigItem(item, {}, {5}));
  EXPECT_FALSE(config.SwapConfigItem(item, {2}, {5}));
  ASSERT_TRUE(config.SwapConfigItem(item, {1}, {3, 3}));
  EXPECT_EQ(config.LoadConfigItem(item), (Bytes{3, 3}));
}

// The batch compare-and-set: each key on its own against the leading 8 bytes expected, or the
// whole value when fewer are expected (empty: only an absent key), an empty new value removing the
// key; keys past one statement or script run (1000) keep their own answers.
TEST_P(KeystoreContractTest, BatchSwapsEachKeyAgainstItsExpectedLeadingBytes) {
  const Bytes long_value = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  store().BatchPushVariable({1, 2, 3, 6}, {long_value, {4, 5}, {6}, long_value});
  const std::vector<uint8_t> swapped = store().BatchSwapVariable(
      {1, 2, 3, 4, 5, 6}, {Bytes(long_value.begin(), long_value.begin() + 8), {4}, {6}, {}, {7}, {1, 2, 3}},
      {{9}, {9}, {}, {8, 8}, {9}, {}});
  EXPECT_EQ(swapped, (std::vector<uint8_t>{1, 0, 1, 1, 0, 0}));
  EXPECT_EQ(store().BatchGetVariable({1, 2, 3, 4, 5, 6}),
            (std::vector<Bytes>{{9}, {4, 5}, {}, {8, 8}, {}, long_value}));
  EXPECT_EQ(store().BatchSwapVariable({4}, {{}}, {{1}}), (std::vector<uint8_t>{0}));  // no longer absent
  EXPECT_TRUE(store().BatchSwapVariable({}, {}, {}).empty());
  EXPECT_THROW(store().BatchSwapVariable({1}, {}, {{1}}), std::invalid_argument);
  EXPECT_THROW(store().BatchSwapVariable({6}, {{}}, {{}}), std::invalid_argument);

  std::vector<uint64_t> keys;
  std::vector<Bytes> expected, values;
  for (uint64_t key = 100; key < 2600; ++key) {
    keys.push_back(key);
    expected.push_back(key % 2 == 0 ? Bytes{} : Bytes{1});
    values.push_back({static_cast<uint8_t>(key)});
  }
  const std::vector<uint8_t> many = store().BatchSwapVariable(keys, expected, values);
  const std::vector<Bytes> stored = store().BatchGetVariable(keys);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(many[i], keys[i] % 2 == 0 ? 1 : 0) << keys[i];
    // An absent key stays absent when something else was expected.
    EXPECT_EQ(stored[i], keys[i] % 2 == 0 ? values[i] : Bytes{}) << keys[i];
  }
  // Full statements of every kind (1250 keys each), on a connection that keeps them prepared:
  // the even keys are replaced, then removed; the odd ones added, then replaced.
  for (const uint8_t round : {0, 1}) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const bool even = keys[i] % 2 == 0;
      const auto byte = static_cast<uint8_t>(keys[i]);
      expected[i] = round == 1 ? Bytes{0, byte} : even ? Bytes{byte} : Bytes{};
      values[i] = round == 1 && even ? Bytes{} : Bytes{round, byte};
    }
    EXPECT_EQ(store().BatchSwapVariable(keys, expected, values), std::vector<uint8_t>(keys.size(), 1));
    EXPECT_EQ(store().BatchGetVariable(keys), values);
  }
}

TEST_P(KeystoreContractTest, DeleteIndexRemovesOnlyThisStore) {
  Keystore& data = Open(BackingStoreType::DATA);
  data.PushItem(1, {0xD});
  store().BatchPushItems({1, 2}, Rows({Filled(8, 1), Filled(8, 2)}));
  ASSERT_TRUE(store().PushMap(kMapKey, {1}, kVersionKey, 0));

  store().DeleteIndex();
  EXPECT_EQ(store().GetTotalSize(), 0u);
  EXPECT_TRUE(store().GetAllKeys().empty());
  EXPECT_EQ(store().GetMap(kMapKey, kVersionKey), std::make_pair(Bytes{}, uint64_t{0}));
  EXPECT_EQ(data.GetItem(1), Bytes{0xD});
  store().PushItem(3, {3});  // the store is usable again
  EXPECT_EQ(store().GetItem(3), Bytes{3});
}

TEST_P(KeystoreContractTest, StoresOfOtherRolesAndIndexesAreSeparate) {
  Keystore& items = Open(BackingStoreType::ITEMS);
  Keystore& other_index = Open(BackingStoreType::INDEX, FreshHashedIndexName());
  store().PushItem(1, {1});
  items.PushItem(1, {2});
  other_index.PushItem(1, {3});
  EXPECT_EQ(store().GetItem(1), Bytes{1});
  EXPECT_EQ(items.GetItem(1), Bytes{2});
  EXPECT_EQ(other_index.GetItem(1), Bytes{3});
  EXPECT_EQ(store().GetTotalSize(), 1u);

  if (GetParam().shared) {  // the same index and role opened twice share their entries
    Keystore& again = Open(BackingStoreType::INDEX);
    EXPECT_EQ(again.GetItem(1), Bytes{1});
  }
}

// A guarded store writes and removes only while the guard's entry of the index store holds the
// expected bytes; otherwise every write and removal of keys throws IndexGoneError and changes
// nothing. The guarding entry's own store is guarded the same way.
TEST_P(KeystoreContractTest, GuardedWritesLandOnlyWhileTheGuardHolds) {
  if (!GetParam().shared) GTEST_SKIP() << "no other client reaches a memory store";
  using ombrix_encrypted_index::internal::backing_store::IndexGoneError;
  using ombrix_encrypted_index::internal::backing_store::WriteGuard;
  constexpr uint64_t kGuardKey = 44;
  const Bytes identity{1, 2, 3};
  store().PushItem(kGuardKey, identity);
  Keystore& data = Open(BackingStoreType::DATA);
  const WriteGuard guard{hashed_, kGuardKey, identity, GetParam().store_table};
  data.GuardWrites(guard);
  store().GuardWrites(guard);
  data.PushItem(1, {1});
  data.BatchPushVariable({2, 3}, {{2}, {3}});
  data.BatchPushItems({4}, Rows({Filled(8, 4)}));
  ASSERT_TRUE(data.SwapItem(1, {1}, {5}));
  ASSERT_TRUE(data.PushMap(kMapKey, {1}, kVersionKey, 0));
  data.BatchDeleteItems({3});
  data.DeleteItem(4);
  EXPECT_EQ(data.BatchGetVariable({1, 2, 3, 4}), (std::vector<Bytes>{{5}, {2}, {}, {}}));

  // Another index took the guard's place (the same holds once it is gone).
  store().GuardWrites(std::nullopt);
  store().PushItem(kGuardKey, {9});
  store().GuardWrites(guard);
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"PushItem", [&] { data.PushItem(7, {7}); }},
      {"BatchPushVariable", [&] { data.BatchPushVariable({1, 7}, {{7}, {7}}); }},
      {"BatchPushItems", [&] { data.BatchPushItems({7}, Rows({Filled(8, 7)})); }},
      {"SwapItem", [&] { data.SwapItem(1, {5}, {7}); }},
      {"PushMap", [&] { data.PushMap(kMapKey, {7}, kVersionKey, 1); }},
      {"BatchDeleteItems", [&] { data.BatchDeleteItems({1, 2}); }},
      {"DeleteItem", [&] { data.DeleteItem(2); }},
      {"guarding store's DeleteItem", [&] { store().DeleteItem(kGuardKey); }},
  };
  for (const auto& [name, write] : writes) EXPECT_THROW(write(), IndexGoneError) << name;
  EXPECT_EQ(data.BatchGetVariable({1, 2, 7}), (std::vector<Bytes>{{5}, {2}, {}}));
  EXPECT_EQ(data.GetMap(kMapKey, kVersionKey), std::make_pair(Bytes{1}, uint64_t{1}));
  EXPECT_EQ(store().GetItem(kGuardKey), Bytes{9});
  data.GuardWrites(std::nullopt);  // unguarded again: writes land
  data.PushItem(7, {7});
  EXPECT_EQ(data.GetItem(7), Bytes{7});
}

// Writes that require an entry of the index store unchanged (beside the guard or alone) land
// only while it holds the expected bytes (none: while it is absent); otherwise each throws
// RequiredEntryChangedError and changes nothing, unless the guard refuses first (a gone index).
TEST_P(KeystoreContractTest, WritesRequiringAnEntryUnchangedLandOnlyWhileItHolds) {
  if (!GetParam().shared) GTEST_SKIP() << "no other client reaches a memory store";
  using ombrix_encrypted_index::internal::backing_store::IndexGoneError;
  using ombrix_encrypted_index::internal::backing_store::RequiredEntryChangedError;
  using ombrix_encrypted_index::internal::backing_store::WriteGuard;
  constexpr uint64_t kGuardKey = 44;
  constexpr uint64_t kRequiredKey = 45;
  const std::string& table = GetParam().store_table;
  const Bytes identity{1, 2, 3};
  store().PushItem(kGuardKey, identity);
  Keystore& data = Open(BackingStoreType::DATA);
  const auto require = [&](std::optional<Bytes> expected) {
    const std::optional<WriteGuard> required =
        expected ? std::optional<WriteGuard>(WriteGuard{hashed_, kRequiredKey, *expected, table}) : std::nullopt;
    store().RequireUnchanged(required);
    data.RequireUnchanged(required);
  };
  // Each write and what it leaves under keys 1-3 when it lands, from {1: 1, 2: 2}.
  const std::vector<std::tuple<const char*, std::function<void()>, std::vector<Bytes>>> writes = {
      {"PushItem", [&] { data.PushItem(3, {3}); }, {{1}, {2}, {3}}},
      {"BatchPushVariable", [&] { data.BatchPushVariable({1, 3}, {{7}, {3}}); }, {{7}, {2}, {3}}},
      {"BatchSwapVariable",
       [&] { EXPECT_EQ(data.BatchSwapVariable({1, 2, 3}, {{1}, {9}, {}}, {{7}, {7}, {3}}), (std::vector<uint8_t>{1, 0, 1})); },
       {{7}, {2}, {3}}},
      {"BatchDeleteItems", [&] { data.BatchDeleteItems({1}); }, {{}, {2}, {}}},
      {"DeleteItem", [&] { data.DeleteItem(2); }, {{1}, {}, {}}},
  };
  const auto reset = [&] {
    require(std::nullopt);
    data.GuardWrites(std::nullopt);
    data.BatchDeleteItems({1, 2, 3});
    data.BatchPushVariable({1, 2}, {{1}, {2}});
  };
  const WriteGuard guard{hashed_, kGuardKey, identity, table};
  for (const Bytes& record : {Bytes{}, Bytes{5, 5}}) {
    reset();
    if (!record.empty()) store().PushItem(kRequiredKey, record);
    for (const bool guarded : {false, true}) {
      for (const auto& [name, write, landed] : writes) {
        const std::string what = std::string(name) + (guarded ? ", guarded" : "") + ", entry of " +
                                 std::to_string(record.size()) + " bytes";
        reset();
        if (guarded) data.GuardWrites(guard);
        require(record);
        write();
        EXPECT_EQ(data.BatchGetVariable({1, 2, 3}), landed) << what;
        reset();
        if (guarded) data.GuardWrites(guard);
        require(Bytes{6});  // the entry moved on since it was read
        EXPECT_THROW(write(), RequiredEntryChangedError) << what;
        EXPECT_EQ(data.BatchGetVariable({1, 2, 3}), (std::vector<Bytes>{{1}, {2}, {}})) << what;
      }
    }
  }
  reset();
  data.GuardWrites(WriteGuard{hashed_, kGuardKey, {9}, table});
  require(Bytes{6});
  EXPECT_THROW(data.PushItem(3, {3}), IndexGoneError);
  reset();
  EXPECT_EQ(store().GetItem(kRequiredKey), (Bytes{5, 5}));
}

// Emptying a guarded store keeps the guard's own entry (a rebuild or clearing of the index keeps
// its identity) and removes nothing once the guard's entry holds another value; a guard that
// expects none (a deletion or creation emptying stores no index holds) refuses once one appears.
TEST_P(KeystoreContractTest, GuardedDeleteIndexKeepsTheGuardEntryAndSparesAnotherIndex) {
  using ombrix_encrypted_index::internal::backing_store::IndexGoneError;
  using ombrix_encrypted_index::internal::backing_store::WriteGuard;
  constexpr uint64_t kGuardKey = 44;
  const Bytes identity{1, 2, 3};
  const std::string& table = GetParam().store_table;
  Keystore& data = Open(BackingStoreType::DATA);
  const auto guard_both = [&](std::optional<WriteGuard> guard) {
    store().GuardWrites(guard);
    data.GuardWrites(guard);
  };
  store().PushItem(kGuardKey, identity);
  store().PushItem(1, {1});
  ASSERT_TRUE(store().PushMap(kMapKey, {1}, kVersionKey, 0));
  data.PushItem(1, {2});
  guard_both(WriteGuard{hashed_, kGuardKey, identity, table});
  store().DeleteIndex();
  data.DeleteIndex();
  EXPECT_THAT(store().GetAllKeys(), ElementsAre(kGuardKey));
  EXPECT_EQ(store().GetItem(kGuardKey), identity);
  EXPECT_EQ(store().GetMap(kMapKey, kVersionKey), std::make_pair(Bytes{}, uint64_t{0}));
  EXPECT_EQ(data.GetTotalSize(), 0u);
  guard_both(std::nullopt);
  if (!GetParam().shared) return;  // no other client reaches a memory store: it checks nothing

  data.PushItem(1, {2});
  for (const Bytes& expected : {Bytes{}, Bytes{9}}) {
    guard_both(WriteGuard{hashed_, kGuardKey, expected, table});
    EXPECT_THROW(data.DeleteIndex(), IndexGoneError) << expected.size();
    EXPECT_THROW(store().DeleteIndex(), IndexGoneError) << expected.size();
  }
  guard_both(std::nullopt);
  EXPECT_EQ(data.GetItem(1), Bytes{2});
  EXPECT_EQ(store().GetItem(kGuardKey), identity);

  store().PushItem(kGuardKey, {});  // what a removed identity may leave
  guard_both(WriteGuard{hashed_, kGuardKey, {}, table});
  data.DeleteIndex();
  store().DeleteIndex();
  guard_both(std::nullopt);
  EXPECT_EQ(data.GetTotalSize(), 0u);
  EXPECT_EQ(store().GetTotalSize(), 0u);
}

TEST_P(KeystoreContractTest, ConfigItemsGoOnlyWithTheParametersExpected) {
  Keystore& config = Open(BackingStoreType::CONFIG);
  if (!GetParam().keeps_config_items) GTEST_SKIP() << "the store keeps no configuration items";
  const std::string parameters = index_name_ + ".oei";
  const std::string configuration = index_name_ + ".ovs";
  config.PushConfigItem(parameters, {1, 1});
  config.PushConfigItem(configuration, {3});
  for (const Bytes& other : {Bytes{}, Bytes{1}, Bytes{1, 1, 1}, Bytes{2, 2}}) {
    EXPECT_FALSE(config.DeleteConfigItemsWhile(other)) << other.size();
  }
  EXPECT_TRUE(config.ConfigItemExists(parameters));
  EXPECT_TRUE(config.ConfigItemExists(configuration));
  EXPECT_TRUE(config.DeleteConfigItemsWhile({1, 1}));
  EXPECT_FALSE(config.ConfigItemExists(parameters));
  EXPECT_FALSE(config.ConfigItemExists(configuration));
  EXPECT_FALSE(config.DeleteConfigItemsWhile({1, 1}));
}

TEST_P(KeystoreContractTest, ConfigItems) {
  Keystore& config = Open(BackingStoreType::CONFIG);
  const std::string parameters = index_name_ + ".oei";
  const std::string configuration = index_name_ + ".ovs";
  EXPECT_FALSE(config.ConfigItemExists(parameters));
  config.PushConfigItem(parameters, {1});
  if (!GetParam().keeps_config_items) {
    EXPECT_FALSE(config.ConfigItemExists(parameters));
    EXPECT_THROW(config.LoadConfigItem(parameters), std::runtime_error);
    return;
  }
  config.PushConfigItem(parameters, {2, 2});
  config.PushConfigItem(configuration, {3});
  EXPECT_TRUE(config.ConfigItemExists(parameters));
  EXPECT_EQ(config.LoadConfigItem(parameters), (Bytes{2, 2}));
  EXPECT_THROW(config.LoadConfigItem(index_name_ + "x.oei"), std::runtime_error);

  // An index whose name extends this one keeps its items when this index is deleted.
  Keystore& longer = Open(BackingStoreType::CONFIG, hashed_, index_name_ + "2");
  longer.PushConfigItem(index_name_ + "2.ovs", {4});
  config.DeleteIndex();
  EXPECT_FALSE(config.ConfigItemExists(parameters));
  EXPECT_FALSE(config.ConfigItemExists(configuration));
  EXPECT_TRUE(config.ConfigItemExists(index_name_ + "2.ovs"));
}

// A forked child shares the parent's sockets: it must refuse to speak on the parent's connection,
// and dropping its copies of the keystores must leave the parent's sessions alone. A memory store
// is the child's own copy.
TEST_P(KeystoreContractTest, AForkedChildNeverUsesTheParentsConnection) {
  store().PushItem(1, {7});
  const ForkedChild child = RunInForkedChild([this] {
    std::string seen;
    try {
      seen = std::to_string(store().GetItem(1).at(0));
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
    opened_.clear();
    return seen;
  });
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  if (GetParam().server_variable.empty()) {
    EXPECT_EQ(child.output, "7");
  } else {
    EXPECT_EQ(child.output, ombrix_encrypted_index::internal::backing_store::kInheritedConnectionMessage);
  }
  EXPECT_EQ(store().GetItem(1), Bytes{7});
}

INSTANTIATE_TEST_SUITE_P(Backends, KeystoreContractTest, ::testing::ValuesIn(KeystoreBackends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ombrix_test
