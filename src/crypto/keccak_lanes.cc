#include "crypto/keccak_lanes.h"
#pragma GCC diagnostic ignored "-Wpsabi"  // the vector type never crosses a call boundary

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "crypto/keccak_round.h"

namespace ombrix_encrypted_index::internal::cryptography::cpu {
namespace {

// Lane i of each of eight states: element s belongs to state s.
using Lanes = uint64_t __attribute__((vector_size(8 * kParallelHashes)));
// The same lanes of a few of the states: as many as one register of the vector unit holds.
using QuarterLanes = uint64_t __attribute__((vector_size(16)));
using HalfLanes = uint64_t __attribute__((vector_size(32)));

// Permutes the eight states as independent groups of `Part` lanes, one group after the other:
// a vector wider than the unit's registers is split by the compiler into pieces that it spills
// lane by lane (measured: four times the time of permuting the groups one by one).
template <typename Part>
[[gnu::always_inline]] inline void PermuteInParts(Lanes* state) {
  constexpr size_t kParts = sizeof(Lanes) / sizeof(Part);
  for (size_t p = 0; p < kParts; ++p) {
    Part part[25];
    Part scratch[25];
    for (int lane = 0; lane < 25; ++lane) {
      std::memcpy(&part[lane], reinterpret_cast<const uint8_t*>(&state[lane]) + p * sizeof(Part), sizeof(Part));
    }
    keccak::Permute(part, scratch);
    for (int lane = 0; lane < 25; ++lane) {
      std::memcpy(reinterpret_cast<uint8_t*>(&state[lane]) + p * sizeof(Part), &part[lane], sizeof(Part));
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v4"))) void PermuteWhole(Lanes* state) {
  Lanes scratch[25];
  keccak::Permute(state, scratch);
}

__attribute__((target("arch=x86-64-v3"))) void PermuteHalves(Lanes* state) { PermuteInParts<HalfLanes>(state); }

void PermuteQuarters(Lanes* state) { PermuteInParts<QuarterLanes>(state); }

}  // namespace

// The permutation for the registers of this CPU's vector unit: 512 bits (AVX-512), 256 (AVX2) or
// 128, chosen by the dynamic loader when the library is loaded (as for target_clones), so that no
// call waits on a first-use initialisation, nor a process forked during one. The resolver runs
// while the loader relocates, before any sanitizer runtime is set up: it must not be instrumented.
extern "C" {
__attribute__((no_sanitize("address", "undefined"))) static void (*ResolvePermuteLanes())(Lanes*) {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) return &PermuteWhole;
  if (__builtin_cpu_supports("x86-64-v3")) return &PermuteHalves;
  return &PermuteQuarters;
}
}

namespace {

void PermuteLanes(Lanes* state) __attribute__((ifunc("ResolvePermuteLanes")));
#else
void PermuteLanes(Lanes* state) { PermuteInParts<QuarterLanes>(state); }
#endif

// The states after absorbing and padding 32 bytes each (as in sha3.cc's one-state form: input
// in lanes 0..3, the pad marks in lane 4 and the top byte of lane 16), then permuted. States past
// `count` hash zeros and are not read.
void HashPadded(const std::array<uint8_t, 32>* inputs, int count, Lanes* state) {
  for (int lane = 0; lane < 25; ++lane) state[lane] = Lanes{};
  for (int s = 0; s < count; ++s) {
    for (int lane = 0; lane < 4; ++lane) {
      uint64_t word;
      std::memcpy(&word, inputs[s].data() + 8 * lane, sizeof(word));  // x86-64: little-endian
      state[lane][s] = word;
    }
  }
  state[4] ^= 0x06;
  state[16] ^= 0x80ULL << 56;
  PermuteLanes(state);
}

// Rate of SHA3-256 in bytes and in 64-bit lanes.
constexpr size_t kRateBytes = 136;
constexpr int kRateLanes = kRateBytes / 8;

}  // namespace

void SHA3Short64Parallel(const uint8_t* const* inputs, const size_t* lengths, int count, uint64_t* digests) {
  Lanes state[25];
  for (int lane = 0; lane < 25; ++lane) state[lane] = Lanes{};
  for (int s = 0; s < count; ++s) {
    if (lengths[s] >= kRateBytes) {
      throw std::invalid_argument("A message of " + std::to_string(lengths[s]) +
                                  " bytes does not fit one block of the parallel SHA-3");
    }
    uint8_t block[kRateBytes] = {};  // the message and its padding
    if (lengths[s] != 0) std::memcpy(block, inputs[s], lengths[s]);  // an empty message may have no bytes at all
    block[lengths[s]] ^= 0x06;
    block[kRateBytes - 1] ^= 0x80;
    for (int lane = 0; lane < kRateLanes; ++lane) {
      uint64_t word;
      std::memcpy(&word, block + 8 * lane, sizeof(word));  // x86-64: little-endian
      state[lane][s] = word;
    }
    OPENSSL_cleanse(block, sizeof(block));  // messages may hold a key
  }
  PermuteLanes(state);
  for (int s = 0; s < count; ++s) digests[s] = __builtin_bswap64(state[0][s]);
}

void SHA3Direct256Parallel(const std::array<uint8_t, 32>* inputs, int count, std::array<uint8_t, 32>* digests) {
  Lanes state[25];
  HashPadded(inputs, count, state);
  for (int s = 0; s < count; ++s) {
    for (int lane = 0; lane < 4; ++lane) {
      const uint64_t word = state[lane][s];
      std::memcpy(digests[s].data() + 8 * lane, &word, sizeof(word));
    }
  }
}

void SHA3Direct64Parallel(const std::array<uint8_t, 32>* inputs, int count, uint64_t* digests) {
  Lanes state[25];
  HashPadded(inputs, count, state);
  for (int s = 0; s < count; ++s) digests[s] = __builtin_bswap64(state[0][s]);
}

}  // namespace ombrix_encrypted_index::internal::cryptography::cpu
