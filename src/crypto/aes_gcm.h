// AES-256-GCM sealing of stored data (OpenSSL EVP).
//
// A blob is a 12-byte random nonce, the ciphertext (as long as the plaintext) and the 16-byte
// tag; no associated data. Plaintexts must be shorter than 2^31 bytes.
//
// Every failure is logged at ERROR through the encrypted-index logger and thrown as
// std::runtime_error with the same text; the single-blob operations also write it into `error`
// (left untouched on success). Every call, its OpenMP team and its nonce draws from OpenSSL's
// generator (which reseeds itself in a forked child) run inside a section that a fork waits for
// (core/fork_handlers.h). Thread-safety: Encrypt may run on many threads if each passes its
// own context; Decrypt and the batch operations share nothing. The batch operations run one
// OpenMP team of the calling thread's size, one cipher context per thread, and give the same
// result for any thread count.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"

namespace ombrix_encrypted_index::internal::cryptography {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// Bytes a blob adds to its plaintext.
inline constexpr size_t kSealOverhead = kNonceSize + kTagSize;

using AESKey = std::array<uint8_t, 32>;

// Seals `plaintext` under a fresh random nonce. `context` (from EVP_CIPHER_CTX_new) is
// re-initialised for the call and neither reset nor freed; one context serves any number of calls
// of one thread.
std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plaintext, const AESKey& key,
                             EVP_CIPHER_CTX* context, std::string& error);

// Opens a blob. Two forms:
//   Decrypt<std::vector<uint8_t>>: the plaintext;
//   Decrypt<std::pair<uint64_t, std::vector<uint8_t>>>: the first 8 plaintext bytes as a
//     little-endian number and the remaining bytes; a plaintext shorter than 8 bytes fails with
//     "Decrypted plaintext shorter than 8 bytes".
template <typename T>
T Decrypt(const std::vector<uint8_t>& blob, const AESKey& key, std::string& error);
template <>
std::vector<uint8_t> Decrypt<std::vector<uint8_t>>(const std::vector<uint8_t>& blob,
                                                   const AESKey& key, std::string& error);
template <>
std::pair<uint64_t, std::vector<uint8_t>> Decrypt<std::pair<uint64_t, std::vector<uint8_t>>>(
    const std::vector<uint8_t>& blob, const AESKey& key, std::string& error);

// Seals every row: r x w plaintext bytes give r x (w + 28) blob bytes, row i from row i.
// Throws "Failed to encrypt <n> plaintexts" when n rows (or thread contexts) failed.
ombrix::Array2D<uint8_t> EncryptBatch(const ombrix::Array2D<uint8_t>& plaintexts, const AESKey& key);

// Seals byte strings of any lengths under one key, blob i from plaintexts[i]: the blobs Encrypt
// makes, with one keyed cipher context per thread of the calling thread's OpenMP team (sized by
// the work) and the nonces of many blobs drawn at once, instead of a context, key set-up and draw
// per blob. Never throws for a plaintext that cannot be sealed: failures[i] receives Encrypt's text
// for it and blob i is empty; `failures` is resized to the plaintext count and holds null for every
// blob made. Throws std::bad_alloc when memory runs out.
std::vector<std::vector<uint8_t>> SealEach(const std::vector<std::vector<uint8_t>>& plaintexts, const AESKey& key,
                                           std::vector<const char*>& failures);

// Opens every row: r x W blob bytes give r x (W - 28) plaintext bytes. Throws
// "Failed to decrypt <n> ciphertexts" when n rows (or thread contexts) failed, and
// std::length_error for rows narrower than 28 bytes.
ombrix::Array2D<uint8_t> DecryptBatch(const ombrix::Array2D<uint8_t>& blobs, const AESKey& key);

// Plaintexts of many blobs, back to back in one buffer that each Open reuses, so that opening a
// batch costs no allocation per blob. The bytes are wiped before reuse and on destruction.
// Thread-safety: none; one object serves one thread at a time (Open itself runs a team).
class OpenedBlobs {
 public:
  OpenedBlobs() = default;
  OpenedBlobs(const OpenedBlobs&) = delete;
  OpenedBlobs& operator=(const OpenedBlobs&) = delete;
  ~OpenedBlobs() { Wipe(); }

  // Opens blobs of any lengths under one key, plaintext i from blob i: the same plaintexts and
  // failure texts as Decrypt blob by blob, with one keyed cipher context per thread of the calling
  // thread's OpenMP team (sized by the work) instead of one context and key set-up per blob. An
  // empty blob gives an empty plaintext. Never throws for a blob that does not open: failures[i]
  // receives Decrypt's text for blob i (it is logged) and plaintext i reads as zero bytes;
  // `failures` is resized to the blob count and holds null for every blob that opened. Throws
  // std::bad_alloc when the buffer cannot grow.
  void Open(const std::vector<std::span<const uint8_t>>& blobs, const AESKey& key,
            std::vector<const char*>& failures);

  size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  std::span<const uint8_t> operator[](size_t i) const {
    return {bytes_.get() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  // Zeroes the plaintexts and forgets them; the buffer is kept for the next Open.
  void Wipe();

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  std::vector<uint64_t> offsets_;
};

}  // namespace ombrix_encrypted_index::internal::cryptography
