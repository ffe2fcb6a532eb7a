// HMAC and SHA-3 digests computed by OpenSSL libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <stdexcept>

#include "core/fork_handlers.h"
#include "crypto/log_and_throw.h"
#include "crypto/sha3.h"

namespace ombrix_encrypted_index::internal::cryptography {
namespace {

using encrypted_index::LogAndThrow;
using ombrix::internal::ForkExcludedSection;

// Failure texts are shared between the log and the thrown exception, and every digest failure
// below uses the SHA3 text because ComputeDigestInto's only callers pass SHA-3 digests.
constexpr char kHMACFailed[] = "Failed to compute HMAC hash";
constexpr char kSHA3Failed[] = "Failed to compute SHA3 hash";
constexpr char kNoDigestContext[] = "Failed to create EVP_MD_CTX";

// Maps an HMAC mode to its OpenSSL digest; a mode value matching no case, such as an integer cast
// into the enum, leaves the switch and is thrown as std::invalid_argument with its number in the
// logged text.
const EVP_MD* HMACDigest(HMACMode mode) {
  switch (mode) {
    case HMACMode::SHA224: return EVP_sha224();
    case HMACMode::SHA256: return EVP_sha256();
    case HMACMode::SHA384: return EVP_sha384();
    case HMACMode::SHA512: return EVP_sha512();
    case HMACMode::SHA3_224: return EVP_sha3_224();
    case HMACMode::SHA3_256: return EVP_sha3_256();
    case HMACMode::SHA3_384: return EVP_sha3_384();
    case HMACMode::SHA3_512: return EVP_sha3_512();
  }
  LogAndThrow<std::invalid_argument>(
      "Unsupported HMAC mode: " + std::to_string(static_cast<int32_t>(mode)), "Unsupported HMAC mode");
}

// Only the four SHA-3 sizes are accepted here; any other value of the enum reaches the throw
// below.
const EVP_MD* SHA3Digest(SHA3Mode mode) {
  switch (mode) {
    case SHA3Mode::SHA3_224: return EVP_sha3_224();
    case SHA3Mode::SHA3_256: return EVP_sha3_256();
    case SHA3Mode::SHA3_384: return EVP_sha3_384();
    case SHA3Mode::SHA3_512: return EVP_sha3_512();
  }
  LogAndThrow<std::invalid_argument>(
      "Invalid SHA3 mode: " + std::to_string(static_cast<int32_t>(mode)), "Invalid SHA3 mode");
}

// HMAC(digest, key, data) into `output`, which is sized to the digest's length. Each call looks the
// algorithms up in OpenSSL's store, under its lock: inside a section that a fork waits for, as in
// ComputeDigestInto.
void ComputeHMACInto(const EVP_MD* digest, const uint8_t* key, size_t key_length,
                     const std::vector<uint8_t>& data, uint8_t* output) {
  const ForkExcludedSection no_fork;
  // HMAC returns null on failure; the length it reports is not needed because `output` was already
  // sized from the digest.
  unsigned int written = 0;
  if (HMAC(digest, key, static_cast<int>(key_length), data.data(), data.size(), output, &written) ==
      nullptr) {
    LogAndThrow<std::runtime_error>(kHMACFailed, kHMACFailed);
  }
}

// Digest of `length` bytes into `output` (sized to the digest's length) with a context of its own.
void ComputeDigestInto(const EVP_MD* digest, const void* data, size_t length, uint8_t* output) {
  const ForkExcludedSection no_fork;
  // The context is owned by the unique_ptr, so it is freed on every exit, including the throws
  // below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context) LogAndThrow<std::runtime_error>(kNoDigestContext, kNoDigestContext);
  unsigned int written = 0;
  // The three steps short-circuit, so the first failing step stops the others and all three
  // failures throw the same text.
  if (EVP_DigestInit_ex(context.get(), digest, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data, length) != 1 ||
      EVP_DigestFinal_ex(context.get(), output, &written) != 1) {
    LogAndThrow<std::runtime_error>(kSHA3Failed, kSHA3Failed);
  }
}

}  // namespace

// Keyed with SHA3-256, not SHA-256, whose 32-byte output fills the array exactly.
std::array<uint8_t, 32> ComputeHMAC256(const std::array<uint8_t, 32>& key,
                                       const std::vector<uint8_t>& data) {
  std::array<uint8_t, 32> mac{};
  ComputeHMACInto(EVP_sha3_256(), key.data(), key.size(), data, mac.data());
  return mac;
}

std::vector<uint8_t> ComputeHMAC(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                                 HMACMode mode) {
  const EVP_MD* digest = HMACDigest(mode);
  // The output is sized from the digest before the key is checked: SHA-384 gives 48 bytes,
  // SHA3-224 gives 28.
  std::vector<uint8_t> mac(EVP_MD_get_size(digest));
  // An empty key is refused with the generic HMAC failure text rather than being passed to
  // OpenSSL.
  if (key.empty()) LogAndThrow<std::runtime_error>(kHMACFailed, kHMACFailed);
  ComputeHMACInto(digest, key.data(), key.size(), data, mac.data());
  return mac;
}

std::array<uint8_t, 32> ComputeSHA3256(const std::string& text) {
  std::array<uint8_t, 32> digest{};
  ComputeDigestInto(EVP_sha3_256(), text.data(), text.size(), digest.data());
  return digest;
}

std::array<uint8_t, 32> ComputeSHA3256(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, 32> digest{};
  ComputeDigestInto(EVP_sha3_256(), bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::vector<uint8_t> ComputeSHA3(const std::vector<uint8_t>& data, SHA3Mode mode) {
  const EVP_MD* digest = SHA3Digest(mode);
  // The output is sized from the chosen digest, so SHA3_512 yields 64 bytes and SHA3_224 yields
  // 28.
  std::vector<uint8_t> output(EVP_MD_get_size(digest));
  ComputeDigestInto(digest, data.data(), data.size(), output.data());
  return output;
}

}  // namespace ombrix_encrypted_index::internal::cryptography
