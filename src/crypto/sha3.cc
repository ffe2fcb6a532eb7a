// The own Keccak sponge (FIPS 202) and the digests built on it.
#include "crypto/sha3.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "crypto/log_and_throw.h"

namespace ombrix_encrypted_index::internal::cryptography {
namespace cpu {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets of the rho step, by lane index x + 5y.
constexpr int kRhoOffsets[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                 25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

constexpr uint64_t RotateLeft(uint64_t value, int bits) {
  return bits == 0 ? value : (value << bits) | (value >> (64 - bits));
}

// One round (theta, rho and pi, chi, iota) from `a` into `e`. The loops have constant bounds and
// are fully unrolled, so every lane index is a constant and the lanes live in registers.
[[gnu::always_inline]] inline void Round(const KeccakState& a, KeccakState& e,
                                         uint64_t round_constant) {
  uint64_t column_parity[5];
  uint64_t theta[5];
  uint64_t moved[25];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    column_parity[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  }
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    theta[x] = column_parity[(x + 4) % 5] ^ RotateLeft(column_parity[(x + 1) % 5], 1);
  }
  // rho rotates each lane; pi moves lane (x, y) to (y, 2x + 3y).
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) {
    const int x = i % 5;
    const int y = i / 5;
    moved[y + 5 * ((2 * x + 3 * y) % 5)] = RotateLeft(a[i] ^ theta[x], kRhoOffsets[i]);
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) {
    const int row = i - i % 5;
    e[i] = moved[i] ^ (~moved[row + (i + 1) % 5] & moved[row + (i + 2) % 5]);
  }
  e[0] ^= round_constant;
}

uint64_t LoadLittleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void StoreLittleEndian64(uint64_t value, uint8_t* bytes) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The public sponge steps index the 200-byte buffer and state by rate and offset: a rate beyond
// the state, or an offset at or past the rate, would write outside them.
void CheckSponge(uint64_t rate, uint64_t offset) {
  if (rate == 0 || rate > sizeof(SpongeBuffer) || offset >= rate) {
    const std::string message = "Sponge rate " + std::to_string(rate) + " or offset " +
                                std::to_string(offset) + " is outside the Keccak state";
    encrypted_index::LogAndThrow<std::invalid_argument>(message, message);
  }
}

void AbsorbBytes(KeccakState& state, uint64_t rate, SpongeBuffer& buffer, uint64_t& offset,
                 const uint8_t* input, size_t length) {
  CheckSponge(rate, offset);
  while (length > 0) {
    const size_t chunk = std::min<size_t>(length, rate - offset);
    for (size_t i = 0; i < chunk; ++i) buffer[offset + i] ^= input[i];
    offset += chunk;
    input += chunk;
    length -= chunk;
    if (offset == rate) Permute(state, buffer, offset);
  }
}

void SqueezeBytes(KeccakState& state, uint64_t rate, SpongeBuffer& buffer, uint64_t& offset,
                  uint8_t* output, size_t length) {
  CheckSponge(rate, offset);
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<uint8_t>(state[offset / 8] >> (8 * (offset % 8)));
    if (++offset == rate) Permute(state, buffer, offset);
  }
}

uint64_t ReadBigEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The sponge state after absorbing and padding exactly 32 bytes: the input fills lanes 0..3,
// the pad marks land in byte 32 (lane 4) and byte 135 (top byte of lane 16). One permutation.
KeccakState PaddedState32(const std::array<uint8_t, 32>& input) {
  KeccakState state{};
  for (int lane = 0; lane < 4; ++lane) state[lane] = LoadLittleEndian64(input.data() + 8 * lane);
  state[4] = 0x06;
  state[(kSHA3256Rate - 1) / 8] = 0x80ULL << 56;
  KeccakF(state);
  return state;
}

}  // namespace

// Built twice on x86-64: the AVX2/BMI form (ANDN, RORX) is picked at load time where the CPU
// has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void KeccakF(KeccakState& state) {
  KeccakState next;
  for (int round = 0; round < 24; round += 2) {
    Round(state, next, kRoundConstants[round]);
    Round(next, state, kRoundConstants[round + 1]);
  }
}

void Permute(KeccakState& state, SpongeBuffer& buffer, uint64_t& offset) {
  for (int lane = 0; lane < 25; ++lane) state[lane] ^= LoadLittleEndian64(buffer.data() + 8 * lane);
  KeccakF(state);
  buffer.fill(0);
  offset = 0;
}

void Absorb(KeccakState& state, uint64_t rate, SpongeBuffer& buffer, uint64_t& offset,
            const std::array<uint8_t, 32>& input) {
  AbsorbBytes(state, rate, buffer, offset, input.data(), input.size());
}

void AbsorbVariable(KeccakState& state, uint64_t rate, SpongeBuffer& buffer, uint64_t& offset,
                    const std::vector<uint8_t>& input) {
  AbsorbBytes(state, rate, buffer, offset, input.data(), input.size());
}

void Pad(KeccakState& state, uint64_t rate, SpongeBuffer& buffer, uint64_t& offset) {
  CheckSponge(rate, offset);
  buffer[offset] ^= 0x06;
  buffer[rate - 1] ^= 0x80;
  Permute(state, buffer, offset);
}

std::array<uint8_t, 32> Squeeze256(KeccakState& state, uint64_t rate, SpongeBuffer& buffer,
                                   uint64_t& offset) {
  std::array<uint8_t, 32> output;
  SqueezeBytes(state, rate, buffer, offset, output.data(), output.size());
  return output;
}

uint64_t Squeeze64(KeccakState& state, uint64_t rate, SpongeBuffer& buffer, uint64_t& offset) {
  uint8_t output[8];
  SqueezeBytes(state, rate, buffer, offset, output, sizeof(output));
  return ReadBigEndian64(output);
}

std::array<uint8_t, 32> SHA3Direct256(const std::array<uint8_t, 32>& input) {
  const KeccakState state = PaddedState32(input);
  std::array<uint8_t, 32> digest;
  for (int lane = 0; lane < 4; ++lane) StoreLittleEndian64(state[lane], digest.data() + 8 * lane);
  return digest;
}

uint64_t SHA3Direct64(const std::array<uint8_t, 32>& input) {
  // Lane 0 holds digest bytes 0..7 least significant first; SHA3-64 reads them big-endian.
  return __builtin_bswap64(PaddedState32(input)[0]);
}

uint64_t SHA3Variable64(const std::vector<uint8_t>& input) {
  KeccakState state{};
  SpongeBuffer buffer{};
  uint64_t offset = 0;
  AbsorbVariable(state, kSHA3256Rate, buffer, offset, input);
  Pad(state, kSHA3256Rate, buffer, offset);
  return Squeeze64(state, kSHA3256Rate, buffer, offset);
}

}  // namespace cpu

std::vector<uint64_t> ComputeSHA3256String(const std::vector<std::string>& texts,
                                           const std::array<uint8_t, 32>& key) {
  std::vector<uint64_t> values;
  values.reserve(texts.size());
  std::vector<uint8_t> message(key.begin(), key.end());
  for (const std::string& text : texts) {
    message.resize(key.size() + text.size());
    std::memcpy(message.data() + key.size(), text.data(), text.size());
    values.push_back(cpu::SHA3Variable64(message));
  }
  OPENSSL_cleanse(message.data(), message.size());  // it began with the key
  return values;
}

}  // namespace ombrix_encrypted_index::internal::cryptography
