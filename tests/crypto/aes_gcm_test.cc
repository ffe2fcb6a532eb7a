/*
 * Tests AES-256-GCM sealing and opening, where a blob is a 12-byte nonce, then the ciphertext,
 * then a 16-byte tag, 28 bytes longer than its plaintext. An independent EVP implementation checks
 * both directions. The fixture supplies a key, a second key one bit away, and a single reused
 * cipher context. Further tests cover tampering, short blobs, the number-and-bytes plaintext form,
 * a random source that always fails, the batch and per-item APIs across thread counts, and
 * OpenedBlobs reusing its buffer. The define must come before the OpenSSL headers so the
 * deprecated RAND_METHOD calls compile without deprecation warnings.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // the test swaps in a failing random source

#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <optional>
#include <random>
#include <set>
#include <stdexcept>

#include "crypto/expect_logged_failure.h"
#include "crypto/random_bytes.h"

namespace ombrix_encrypted_index::internal::cryptography {
namespace {

using Bytes = std::vector<uint8_t>;
using NumberAndBytes = std::pair<uint64_t, Bytes>;
using ombrix::Array2D;
using ombrix_test::ExpectLoggedFailure;
using ombrix_test::RandomBytes;


// An independent AES-256-GCM seal and open, written directly against EVP.
Bytes ReferenceSeal(const Bytes& plaintext, const AESKey& key, const Bytes& nonce) {
  // The nonce fills the first 12 bytes. GCM adds no padding, so the ciphertext takes exactly as
  // many bytes as the plaintext, and the tag takes the last 16.
  Bytes blob(nonce);
  blob.resize(12 + plaintext.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  // The cipher is chosen before the nonce length is set, and the key and nonce are supplied only
  // after that, so the nonce is read at the length just set.
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(context, blob.data() + 12, &length, plaintext.data(), static_cast<int>(plaintext.size()));
  // GCM's final step writes no bytes here; it completes the tag, which is fetched next into the
  // blob's last 16 bytes.
  EVP_EncryptFinal_ex(context, blob.data() + 12 + length, &length);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, blob.data() + 12 + plaintext.size());
  EVP_CIPHER_CTX_free(context);
  return blob;
}

std::optional<Bytes> ReferenceOpen(const Bytes& blob, const AESKey& key) {
  // Anything shorter than nonce plus tag cannot be a blob.
  if (blob.size() < 28) return std::nullopt;
  Bytes plaintext(blob.size() - 28);
  Bytes tag(blob.end() - 16, blob.end());
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  // The nonce is read from the blob's first 12 bytes, at EVP's default GCM nonce length.
  EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), blob.data());
  EVP_DecryptUpdate(context, plaintext.data(), &length, blob.data() + 12, static_cast<int>(plaintext.size()));
  // The expected tag must be set before the final step, which compares it and fails on any
  // mismatch.
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  const bool verified = EVP_DecryptFinal_ex(context, plaintext.data() + length, &length) > 0;
  EVP_CIPHER_CTX_free(context);
  // Plaintext that fails verification is dropped, never returned.
  if (!verified) return std::nullopt;
  return plaintext;
}

Array2D<uint8_t> RandomMatrix(uint64_t rows, uint64_t cols, uint32_t seed) {
  Array2D<uint8_t> matrix(rows, cols);
  // Seeded, so the same seed always gives the same matrix.
  matrix.data = RandomBytes(rows * cols, seed);
  return matrix;
}

Bytes Row(const Array2D<uint8_t>& matrix, uint64_t row) {
  return Bytes(matrix.row(row), matrix.row(row) + matrix.cols);
}

class AESGCMTest : public testing::Test {
 protected:
  void SetUp() override {
    // A seeded key, plus a second key that differs only in the lowest bit of its last byte, so
    // wrong-key tests hinge on a single bit.
    const Bytes bytes = RandomBytes(32, 42);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    other_key = key;
    other_key[31] ^= 1;
  }
  // Each test owns its context and may change the OpenMP thread count, so both are undone here.
  void TearDown() override {
    EVP_CIPHER_CTX_free(context);
    omp_set_num_threads(default_threads);
  }

  Bytes Seal(const Bytes& plaintext) {
    std::string error;
    // Sealing goes through the fixture's one reused context, while opening passes none; errors are
    // discarded in both helpers.
    return Encrypt(plaintext, key, context, error);
  }
  Bytes Open(const Bytes& blob) {
    std::string error;
    return Decrypt<Bytes>(blob, key, error);
  }

  AESKey key{};
  AESKey other_key{};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const int default_threads = omp_get_max_threads();
};

TEST_F(AESGCMTest, BlobsOpenWithAnIndependentImplementationAndBack) {
  // Lengths around the 16-byte AES block, plus empty and a longer length that is not a multiple of
  // 16.
  for (size_t length : {0, 1, 15, 16, 17, 512, 4099}) {
    SCOPED_TRACE(length);
    const Bytes plaintext = RandomBytes(length, static_cast<uint32_t>(length));
    const Bytes blob = Seal(plaintext);
    ASSERT_EQ(blob.size(), length + 28);
    EXPECT_EQ(ReferenceOpen(blob, key), plaintext);
    // The reference seals with a fixed seeded nonce, which Decrypt must read back from the blob
    // itself.
    EXPECT_EQ(Open(ReferenceSeal(plaintext, key, RandomBytes(12, 1))), plaintext);
  }
}

TEST_F(AESGCMTest, NoncesAreFreshAndOneContextServesManyKeys) {
  const Bytes plaintext = RandomBytes(40, 3);
  const Bytes first = Seal(plaintext);
  const Bytes second = Seal(plaintext);
  // Two seals of the same plaintext must draw different nonces.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
  EXPECT_EQ(Open(first), plaintext);
  EXPECT_EQ(Open(second), plaintext);
  std::string error;
  // The same context seals under the other key and then under the first again, so the key in use
  // must follow each call. The error string stays empty throughout.
  const Bytes under_other_key = Encrypt(plaintext, other_key, context, error);
  EXPECT_EQ(ReferenceOpen(under_other_key, other_key), plaintext);
  EXPECT_EQ(ReferenceOpen(Seal(plaintext), key), plaintext);
  EXPECT_EQ(error, "");
}

TEST_F(AESGCMTest, AnyFlippedBitOrWrongKeyFailsVerification) {
  const Bytes blob = Seal(RandomBytes(5, 8));
  // A 5-byte plaintext makes a 33-byte blob, and each of its 264 bits, whether in the nonce,
  // ciphertext or tag, is flipped on its own.
  for (size_t bit = 0; bit < blob.size() * 8; ++bit) {
    Bytes altered = blob;
    altered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    std::string error;
    // What each failure writes to stderr is captured and discarded, keeping 264 failures out of
    // the test output.
    testing::internal::CaptureStderr();
    EXPECT_THROW(Decrypt<Bytes>(altered, key, error), std::runtime_error) << bit;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Decryption final step failed") << bit;
  }
  std::string error;
  const std::string log = ExpectLoggedFailure<std::runtime_error>(
      [&] { Decrypt<Bytes>(blob, other_key, error); }, "Decryption final step failed");
  EXPECT_EQ(error, "Decryption final step failed");
  // Neither key reaches the log.
  EXPECT_EQ(log.find(std::string(key.begin(), key.end())), std::string::npos);
  EXPECT_EQ(log.find(std::string(other_key.begin(), other_key.end())), std::string::npos);
}

TEST_F(AESGCMTest, ShortBlobsFailBeforeTheCipher) {
  // An empty input, and one byte short of nonce plus tag.
  for (size_t length : {0, 27}) {
    // A failure overwrites whatever the error string held before.
    std::string error = "previous";
    ExpectLoggedFailure<std::runtime_error>(
        [&] { Decrypt<Bytes>(Bytes(length, 0), key, error); }, "Failed to decrypt");
    EXPECT_EQ(error, "Failed to decrypt");
    ExpectLoggedFailure<std::runtime_error>(
        [&] { Decrypt<NumberAndBytes>(Bytes(length, 0), key, error); }, "Failed to decrypt");
  }
  std::string untouched = "kept";
  // An empty plaintext seals to a 28-byte blob that opens to empty bytes, and success leaves the
  // error string as it was.
  EXPECT_EQ(Decrypt<Bytes>(Seal({}), key, untouched), Bytes{});
  EXPECT_EQ(untouched, "kept");
}

TEST_F(AESGCMTest, NumberAndBytesForm) {
  const Bytes plaintext = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 'i', 'd'};
  std::string error;
  // The first 8 bytes form the number, least significant byte first, so 01 through 07 then 88
  // gives 0x8807060504030201. The remaining bytes, "id", come back as the bytes part.
  EXPECT_EQ(Decrypt<NumberAndBytes>(Seal(plaintext), key, error),
            NumberAndBytes(0x8807060504030201ULL, Bytes({'i', 'd'})));
  // Exactly 8 bytes: a number of all ones and nothing after it.
  EXPECT_EQ(Decrypt<NumberAndBytes>(Seal(Bytes(8, 0xff)), key, error),
            NumberAndBytes(~0ULL, Bytes{}));
  // Plaintexts of 0 and 7 bytes decrypt fine but are too short to hold the number.
  for (size_t length : {0, 7}) {
    ExpectLoggedFailure<std::runtime_error>(
        [&] { Decrypt<NumberAndBytes>(Seal(Bytes(length, 1)), key, error); },
        "Decrypted plaintext shorter than 8 bytes");
    EXPECT_EQ(error, "Decrypted plaintext shorter than 8 bytes");
  }
}

// A random source whose every draw fails, installed for the lifetime of the object.
class FailingRandomSource {
 public:
  // Saves the current method and installs the failing one; the destructor restores the saved
  // method, so failures are confined to the object's scope.
  FailingRandomSource() : previous_(RAND_get_rand_method()) { RAND_set_rand_method(&method_); }
  ~FailingRandomSource() { RAND_set_rand_method(previous_); }

 private:
  static int Fail(unsigned char*, int) { return 0; }
  static int Status() { return 0; }
  const RAND_METHOD* previous_;
  // The RAND_METHOD fields are, in order, seed, bytes, cleanup, add, pseudorand and status. Both
  // byte draws fail, and status reports that the source is not ready.
  RAND_METHOD method_{nullptr, Fail, nullptr, nullptr, Fail, Status};
};

TEST_F(AESGCMTest, FailedNonceDrawNeverSeals) {
  std::string error;
  {
    FailingRandomSource failing;
    // Without a nonce Encrypt seals nothing and reports an initialisation failure. The batch form
    // reports how many of its rows failed.
    ExpectLoggedFailure<std::runtime_error>([&] { Encrypt({1, 2, 3}, key, context, error); },
                                            "Encryption initialization failed");
    ExpectLoggedFailure<std::runtime_error>([&] { EncryptBatch(RandomMatrix(3, 4, 1), key); },
                                            "Failed to encrypt 3 plaintexts");
  }
  EXPECT_EQ(error, "Encryption initialization failed");
  // A null context fails with the same message, even after the random source is restored.
  ExpectLoggedFailure<std::runtime_error>([&] { Encrypt({1}, key, nullptr, error); },
                                          "Encryption initialization failed");
  // Once the failing source is gone, sealing and opening work again.
  EXPECT_EQ(Open(Seal({4, 5})), Bytes({4, 5}));
}

TEST_F(AESGCMTest, SealingEachOfManyPlaintextsMakesOrdinaryBlobsWithFreshNonces) {
  // Lengths 0 to 299 over 200 plaintexts: several chunks per thread, so several nonce draws.
  std::vector<Bytes> plaintexts;
  // Plaintext lengths are i*3 mod 300, each filled from a seed equal to its index.
  for (uint64_t i = 0; i < 200; ++i) plaintexts.push_back(RandomBytes(i * 3 % 300, static_cast<uint32_t>(i)));
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    std::vector<const char*> failures;
    const std::vector<Bytes> blobs = SealEach(plaintexts, key, failures);
    ASSERT_EQ(blobs.size(), plaintexts.size());
    // A null entry marks a plaintext that was sealed without failure.
    ASSERT_EQ(failures, std::vector<const char*>(plaintexts.size(), nullptr));
    std::set<Bytes> nonces;
    for (uint64_t i = 0; i < blobs.size(); ++i) {
      EXPECT_EQ(ReferenceOpen(blobs[i], key), plaintexts[i]) << i;
      nonces.insert(Bytes(blobs[i].begin(), blobs[i].begin() + 12));
    }
    // All 200 nonces are distinct, including across threads.
    EXPECT_EQ(nonces.size(), blobs.size());
  }
  std::vector<const char*> failures{"stale"};
  // An empty input returns no blobs and clears the stale failure entry.
  EXPECT_TRUE(SealEach({}, key, failures).empty());
  EXPECT_TRUE(failures.empty());
  {
    FailingRandomSource failing;
    // Every draw fails: each blob comes back empty, and each failure carries the Encrypt message.
    const std::vector<Bytes> blobs = SealEach(plaintexts, key, failures);
    ASSERT_EQ(failures.size(), plaintexts.size());
    for (uint64_t i = 0; i < blobs.size(); ++i) {
      EXPECT_TRUE(blobs[i].empty()) << i;
      EXPECT_STREQ(failures[i], "Encryption initialization failed") << i;
    }
  }
}

TEST_F(AESGCMTest, BatchShapes) {
  // With no rows, the width is still 10 + 28 = 38.
  const Array2D<uint8_t> none = EncryptBatch(Array2D<uint8_t>(0, 10), key);
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 38u);
  // Empty rows seal to 28-byte blobs and open back to rows of zero bytes.
  const Array2D<uint8_t> empties = EncryptBatch(Array2D<uint8_t>(3, 0), key);
  ASSERT_EQ(empties.rows, 3u);
  ASSERT_EQ(empties.cols, 28u);
  const Array2D<uint8_t> opened = DecryptBatch(empties, key);
  EXPECT_EQ(opened.rows, 3u);
  EXPECT_EQ(opened.cols, 0u);
  // With no rows, a width under 28 is not refused.
  EXPECT_EQ(DecryptBatch(Array2D<uint8_t>(0, 5), key).rows, 0u);
  // Two rows of 27 bytes, one byte short of a blob, so the whole batch is refused with a
  // length_error.
  ExpectLoggedFailure<std::length_error>(
      [&] { DecryptBatch(Array2D<uint8_t>(2, 27), key); },
      "Ciphertext rows are narrower than nonce and tag",
      "Ciphertext rows of 27 bytes are narrower than the 28 bytes of nonce and tag");
}

TEST_F(AESGCMTest, BatchRowsAreOrdinaryBlobs) {
  // 300 rows per thread: nonces come from more than one random draw.
  const Array2D<uint8_t> plaintexts = RandomMatrix(600, 33, 5);
  omp_set_num_threads(2);
  const Array2D<uint8_t> blobs = EncryptBatch(plaintexts, key);
  // 33 + 28 = 61 bytes per row.
  ASSERT_EQ(blobs.cols, 61u);
  std::set<Bytes> nonces;
  for (uint64_t row = 0; row < blobs.rows; ++row) {
    EXPECT_EQ(ReferenceOpen(Row(blobs, row), key), Row(plaintexts, row)) << row;
    EXPECT_EQ(Open(Row(blobs, row)), Row(plaintexts, row)) << row;
    nonces.insert(Bytes(blobs.row(row), blobs.row(row) + 12));
  }
  EXPECT_EQ(nonces.size(), blobs.rows);

  Array2D<uint8_t> sealed_one_by_one(plaintexts.rows, plaintexts.cols + 28);
  for (uint64_t row = 0; row < plaintexts.rows; ++row) {
    // Odd rows are sealed by the reference with a nonce seeded by the row number, even rows by
    // Encrypt. DecryptBatch must open both kinds alike.
    const Bytes blob = row % 2 ? ReferenceSeal(Row(plaintexts, row), key, RandomBytes(12, row))
                               : Seal(Row(plaintexts, row));
    std::copy(blob.begin(), blob.end(), sealed_one_by_one.row(row));
  }
  EXPECT_EQ(DecryptBatch(sealed_one_by_one, key).data, plaintexts.data);
}

TEST_F(AESGCMTest, BatchResultsDoNotDependOnThreadCount) {
  const Array2D<uint8_t> plaintexts = RandomMatrix(37, 64, 6);
  Array2D<uint8_t> altered = EncryptBatch(plaintexts, key);
  // Byte 20 lies in the ciphertext, past the 12-byte nonce, of rows 0, 5 and 36.
  for (uint64_t row : {0, 5, 36}) altered.row(row)[20] ^= 0x40;

  std::optional<Array2D<uint8_t>> first_blobs;
  // With 64 threads there are more threads than the 37 rows, so some threads get no rows.
  for (int threads : {1, 4, 64}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    const Array2D<uint8_t> blobs = EncryptBatch(plaintexts, key);
    // The blobs made on one thread must still open under every later thread count.
    if (!first_blobs) first_blobs = blobs;
    EXPECT_EQ(DecryptBatch(blobs, key).data, plaintexts.data);
    EXPECT_EQ(DecryptBatch(*first_blobs, key).data, plaintexts.data);
    ExpectLoggedFailure<std::runtime_error>([&] { DecryptBatch(altered, key); },
                                            "Failed to decrypt 3 ciphertexts");
    // Under the other key, every one of the 37 rows fails.
    ExpectLoggedFailure<std::runtime_error>([&] { DecryptBatch(blobs, other_key); },
                                            "Failed to decrypt 37 ciphertexts");
  }
}

TEST_F(AESGCMTest, OneAlteredRowOfTwoIsCountedOnce) {
  // One thread, so a single context handles both rows in order.
  omp_set_num_threads(1);
  Array2D<uint8_t> blobs = EncryptBatch(RandomMatrix(2, 9, 7), key);
  blobs.row(0)[0] ^= 1;  // the first row fails, the context must still open the second
  ExpectLoggedFailure<std::runtime_error>([&] { DecryptBatch(blobs, key); },
                                          "Failed to decrypt 1 ciphertexts");
}

TEST_F(AESGCMTest, OpeningManyBlobsMatchesDecryptBlobByBlob) {
  // Blobs of many lengths; empty, short, altered and foreign ones among them.
  std::vector<Bytes> blobs;
  // 43 blobs, with plaintext lengths 0, 7, 14 and so on up to 294.
  for (uint64_t length = 0; length < 300; length += 7) blobs.push_back(Seal(RandomBytes(length, length)));
  // Blob 3 is emptied, blob 5 is cut to 20 bytes, blob 8 is altered in its ciphertext, and blob 13
  // is sealed under the other key.
  blobs[3].clear();
  blobs[5].resize(20);
  blobs[8][30] ^= 0x10;
  blobs[13] = ReferenceSeal(RandomBytes(40, 1), other_key, RandomBytes(12, 2));
  const std::vector<std::span<const uint8_t>> views(blobs.begin(), blobs.end());
  OpenedBlobs opened;
  // A second round reuses the buffer of the first; the shorter batch then fits in it.
  for (const auto& [threads, count] : {std::pair{1, blobs.size()}, std::pair{4, blobs.size()}, std::pair{4, size_t{20}}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " blobs");
    omp_set_num_threads(threads);
    std::vector<const char*> failures;
    // Only the first count views are opened, and failures receives one entry per opened blob.
    opened.Open({views.begin(), views.begin() + count}, key, failures);
    ASSERT_EQ(opened.size(), count);
    ASSERT_EQ(failures.size(), count);
    for (uint64_t i = 0; i < count; ++i) {
      std::string error;
      Bytes expected;
      // An empty blob is not handed to Decrypt. Its expectation is then no error and no plaintext,
      // which OpenedBlobs must match.
      if (!blobs[i].empty()) {
        try {
          expected = Decrypt<Bytes>(blobs[i], key, error);
        } catch (const std::runtime_error&) {
        }
      }
      // A null failure must pair with an empty error; otherwise the two messages must be equal.
      EXPECT_EQ(failures[i] == nullptr ? std::string() : std::string(failures[i]), error) << i;
      const Bytes plaintext(opened[i].begin(), opened[i].end());
      if (error.empty()) {
        EXPECT_EQ(plaintext, expected) << i;
      } else {
        // A failed blob's slot holds only zeros.
        EXPECT_EQ(plaintext, Bytes(plaintext.size(), 0)) << i;  // nothing unverified is left
      }
    }
    // Blob 5 fails before the cipher, while 8 and 13 fail the tag check. All three lie within the
    // first 20 blobs, so these expectations hold in every round.
    EXPECT_STREQ(failures[5], "Failed to decrypt");
    EXPECT_STREQ(failures[8], "Decryption final step failed");
    EXPECT_STREQ(failures[13], "Decryption final step failed");
  }
  // Wipe leaves no opened blobs behind.
  opened.Wipe();
  EXPECT_EQ(opened.size(), 0u);
}

}  // namespace
}  // namespace ombrix_encrypted_index::internal::cryptography
