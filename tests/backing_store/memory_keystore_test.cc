// What only the memory keystore does: its log lines for missing stores and keys, the failure on
// stored values of the wrong width, its refusal of configuration items, and the memory it keeps
// after values are rewritten shorter.
#include "backing_store/memory_keystore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "backing_store/redis_test_support.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::internal::backing_store::Bytes;
using ombrix_encrypted_index::internal::backing_store::MemoryKeystore;
using ::testing::UnorderedElementsAre;

class MemoryKeystoreTest : public ::testing::Test {
 protected:
  ombrix::DBConfig location_{ombrix::Location::MEMORY};
  MemoryKeystore store_{location_, "docs", 7, BackingStoreType::INDEX};
  CapturedStorageLog log_;
};

TEST_F(MemoryKeystoreTest, EmptiedStoreDisappearsOnlyThroughBatchDelete) {
  store_.PushItem(1, {1});
  store_.DeleteItem(1);
  EXPECT_TRUE(store_.GetItem(1).empty());
  EXPECT_TRUE(log_.Has("WARNING", "Key not found in MemoryKeystore for index"));

  store_.PushItem(1, {1});
  store_.BatchDeleteItems({1});
  EXPECT_TRUE(store_.GetItem(1).empty());
  EXPECT_TRUE(log_.Has("WARNING", "Index name not found in MemoryKeystore"));
  EXPECT_EQ(store_.GetTotalSize(), 0u);
  store_.DeleteIndex();  // GetTotalSize made an empty store, which is deleted without a warning
  EXPECT_TRUE(log_.Has("INFO", "Index successfully deleted from Memory"));
  EXPECT_FALSE(log_.Has("WARNING", "Cannot delete index. Index does not exist."));
}

TEST_F(MemoryKeystoreTest, VersionOfAnotherWidthReadsAsZero) {
  store_.PushItem(42, {1, 2, 3});
  EXPECT_EQ(store_.GetMap(99, 42), std::make_pair(Bytes{}, uint64_t{0}));
  EXPECT_TRUE(log_.Has("WARNING", "Version data has incorrect size"));
  ASSERT_TRUE(store_.PushMap(99, {5}, 42, 0));
  EXPECT_EQ(store_.GetItem(42), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_THAT(store_.GetAllKeys(), UnorderedElementsAre(42u, 99u));
}

TEST_F(MemoryKeystoreTest, FixedWidthReadFailsOnStoredValueOfAnotherWidth) {
  store_.PushItem(3, {1, 2, 3, 4, 5});
  try {
    store_.BatchGetItems({3});
    FAIL() << "5-byte value read as an 8-byte row";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Exception in BatchGetItems: Key 3 has unexpected value size: 5 (expected 8)");
  }
  store_.BatchPushItems({1, 2}, ombrix::Array2D<uint8_t>(2, 8));
  EXPECT_THROW(store_.BatchPushItems({1, 2}, ombrix::Array2D<uint8_t>(2, 16)),
               std::invalid_argument);
  EXPECT_TRUE(
      log_.Has("ERROR", "Amount of data (32) must be divisible by the size of each value (16)"));
}

// Bytes the C heap has handed out and not taken back.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A training rewrites every record of a vector (kilobytes) as one of PQ codes (tens of bytes):
// whichever way the values are rewritten, the store then holds about the short values, not the
// buffers of the long ones.
TEST_F(MemoryKeystoreTest, ValuesRewrittenShorterKeepNoLongerBuffers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps heap figures of its own";
#endif
  constexpr uint64_t kKeys = 2000, kLong = 4096, kShort = 32;
  std::vector<uint64_t> keys(kKeys);
  for (uint64_t i = 0; i < kKeys; ++i) keys[i] = i + 1;
  const std::vector<std::pair<const char*, std::function<void(MemoryKeystore&, uint64_t)>>> writes = {
      {"BatchPushItems",
       [&](MemoryKeystore& store, uint64_t width) {
         store.SetValueSize(width);
         store.BatchPushItems(keys, ombrix::Array2D<uint8_t>(kKeys, width));
       }},
      {"BatchPushVariable",
       [&](MemoryKeystore& store, uint64_t width) {
         store.BatchPushVariable(keys, std::vector<Bytes>(kKeys, Bytes(width, 1)));
       }},
      {"PushItem",
       [&](MemoryKeystore& store, uint64_t width) {
         for (uint64_t key : keys) store.PushItem(key, Bytes(width, 1));
       }},
      {"BatchSwapVariable",
       [&](MemoryKeystore& store, uint64_t width) {
         // Absent at the first write; the second compares the first value's leading 8 bytes.
         const Bytes expected = width == kLong ? Bytes() : Bytes(8, 1);
         store.BatchSwapVariable(keys, std::vector<Bytes>(kKeys, expected), std::vector<Bytes>(kKeys, Bytes(width, 1)));
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    MemoryKeystore store{location_, "docs", 8, BackingStoreType::INDEX};
    const size_t before = HeapInUse();
    write(store, kLong);
    ASSERT_GT(HeapInUse(), before + kKeys * kLong);
    write(store, kShort);
    EXPECT_LT(HeapInUse(), before + kKeys * kLong / 8);
    EXPECT_EQ(store.GetItem(keys.back()).size(), kShort);
  }
}

TEST_F(MemoryKeystoreTest, ConfigItemsAreNotSupported) {
  store_.PushConfigItem("docs.oei", {1});
  EXPECT_FALSE(store_.ConfigItemExists("docs.oei"));
  try {
    store_.LoadConfigItem("docs.oei");
    FAIL() << "loaded a config item";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
  }
}

}  // namespace
}  // namespace ombrix_test
