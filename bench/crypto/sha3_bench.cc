// The own SHA3-256 against OpenSSL: a 32-byte digest against the one-shot EVP_Digest, and one
// Keccak-f permutation against OpenSSL's bulk SHA3-256 per 136-byte block.
#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "crypto/sha3.h"
#include "side_by_side.h"

namespace {

namespace cpu = ombrix_encrypted_index::internal::cryptography::cpu;

constexpr size_t kBulkBytes = 1 << 20;
// Division is done in floating point so the fraction is kept. With the SHA3-256 rate of 136 bytes
// this is 1,048,576 / 136 ≈ 7710.1 blocks, and main divides the bulk time by it.
constexpr double kBlocksPerBulk = static_cast<double>(kBulkBytes) / cpu::kSHA3256Rate;

// Each digest is fed back as the next input, so every call depends on the one before it.
void BM_SHA3Direct256(benchmark::State& state) {
  std::array<uint8_t, 32> block{};
  for (auto _ : state) {
    block = cpu::SHA3Direct256(block);  // chained, so no call can be skipped
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_SHA3Direct256);

// Only the low byte of the 64-bit result is written back into the input, and that is enough to
// make each call's input depend on the previous result.
void BM_SHA3Direct64(benchmark::State& state) {
  std::array<uint8_t, 32> block{};
  for (auto _ : state) {
    const uint64_t value = cpu::SHA3Direct64(block);
    block[0] = static_cast<uint8_t>(value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_SHA3Direct64);

void BM_OpenSSLDigest32(benchmark::State& state) {
  std::array<uint8_t, 32> block{};
  for (auto _ : state) {
    // The digest is written over its own 32-byte input, so each call hashes the previous digest,
    // the same chaining as in BM_SHA3Direct256.
    EVP_Digest(block.data(), block.size(), block.data(), nullptr, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_OpenSSLDigest32);

// The permutation is applied to zero-initialised lanes and then, each iteration, to its own
// previous output.
void BM_KeccakF(benchmark::State& state) {
  cpu::KeccakState lanes{};
  for (auto _ : state) {
    cpu::KeccakF(lanes);
    benchmark::DoNotOptimize(lanes);
  }
}
BENCHMARK(BM_KeccakF);

void BM_OpenSSLBulk1MiB(benchmark::State& state) {
  const std::vector<uint8_t> input(kBulkBytes, 0x5a);
  uint8_t digest[32];
  for (auto _ : state) {
    EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  // This reports throughput as 1 MiB per iteration.
  state.SetBytesProcessed(state.iterations() * kBulkBytes);
}
BENCHMARK(BM_OpenSSLBulk1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ombrix_bench::SideBySideReporter reporter;
  if (!ombrix_bench::RunAll(argc, argv, reporter)) return 1;
  // Each comparison below prints only when both of its times are positive.
  const double direct = reporter.Nanoseconds("BM_SHA3Direct256");
  const double one_shot = reporter.Nanoseconds("BM_OpenSSLDigest32");
  const double permutation = reporter.Nanoseconds("BM_KeccakF");
  // This gives OpenSSL's time per block. For example, 3,000,000 ns per MiB / 7710.1 ≈ 389 ns.
  const double bulk_block = reporter.Nanoseconds("BM_OpenSSLBulk1MiB") / kBlocksPerBulk;
  if (direct > 0 && one_shot > 0) {
    std::printf("SHA3Direct256 %.1f ns vs OpenSSL EVP_Digest of 32 bytes %.1f ns: ratio %.3f (target <= 1.0)\n",
                direct, one_shot, direct / one_shot);
  }
  if (permutation > 0 && bulk_block > 0) {
    std::printf("KeccakF %.1f ns vs OpenSSL bulk SHA3-256 %.1f ns per 136-byte block: ratio %.3f (aim <= 1.3)\n",
                permutation, bulk_block, permutation / bulk_block);
  }
  return 0;
}
