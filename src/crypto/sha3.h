// SHA-3 and HMAC for the searchable-encryption scheme.
//
// cpu:: holds the own Keccak sponge (FIPS 202 SHA3-256, rate 136 bytes). Its state lives in the
// caller's frame and is passed by reference to every step; the 32-byte forms (SHA3Direct256,
// SHA3Direct64) run one permutation on the stack with no heap allocation. SHA3-64 is the first 8
// bytes of the SHA3-256 digest read big-endian (digest byte 0 in bits 63..56).
//
// The keyed and library-backed functions use OpenSSL (HMAC with an EVP digest, EVP digests).
// Their failures are logged at ERROR through the encrypted-index logger and then thrown.
// Every function here is pure and may be called from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix_encrypted_index::internal::cryptography {

namespace cpu {

using KeccakState = std::array<uint64_t, 25>;
using SpongeBuffer = std::array<uint8_t, 200>;

// Rate of SHA3-256 in bytes (1088 bits; capacity 512 bits).
inline constexpr uint64_t kSHA3256Rate = 136;

// The Keccak-f[1600] permutation, in place.
void KeccakF(KeccakState& state);

// XORs the 200 buffer bytes into the state (bytes 8i..8i+7 little-endian into lane i), applies
// KeccakF, zeroes the buffer and resets offset to 0.
void Permute(KeccakState& state, SpongeBuffer& buffer, uint64_t& offset);

// The steps below take the sponge's rate (1..200 bytes) and the offset into it (below the rate);
// anything else is refused with std::invalid_argument (logged at ERROR) before the state is read.

// Absorbs the input bytes, permuting whenever `rate` bytes have been collected.
void Absorb(KeccakState& state, uint64_t rate, SpongeBuffer& buffer, uint64_t& offset,
            const std::array<uint8_t, 32>& input);
void AbsorbVariable(KeccakState& state, uint64_t rate, SpongeBuffer& buffer, uint64_t& offset,
                    const std::vector<uint8_t>& input);

// SHA-3 padding (0x06 ... 0x80) and the last absorbing permutation; offset is 0 afterwards.
void Pad(KeccakState& state, uint64_t rate, SpongeBuffer& buffer, uint64_t& offset);

// Read output bytes from the state, permuting whenever `rate` bytes have been read.
std::array<uint8_t, 32> Squeeze256(KeccakState& state, uint64_t rate, SpongeBuffer& buffer,
                                   uint64_t& offset);
// 8 output bytes as a big-endian number.
uint64_t Squeeze64(KeccakState& state, uint64_t rate, SpongeBuffer& buffer, uint64_t& offset);

// SHA3-256 and SHA3-64 of exactly 32 bytes: one permutation, stack only.
std::array<uint8_t, 32> SHA3Direct256(const std::array<uint8_t, 32>& input);
uint64_t SHA3Direct64(const std::array<uint8_t, 32>& input);
// SHA3-64 of any number of bytes.
uint64_t SHA3Variable64(const std::vector<uint8_t>& input);

}  // namespace cpu

enum class HMACMode : int32_t {
  SHA224 = 0,
  SHA256 = 1,
  SHA384 = 2,
  SHA512 = 3,
  SHA3_224 = 4,
  SHA3_256 = 5,
  SHA3_384 = 6,
  SHA3_512 = 7,
};

enum class SHA3Mode : int32_t {
  SHA3_224 = 0,
  SHA3_256 = 1,
  SHA3_384 = 2,
  SHA3_512 = 3,
};

// HMAC-SHA3-256(key, data). Throws std::runtime_error "Failed to compute HMAC hash".
std::array<uint8_t, 32> ComputeHMAC256(const std::array<uint8_t, 32>& key,
                                       const std::vector<uint8_t>& data);

// HMAC with the mode's digest; the result has the digest's length. An empty key is refused with
// std::runtime_error "Failed to compute HMAC hash"; an unknown mode with std::invalid_argument
// "Unsupported HMAC mode".
std::vector<uint8_t> ComputeHMAC(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                                 HMACMode mode);

// One value per text, in order: SHA3-64 of the 32 key bytes followed by the text's bytes. Texts
// are hashed eight side by side (keccak_lanes.h); large batches by a team sized by the work.
std::vector<uint64_t> ComputeSHA3256String(const std::vector<std::string>& texts,
                                           const std::array<uint8_t, 32>& key);

// SHA3-256 through OpenSSL. Throws std::runtime_error "Failed to create EVP_MD_CTX" or
// "Failed to compute SHA3 hash".
std::array<uint8_t, 32> ComputeSHA3256(const std::string& text);
std::array<uint8_t, 32> ComputeSHA3256(const std::vector<uint8_t>& bytes);

// SHA-3 digest of the mode's size through OpenSSL; an unknown mode is refused with
// std::invalid_argument "Invalid SHA3 mode".
std::vector<uint8_t> ComputeSHA3(const std::vector<uint8_t>& data, SHA3Mode mode);

}  // namespace ombrix_encrypted_index::internal::cryptography
