/*
 * Tests batch AES-GCM encryption of items: EncryptItems seals each item into its own blob and
 * DecryptItems opens a batch, under several OpenMP thread counts. Each blob must also open with
 * the single-blob cryptography::Decrypt, and empty blobs open to empty items. One bad blob makes
 * DecryptItems log an error naming its index and then throw. The conversions from metadata strings
 * and payload matrices to byte vectors are covered too.
 */
#include "crypto/item_encryption.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <stdexcept>
#include <string>

#include "crypto/aes_gcm.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

using Bytes = std::vector<uint8_t>;
using ByteVectors = std::vector<Bytes>;

// A 32-byte key with every byte equal to value, so distinct values give distinct keys.
std::array<uint8_t, 32> Key(uint8_t value) {
  std::array<uint8_t, 32> key;
  key.fill(value);
  return key;
}

// Item i has i % 7 bytes, each equal to i, so items 0, 7, 14 and so on are empty.
ByteVectors Items(size_t count) {
  ByteVectors items;
  for (size_t i = 0; i < count; ++i) items.emplace_back(i % 7, static_cast<uint8_t>(i));
  return items;
}

TEST(ItemEncryptionTest, BlobsOpenToTheirOwnItemsForAnyThreadCount) {
  const ByteVectors items = Items(50);  // includes empty items
  // The OpenMP thread count is process-wide, so it is restored after the loop for later tests.
  const int saved = omp_get_max_threads();
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    const ByteVectors blobs = EncryptItems(items, Key(1));
    ASSERT_EQ(blobs.size(), items.size());
    // Each blob is its item plus 28 bytes, whatever the thread count.
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(blobs[i].size(), items[i].size() + 28);
    EXPECT_EQ(DecryptItems(blobs, Key(1)), items);
    // Each blob is an ordinary single blob.
    std::string error;
    EXPECT_EQ(cryptography::Decrypt<Bytes>(blobs[9], Key(1), error), items[9]);
  }
  omp_set_num_threads(saved);
  EXPECT_TRUE(EncryptItems({}, Key(1)).empty());
  EXPECT_TRUE(DecryptItems({}, Key(1)).empty());
}

TEST(ItemEncryptionTest, EmptyBlobOpensToAnEmptyItem) {
  // A zero-length blob is taken as an empty item, not as a failure.
  EXPECT_EQ(DecryptItems({{}, EncryptItems({{}}, Key(2))[0]}, Key(2)), (ByteVectors{{}, {}}));
}

TEST(ItemEncryptionTest, OneBadBlobFailsTheCallAfterReportingItsIndex) {
  ByteVectors blobs = EncryptItems(Items(5), Key(3));
  // Blob 1 keeps its length with one bit flipped and blob 3 is cut to 20 bytes; each fails with
  // its own message.
  blobs[1][14] ^= 0x01;
  blobs[3].resize(20);
  testing::internal::CaptureStderr();
  std::string what;
  try {
    DecryptItems(blobs, Key(3));
  } catch (const std::runtime_error& failure) {
    what = failure.what();
  }
  const std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_EQ(what, "Encryption failed for one or more items");
  EXPECT_NE(captured.find("[ERROR] Error for item 1: Decryption final step failed\n"), std::string::npos);
  EXPECT_EQ(captured.find("\nError for item 1"), std::string::npos) << "logged once, through the logger only";
  EXPECT_NE(captured.find("[ERROR] Error for item 3: Failed to decrypt\n"), std::string::npos);
  // Intact blobs 0 and 2 log no error.
  EXPECT_EQ(captured.find("Error for item 0"), std::string::npos);
  EXPECT_EQ(captured.find("Error for item 2"), std::string::npos);
  EXPECT_NE(captured.find("[ERROR] Encryption failed for one or more items\n"), std::string::npos);

  // A wrong key fails every item.
  testing::internal::CaptureStderr();
  // With the wrong key even the last item fails, so its line is logged.
  EXPECT_THROW(DecryptItems(EncryptItems(Items(2), Key(3)), Key(4)), std::runtime_error);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error for item 1:"), std::string::npos);
}

TEST(ItemEncryptionTest, Conversions) {
  EXPECT_EQ(ConvertMetadataToByteVectors({"{}", "", "ab"}), (ByteVectors{{'{', '}'}, {}, {'a', 'b'}}));
  // Zero columns give one empty vector per row; zero rows give none.
  EXPECT_EQ(ConvertArray2DToVectorOfVectors(ombrix::Array2D<uint8_t>(3, 0)), ByteVectors(3));
  EXPECT_TRUE(ConvertArray2DToVectorOfVectors(ombrix::Array2D<uint8_t>(0, 4)).empty());
  ombrix::Array2D<uint8_t> matrix(2, 2);
  matrix.data = {1, 2, 3, 4};
  EXPECT_EQ(ConvertArray2DToVectorOfVectors(matrix), (ByteVectors{{1, 2}, {3, 4}}));
}

}  // namespace
}  // namespace ombrix_encrypted_index::internal::encrypted_index
