// The own Keccak sponge (FIPS 202) and the digests built on it.
#include "crypto/sha3.h"

#include <omp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "crypto/keccak_lanes.h"
#include "crypto/keccak_round.h"
#include "crypto/log_and_throw.h"

namespace ombrix_encrypted_index::internal::cryptography {
namespace {

// Groups of eight texts per thread below which a batch of item keys is hashed by fewer threads.
constexpr uint64_t kGroupsPerThread = 128;

int TeamForGroups(uint64_t groups) {
  return static_cast<int>(
      std::clamp<uint64_t>(groups / kGroupsPerThread, 1, static_cast<uint64_t>(omp_get_max_threads())));
}

}  // namespace

namespace cpu {
namespace {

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
  keccak::Permute(state.data(), next.data());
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
  constexpr int kWidth = cpu::kParallelHashes;
  std::vector<uint64_t> values(texts.size());
  const int64_t groups = static_cast<int64_t>((texts.size() + kWidth - 1) / kWidth);
#pragma omp parallel for schedule(static) num_threads(TeamForGroups(static_cast<uint64_t>(groups)))
  for (int64_t g = 0; g < groups; ++g) {
    // Messages that fit one block are hashed eight at a time; longer ones one by one.
    uint8_t messages[kWidth][cpu::kSHA3256Rate];
    const uint8_t* inputs[kWidth];
    size_t lengths[kWidth];
    size_t slots[kWidth];
    int n = 0;
    const size_t end = std::min(texts.size(), static_cast<size_t>(g + 1) * kWidth);
    for (size_t i = static_cast<size_t>(g) * kWidth; i < end; ++i) {
      const std::string& text = texts[i];
      if (key.size() + text.size() >= cpu::kSHA3256Rate) {
        std::vector<uint8_t> message(key.begin(), key.end());
        message.insert(message.end(), text.begin(), text.end());
        values[i] = cpu::SHA3Variable64(message);
        OPENSSL_cleanse(message.data(), message.size());  // it began with the key
        continue;
      }
      std::memcpy(messages[n], key.data(), key.size());
      std::memcpy(messages[n] + key.size(), text.data(), text.size());
      inputs[n] = messages[n];
      lengths[n] = key.size() + text.size();
      slots[n++] = i;
    }
    uint64_t digests[kWidth];
    cpu::SHA3Short64Parallel(inputs, lengths, n, digests);
    for (int m = 0; m < n; ++m) values[slots[m]] = digests[m];
    OPENSSL_cleanse(messages, sizeof(messages));
  }
  return values;
}

}  // namespace ombrix_encrypted_index::internal::cryptography
