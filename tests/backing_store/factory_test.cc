// CreateKeystore's choice of backend and its reports of locations it cannot open.
#include "backing_store/factory.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "backing_store/memory_keystore.h"
#include "backing_store/redis_test_support.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::internal::backing_store::CreateKeystore;
using ombrix_encrypted_index::internal::backing_store::MemoryKeystore;

// A memory location must yield a MemoryKeystore; the dynamic_cast gives null for any other
// keystore type, which fails the check.
TEST(KeystoreFactoryTest, MemoryLocationGivesMemoryKeystore) {
  ombrix::DBConfig location(ombrix::Location::MEMORY);
  auto store = CreateKeystore(location, "docs", 5, BackingStoreType::DATA);
  EXPECT_NE(dynamic_cast<MemoryKeystore*>(store.get()), nullptr);
}

TEST(KeystoreFactoryTest, UnusableLocationsAreReported) {
  {
    // Each case captures the storage log in its own scope, so the second case's log check cannot
    // be met by an entry the first case wrote.
    CapturedStorageLog log;
    ombrix::DBConfig none(ombrix::Location::NONE);
    try {
      CreateKeystore(none, "docs", 5, BackingStoreType::INDEX);
      FAIL() << "location None accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid location for backing store");
    }
    EXPECT_TRUE(
        log.Has("CRITICAL", "Failed to create backing store: Invalid location for backing store"));
  }
  CapturedStorageLog log;
  // Location 3 must be refused with std::invalid_argument, while NONE is refused with
  // std::runtime_error; both carry the same message.
  ombrix::DBConfig unknown(static_cast<ombrix::Location>(3));
  try {
    CreateKeystore(unknown, "docs", 5, BackingStoreType::INDEX);
    FAIL() << "location 3 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid location for backing store");
  }
  // Only the bare message is required at CRITICAL level here, not the "Failed to create backing
  // store:" prefix that NONE's entry must carry.
  EXPECT_TRUE(log.Has("CRITICAL", "Invalid location for backing store"));
}

}  // namespace
}  // namespace ombrix_test
