// AES-256-GCM blobs through OpenSSL's EVP cipher interface.
#include "crypto/aes_gcm.h"

#include <omp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/fork_handlers.h"
#include "crypto/log_and_throw.h"

namespace ombrix_encrypted_index::internal::cryptography {
namespace {

using encrypted_index::LogAndThrow;
using ombrix::internal::ForkExcludedSection;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Rows a thread of the batch operations takes at a time; EncryptBatch and SealEach draw their nonces
// at once.
constexpr uint64_t kRowsPerChunk = 64;
// Fewest blobs OpenedBlobs::Open gives each thread of its team: waking a thread costs more than
// opening a few.
constexpr int64_t kBlobsPerThread = 64;
// Blobs a thread of OpenedBlobs::Open takes at a time.
constexpr int64_t kBlobsPerGroup = 16;

CipherContext NewCipherContext() { return CipherContext(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

// AES-256-GCM, fetched from the default provider once for the whole process. Initialising a
// context with the fetched cipher skips the implicit fetch that EVP_aes_256_gcm() costs on every
// initialisation, whose provider-store lock all threads of a batch would otherwise contend for.
const EVP_CIPHER* Aes256Gcm() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
  }();
  return cipher;
}

// The cipher takes lengths as int.
bool FitsCipherLength(size_t length) { return length <= static_cast<size_t>(INT_MAX); }

// Reports a single-blob failure: into `error`, to the log, and as the thrown text.
[[noreturn]] void Fail(const char* text, std::string& error) {
  error = text;
  LogAndThrow<std::runtime_error>(text, text);
}

// Seals `length` bytes into blob = nonce | ciphertext | tag, on a context that already holds the
// AES-256-GCM key. Returns false when any step fails.
bool SealWithKeyedContext(EVP_CIPHER_CTX* context, const uint8_t* nonce, const uint8_t* plaintext,
                          size_t length, uint8_t* blob) {
  std::memcpy(blob, nonce, kNonceSize);
  int written = 0;
  int final_written = 0;
  return FitsCipherLength(length) && EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, blob) == 1 &&
         EVP_EncryptUpdate(context, blob + kNonceSize, &written, plaintext, static_cast<int>(length)) == 1 &&
         EVP_EncryptFinal_ex(context, blob + kNonceSize + written, &final_written) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagSize,
                             blob + kNonceSize + written + final_written) == 1;
}

// Opens one blob of `blob_length` bytes into `plaintext` (blob_length - 28 bytes) on a context
// that already holds the key. Returns nullptr, or the text of the step that failed (the texts of
// the single-blob Decrypt; a tag that does not verify fails the final step).
const char* OpenWithKeyedContext(EVP_CIPHER_CTX* context, const uint8_t* blob, size_t blob_length,
                                 uint8_t* plaintext) {
  const size_t length = blob_length - kSealOverhead;
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, blob) != 1) return "Key/IV initialization failed";
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<uint8_t*>(blob + blob_length - kTagSize)) != 1) {
    return "Setting GCM tag failed";
  }
  if (!FitsCipherLength(length) ||
      EVP_DecryptUpdate(context, plaintext, &written, blob + kNonceSize, static_cast<int>(length)) != 1) {
    return "Decryption update failed";
  }
  if (EVP_DecryptFinal_ex(context, plaintext + written, &final_written) <= 0) return "Decryption final step failed";
  return nullptr;
}

// Plaintext of a blob; throws (and fills `error`) on any failure. Unverified bytes are wiped.
std::vector<uint8_t> OpenBlob(const std::vector<uint8_t>& blob, const AESKey& key, std::string& error) {
  if (blob.size() < kSealOverhead) Fail("Failed to decrypt", error);
  const ForkExcludedSection no_fork;
  CipherContext context = NewCipherContext();
  if (!context) Fail("Failed to create EVP_CIPHER_CTX", error);
  const size_t length = blob.size() - kSealOverhead;
  std::vector<uint8_t> plaintext(length);
  if (EVP_DecryptInit_ex(context.get(), Aes256Gcm(), nullptr, nullptr, nullptr) != 1) {
    Fail("Decryption initialization failed", error);
  }
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<uint8_t*>(blob.data() + blob.size() - kTagSize)) != 1) {
    Fail("Setting GCM tag failed", error);
  }
  if (EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), blob.data()) != 1) {
    Fail("Key/IV initialization failed", error);
  }
  int written = 0;
  if (!FitsCipherLength(length) ||
      EVP_DecryptUpdate(context.get(), plaintext.data(), &written, blob.data() + kNonceSize,
                        static_cast<int>(length)) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    Fail("Decryption update failed", error);
  }
  int final_written = 0;
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &final_written) <= 0) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    Fail("Decryption final step failed", error);
  }
  return plaintext;
}

// Hands out `rows` in chunks of consecutive rows to the threads of one OpenMP team as they come
// free, so that a thread held up on a busy machine does not hold up the whole batch; the team runs
// inside one section that a fork waits for. Each thread creates one cipher context, keys it with
// `init_key` and hands it with each chunk [begin, end) it takes to `process_range`, which returns
// the number of failed rows. Returns the total failures: rows, and one per thread that could not
// create its context (it takes no rows then).
template <typename InitKey, typename ProcessRange>
uint64_t ForEachChunkInTeam(uint64_t rows, InitKey init_key, ProcessRange process_range) {
  const int64_t chunks = static_cast<int64_t>((rows + kRowsPerChunk - 1) / kRowsPerChunk);
  uint64_t failures = 0;
  const int team = static_cast<int>(std::clamp<int64_t>(chunks, 1, omp_get_max_threads()));
  const ForkExcludedSection no_fork;
#pragma omp parallel num_threads(team) reduction(+ : failures)
  {
    CipherContext context = NewCipherContext();
    const bool keyed = context && init_key(context.get()) == 1;
    if (!context) ++failures;
#pragma omp for schedule(dynamic, 1)
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
      const uint64_t begin = static_cast<uint64_t>(chunk) * kRowsPerChunk;
      const uint64_t end = std::min<uint64_t>(rows, begin + kRowsPerChunk);
      if (keyed) {
        failures += process_range(context.get(), begin, end);
      } else if (context) {
        failures += end - begin;
      }
    }
  }
  return failures;
}

// Seals rows 0..rows-1 as ForEachChunkInTeam runs them, each thread's context keyed for sealing
// under `key` and each chunk's nonces taken from one draw (one draw costs more than sealing a row;
// the nonces must be fresh, so a failed draw seals none of the chunk's rows):
// seal_row(context, nonce, row) seals one row and says whether it could. Returns the failures as
// ForEachChunkInTeam counts them.
template <typename SealRow>
uint64_t SealRowsInTeam(uint64_t rows, const AESKey& key, SealRow seal_row) {
  return ForEachChunkInTeam(
      rows,
      [&](EVP_CIPHER_CTX* context) {
        return EVP_EncryptInit_ex(context, Aes256Gcm(), nullptr, key.data(), nullptr);
      },
      [&](EVP_CIPHER_CTX* context, uint64_t begin, uint64_t end) {
        std::array<uint8_t, kNonceSize * kRowsPerChunk> nonces;
        const uint64_t count = end - begin;
        if (RAND_bytes(nonces.data(), static_cast<int>(count * kNonceSize)) != 1) return count;
        uint64_t failed = 0;
        for (uint64_t i = 0; i < count; ++i) {
          if (!seal_row(context, nonces.data() + i * kNonceSize, begin + i)) ++failed;
        }
        return failed;
      });
}

}  // namespace

std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plaintext, const AESKey& key,
                             EVP_CIPHER_CTX* context, std::string& error) {
  std::vector<uint8_t> blob(plaintext.size() + kSealOverhead);
  const ForkExcludedSection no_fork;
  // The nonce must be fresh: a failed draw never reaches the cipher.
  if (context == nullptr || RAND_bytes(blob.data(), kNonceSize) != 1 ||
      EVP_EncryptInit_ex(context, Aes256Gcm(), nullptr, key.data(), blob.data()) != 1) {
    Fail("Encryption initialization failed", error);
  }
  int written = 0;
  if (!FitsCipherLength(plaintext.size()) ||
      EVP_EncryptUpdate(context, blob.data() + kNonceSize, &written, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1) {
    Fail("Encryption failed", error);
  }
  int final_written = 0;
  if (EVP_EncryptFinal_ex(context, blob.data() + kNonceSize + written, &final_written) != 1) {
    Fail("Final encryption step failed", error);
  }
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          blob.data() + kNonceSize + written + final_written) != 1) {
    Fail("Failed to retrieve encryption tag", error);
  }
  return blob;
}

template <>
std::vector<uint8_t> Decrypt<std::vector<uint8_t>>(const std::vector<uint8_t>& blob,
                                                   const AESKey& key, std::string& error) {
  return OpenBlob(blob, key, error);
}

template <>
std::pair<uint64_t, std::vector<uint8_t>> Decrypt<std::pair<uint64_t, std::vector<uint8_t>>>(
    const std::vector<uint8_t>& blob, const AESKey& key, std::string& error) {
  std::vector<uint8_t> plaintext = OpenBlob(blob, key, error);
  if (plaintext.size() < 8) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    Fail("Decrypted plaintext shorter than 8 bytes", error);
  }
  uint64_t number = 0;
  for (int i = 7; i >= 0; --i) number = (number << 8) | plaintext[i];
  std::pair<uint64_t, std::vector<uint8_t>> opened{number, {plaintext.begin() + 8, plaintext.end()}};
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  return opened;
}

ombrix::Array2D<uint8_t> EncryptBatch(const ombrix::Array2D<uint8_t>& plaintexts, const AESKey& key) {
  ombrix::Array2D<uint8_t> blobs(plaintexts.rows, plaintexts.cols + kSealOverhead);
  const uint64_t failures =
      SealRowsInTeam(plaintexts.rows, key, [&](EVP_CIPHER_CTX* context, const uint8_t* nonce, uint64_t row) {
        return SealWithKeyedContext(context, nonce, plaintexts.row(row), plaintexts.cols, blobs.row(row));
      });
  if (failures != 0) {
    const std::string text = "Failed to encrypt " + std::to_string(failures) + " plaintexts";
    LogAndThrow<std::runtime_error>(text, text);
  }
  return blobs;
}

std::vector<std::vector<uint8_t>> SealEach(const std::vector<std::vector<uint8_t>>& plaintexts, const AESKey& key,
                                           std::vector<const char*>& failures) {
  std::vector<std::vector<uint8_t>> blobs(plaintexts.size());
  // Rows of a thread that could not key its context, or of a failed nonce draw, keep this text.
  failures.assign(plaintexts.size(), "Encryption initialization failed");
  SealRowsInTeam(plaintexts.size(), key, [&](EVP_CIPHER_CTX* context, const uint8_t* nonce, uint64_t row) {
    const std::vector<uint8_t>& plaintext = plaintexts[row];
    std::vector<uint8_t>& blob = blobs[row];
    blob.resize(plaintext.size() + kSealOverhead);
    if (SealWithKeyedContext(context, nonce, plaintext.data(), plaintext.size(), blob.data())) {
      failures[row] = nullptr;
      return true;
    }
    failures[row] = "Encryption failed";
    blob.clear();
    return false;
  });
  return blobs;
}

ombrix::Array2D<uint8_t> DecryptBatch(const ombrix::Array2D<uint8_t>& blobs, const AESKey& key) {
  if (blobs.cols < kSealOverhead) {
    if (blobs.rows == 0) return ombrix::Array2D<uint8_t>(0, 0);
    LogAndThrow<std::length_error>(
        "Ciphertext rows of " + std::to_string(blobs.cols) + " bytes are narrower than the " +
            std::to_string(kSealOverhead) + " bytes of nonce and tag",
        "Ciphertext rows are narrower than nonce and tag");
  }
  ombrix::Array2D<uint8_t> plaintexts(blobs.rows, blobs.cols - kSealOverhead);
  const uint64_t failures = ForEachChunkInTeam(
      blobs.rows,
      [&](EVP_CIPHER_CTX* context) {
        return EVP_DecryptInit_ex(context, Aes256Gcm(), nullptr, key.data(), nullptr);
      },
      [&](EVP_CIPHER_CTX* context, uint64_t begin, uint64_t end) {
        uint64_t failed = 0;
        for (uint64_t row = begin; row < end; ++row) {
          if (OpenWithKeyedContext(context, blobs.row(row), blobs.cols, plaintexts.row(row)) != nullptr) ++failed;
        }
        return failed;
      });
  if (failures != 0) {
    OPENSSL_cleanse(plaintexts.data.data(), plaintexts.data.size());
    const std::string text = "Failed to decrypt " + std::to_string(failures) + " ciphertexts";
    LogAndThrow<std::runtime_error>(text, text);
  }
  return plaintexts;
}

void OpenedBlobs::Open(const std::vector<std::span<const uint8_t>>& blobs, const AESKey& key,
                       std::vector<const char*>& failures) {
  Wipe();
  const int64_t n = static_cast<int64_t>(blobs.size());
  const auto opened_length = [](std::span<const uint8_t> blob) {
    return blob.size() >= kSealOverhead ? blob.size() - kSealOverhead : 0;
  };
  size_t total = 0;
  for (const std::span<const uint8_t> blob : blobs) total += opened_length(blob);
  if (total > capacity_) {
    bytes_.reset();  // freed before the larger buffer is taken
    capacity_ = 0;
    bytes_ = std::make_unique_for_overwrite<uint8_t[]>(total);
    capacity_ = total;
  }
  failures.assign(blobs.size(), nullptr);
  offsets_.resize(blobs.size() + 1);
  offsets_[0] = 0;
  for (size_t i = 0; i < blobs.size(); ++i) offsets_[i + 1] = offsets_[i] + opened_length(blobs[i]);
  const int team = static_cast<int>(std::clamp<int64_t>(n / kBlobsPerThread, 1, omp_get_max_threads()));
  // A thread copies the blobs of a group into its own share of `copies` before opening them:
  // blobs lent by a store lie wherever it keeps them, and the cipher reading them there waits for
  // memory line after line (measured: twice the time of copy and open), while one copy of the
  // group brings their lines in parallel.
  const int64_t groups = (n + kBlobsPerGroup - 1) / kBlobsPerGroup;
  size_t largest_group = 0;
  for (int64_t group = 0; group < groups; ++group) {
    size_t bytes = 0;
    for (int64_t i = group * kBlobsPerGroup; i < std::min(n, (group + 1) * kBlobsPerGroup); ++i) bytes += blobs[i].size();
    largest_group = std::max(largest_group, bytes);
  }
  const std::unique_ptr<uint8_t[]> copies = std::make_unique_for_overwrite<uint8_t[]>(team * largest_group);
  const ForkExcludedSection no_fork;
#pragma omp parallel num_threads(team)
  {
    CipherContext context = NewCipherContext();
    const char* context_failure = nullptr;
    if (!context) {
      context_failure = "Failed to create EVP_CIPHER_CTX";
    } else if (EVP_DecryptInit_ex(context.get(), Aes256Gcm(), nullptr, key.data(), nullptr) != 1) {
      context_failure = "Key/IV initialization failed";
    }
    uint8_t* const group_copy = copies.get() + omp_get_thread_num() * largest_group;
    std::array<std::span<const uint8_t>, kBlobsPerGroup> copied;
    // Dynamic: a statically assigned share held up by a descheduled thread would stall the whole
    // loop on a busy machine. Each iteration writes only its own entries either way.
#pragma omp for schedule(dynamic, 1)
    for (int64_t group = 0; group < groups; ++group) {
      const int64_t group_begin = group * kBlobsPerGroup;
      const int64_t group_end = std::min(n, group_begin + kBlobsPerGroup);
      size_t at = 0;
      for (int64_t i = group_begin; i < group_end; ++i) {
        if (!blobs[i].empty()) std::memcpy(group_copy + at, blobs[i].data(), blobs[i].size());
        copied[i - group_begin] = {group_copy + at, blobs[i].size()};
        at += blobs[i].size();
      }
      for (int64_t i = group_begin; i < group_end; ++i) {
        const std::span<const uint8_t> blob = copied[i - group_begin];
        if (blob.empty()) continue;
        const char* failure = context_failure;
        if (failure == nullptr && blob.size() < kSealOverhead) failure = "Failed to decrypt";
        uint8_t* plaintext = bytes_.get() + offsets_[i];
        if (failure == nullptr) failure = OpenWithKeyedContext(context.get(), blob.data(), blob.size(), plaintext);
        if (failure != nullptr) {
          OPENSSL_cleanse(plaintext, offsets_[i + 1] - offsets_[i]);
          failures[i] = failure;
          encrypted_index::GetLogger().error(failure);
        }
      }
    }
  }
}

void OpenedBlobs::Wipe() {
  if (!offsets_.empty() && offsets_.back() != 0) OPENSSL_cleanse(bytes_.get(), offsets_.back());
  offsets_.clear();
}

}  // namespace ombrix_encrypted_index::internal::cryptography
