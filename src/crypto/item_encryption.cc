#include "crypto/item_encryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <exception>
#include <memory>

#include "core/logger.h"
#include "crypto/aes_gcm.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

namespace aes = ombrix_encrypted_index::internal::cryptography;

using ByteVectors = std::vector<std::vector<uint8_t>>;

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
      results[i] = seal_one(i, errors[i]);
    } catch (const std::exception& e) {
      if (errors[i].empty()) errors[i] = e.what();
    } catch (...) {
      if (errors[i].empty()) errors[i] = "Unknown failure";
    }
    if (!errors[i].empty()) {
      results[i].clear();
      failed.store(true, std::memory_order_relaxed);
    }
  }
  if (!failed.load()) return results;
  // The items that did succeed may be opened plaintexts: none outlives the failed call.
  for (std::vector<uint8_t>& result : results) OPENSSL_cleanse(result.data(), result.size());

  for (size_t i = 0; i < count; ++i) {
    if (errors[i].empty()) continue;
    const std::string line = "Error for item " + std::to_string(i) + ": " + errors[i];
    GetLogger().error(line);
  }
  const std::string message = "Encryption failed for one or more items";
  GetLogger().error(message);
  throw std::runtime_error(message);
}

}  // namespace

ByteVectors EncryptItems(const ByteVectors& items, const std::array<uint8_t, 32>& key) {
  return ForEachItem(items.size(), [&](int64_t i, std::string& error) -> std::vector<uint8_t> {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    if (!context) {
      error = "Failed to create encryption context in at least one thread";
      return {};
    }
    return aes::Encrypt(items[i], key, context.get(), error);
  });
}

ByteVectors DecryptItems(const ByteVectors& blobs, const std::array<uint8_t, 32>& key) {
  return ForEachItem(blobs.size(), [&](int64_t i, std::string& error) -> std::vector<uint8_t> {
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
      if (error.empty()) error = "failed";
    }
    if (!error.empty()) {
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
    rows.emplace_back(matrix.row(r), matrix.row(r) + matrix.cols);
  }
  return rows;
}

}  // namespace ombrix_encrypted_index::internal::encrypted_index
