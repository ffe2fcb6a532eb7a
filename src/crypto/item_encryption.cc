/*
 * Seals and opens lists of byte strings with AES-GCM, one blob per item, and turns string lists
 * and matrix rows into such lists. EncryptItems hands the whole list to SealEach. DecryptItems
 * runs each blob through ForEachItem's parallel loop, where a failing item records its error text
 * instead of stopping the loop. When any item failed, both end in ReportFailedItems, which wipes
 * every result, logs each failed item by index and throws. OpenEachItem runs its own loop and only
 * flags failures in `failed`, never throwing.
 */
#include "crypto/item_encryption.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string_view>

#include "core/logger.h"
#include "crypto/aes_gcm.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

namespace aes = ombrix_encrypted_index::internal::cryptography;

using ByteVectors = std::vector<std::vector<uint8_t>>;

// Logs each failed item by index, wipes `results` (the items that did succeed may be opened
// plaintexts: none outlives the failed call) and throws. errors[i] is empty for an item that
// did not fail.
template <typename Errors>
[[noreturn]] void ReportFailedItems(const Errors& errors, ByteVectors& results) {
  for (std::vector<uint8_t>& result : results) OPENSSL_cleanse(result.data(), result.size());
  for (size_t i = 0; i < errors.size(); ++i) {
    // Error lists from SealEach hold a null pointer for an item that did not fail, so a null
    // pointer counts as no error.
    const std::string_view error = errors[i] == nullptr ? std::string_view() : std::string_view(errors[i]);
    if (error.empty()) continue;
    const std::string line = "Error for item " + std::to_string(i) + ": " + std::string(error);
    GetLogger().error(line);
  }
  const std::string message = "Encryption failed for one or more items";
  GetLogger().error(message);
  throw std::runtime_error(message);
}

// Runs `seal_one(i, error_i)` for every item in one parallel loop; an exception of one item
// becomes its error text. After the loop, reports the failed items and throws.
template <typename SealOne>
ByteVectors ForEachItem(size_t count, SealOne seal_one) {
  ByteVectors results(count);
  std::vector<std::string> errors(count);
  std::atomic<bool> failed{false};
  const int64_t n = static_cast<int64_t>(count);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) {
    try {
      // seal_one may write its own error text into errors[i] and still return normally; that also
      // counts as a failure below.
      results[i] = seal_one(i, errors[i]);
    } catch (const std::exception& e) {
      // An error already written by seal_one is kept in place of the exception text.
      if (errors[i].empty()) errors[i] = e.what();
    } catch (...) {
      if (errors[i].empty()) errors[i] = "Unknown failure";
    }
    if (!errors[i].empty()) {
      // A failed item keeps no partial output.
      results[i].clear();
      failed.store(true, std::memory_order_relaxed);
    }
  }
  // Read after the loop's implicit barrier, so every thread's store is visible here.
  if (failed.load()) {
    std::vector<const char*> texts(count, nullptr);
    for (size_t i = 0; i < count; ++i) texts[i] = errors[i].c_str();
    ReportFailedItems(texts, results);
  }
  return results;
}

}  // namespace

ByteVectors EncryptItems(const ByteVectors& items, const std::array<uint8_t, 32>& key) {
  std::vector<const char*> failures;
  ByteVectors blobs = aes::SealEach(items, key, failures);
  // SealEach marks a failed item with a non-null text; if every entry is null, every item was
  // sealed.
  if (std::any_of(failures.begin(), failures.end(), [](const char* failure) { return failure != nullptr; })) {
    ReportFailedItems(failures, blobs);
  }
  return blobs;
}

ByteVectors DecryptItems(const ByteVectors& blobs, const std::array<uint8_t, 32>& key) {
  return ForEachItem(blobs.size(), [&](int64_t i, std::string& error) -> std::vector<uint8_t> {
    // An empty blob yields an empty plaintext without calling Decrypt, so it never counts as a
    // failure.
    if (blobs[i].empty()) return {};
    return aes::Decrypt<std::vector<uint8_t>>(blobs[i], key, error);
  });
}

ByteVectors OpenEachItem(const ByteVectors& blobs, const std::array<uint8_t, 32>& key, std::vector<uint8_t>& failed) {
  ByteVectors opened(blobs.size());
  failed.assign(blobs.size(), 0);
  const int64_t n = static_cast<int64_t>(blobs.size());
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) {
    if (blobs[i].empty()) continue;
    std::string error;
    try {
      opened[i] = aes::Decrypt<std::vector<uint8_t>>(blobs[i], key, error);
    } catch (const std::exception&) {
      // An exception that left no error text still marks the item failed.
      if (error.empty()) error = "failed";
    }
    if (!error.empty()) {
      // Wipes any partial plaintext before it is dropped.
      OPENSSL_cleanse(opened[i].data(), opened[i].size());
      opened[i].clear();
      failed[i] = 1;
    }
  }
  return opened;
}

ByteVectors ConvertMetadataToByteVectors(const std::vector<std::string>& texts) {
  ByteVectors bytes;
  bytes.reserve(texts.size());
  for (const std::string& text : texts) bytes.emplace_back(text.begin(), text.end());
  return bytes;
}

ByteVectors ConvertArray2DToVectorOfVectors(const ombrix::Array2D<uint8_t>& matrix) {
  ByteVectors rows;
  rows.reserve(matrix.rows);
  for (uint64_t r = 0; r < matrix.rows; ++r) {
    // Each row is `cols` bytes starting at row(r); a 2x3 matrix gives two 3-byte vectors.
    rows.emplace_back(matrix.row(r), matrix.row(r) + matrix.cols);
  }
  return rows;
}

}  // namespace ombrix_encrypted_index::internal::encrypted_index
