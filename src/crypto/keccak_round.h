// One round of the Keccak-f[1600] permutation, written once for any lane type: a 64-bit word
// (one state) or a vector of 64-bit words (several independent states, one per element), so that
// the single-state and the several-state permutations share their arithmetic.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>

namespace ombrix_encrypted_index::internal::cryptography::cpu::keccak {

inline constexpr int kRounds = 24;

inline constexpr uint64_t kRoundConstants[kRounds] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets of the rho step, by lane index x + 5y.
inline constexpr int kRhoOffsets[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                        25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

template <typename Lane>
[[gnu::always_inline]] inline Lane RotateLeft(Lane value, int bits) {
  return bits == 0 ? value : (value << bits) | (value >> (64 - bits));
}

// One round (theta, rho and pi, chi, iota) from `a` into `e`. The loops have constant bounds and
// are fully unrolled, so every lane index is a constant and the lanes live in registers.
template <typename Lane>
[[gnu::always_inline]] inline void Round(const Lane* a, Lane* e, uint64_t round_constant) {
  Lane column_parity[5];
  Lane theta[5];
  Lane moved[25];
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

// All 24 rounds in place; `scratch` holds the odd rounds' results.
template <typename Lane>
[[gnu::always_inline]] inline void Permute(Lane* state, Lane* scratch) {
  for (int round = 0; round < kRounds; round += 2) {
    Round(state, scratch, kRoundConstants[round]);
    Round(scratch, state, kRoundConstants[round + 1]);
  }
}

}  // namespace ombrix_encrypted_index::internal::cryptography::cpu::keccak
