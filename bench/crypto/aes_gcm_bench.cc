// DecryptBatch of 10,000 rows of 512 bytes against a plain single-thread EVP loop over the same
// blobs, and its speed-up with 1, 2, 4 and 8 threads; EncryptBatch on one thread for scale.
#include <omp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

#include "crypto/aes_gcm.h"
#include "side_by_side.h"

namespace {

namespace crypto = ombrix_encrypted_index::internal::cryptography;

constexpr uint64_t kRows = 10000;
constexpr uint64_t kWidth = 512;
constexpr int kThreadCounts[] = {1, 2, 4, 8};

struct Sealed {
  // Value-initialised to zeros, then overwritten by RAND_bytes in SealedRows.
  crypto::AESKey key{};
  ombrix::Array2D<uint8_t> blobs;
};

const Sealed& SealedRows() {
  // Built once, on the first call, and shared by every benchmark. That first call comes before
  // each timed loop, so the setup is never timed.
  static const Sealed sealed = [] {
    Sealed s;
    RAND_bytes(s.key.data(), s.key.size());
    ombrix::Array2D<uint8_t> plaintexts(kRows, kWidth);
    RAND_bytes(plaintexts.data.data(), static_cast<int>(plaintexts.data.size()));
    // The plain loop reads each blob as a 12-byte nonce, kWidth bytes of ciphertext and a 16-byte
    // tag, at those offsets.
    s.blobs = crypto::EncryptBatch(plaintexts, s.key);
    return s;
  }();
  return sealed;
}

// The straightforward loop: one context keyed once, then per row nonce, tag, update, final.
void BM_PlainEVPLoop(benchmark::State& state) {
  const Sealed& sealed = SealedRows();
  ombrix::Array2D<uint8_t> plaintexts(kRows, kWidth);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // Cipher and key are set once per iteration; the rows below change only the nonce.
    EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, sealed.key.data(), nullptr);
    for (uint64_t row = 0; row < kRows; ++row) {
      const uint8_t* blob = sealed.blobs.row(row);
      int length = 0;
      // Null cipher and key keep those already set, so only the nonce, the first 12 bytes of the
      // blob, changes.
      EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, blob);
      // The expected tag must be set before Final, which checks it; the const_cast is there
      // because the ctrl call takes a non-const pointer.
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(blob + 12 + kWidth));
      EVP_DecryptUpdate(context, plaintexts.row(row), &length, blob + 12, kWidth);
      // Final returns 1 or more only when the tag verifies.
      if (EVP_DecryptFinal_ex(context, plaintexts.row(row) + length, &length) <= 0) {
        state.SkipWithError("tag did not verify");
      }
    }
    benchmark::DoNotOptimize(plaintexts.data.data());
  }
  EVP_CIPHER_CTX_free(context);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainEVPLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptBatch(benchmark::State& state) {
  const Sealed& sealed = SealedRows();
  // The thread count is saved here and restored after the loop, so the benchmarks that follow run
  // with the default again.
  const int previous = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::DecryptBatch(sealed.blobs, sealed.key).data.data());
  }
  omp_set_num_threads(previous);
  state.SetItemsProcessed(state.iterations() * kRows);
}
// The names become "BM_DecryptBatch/threads:N/real_time", which main looks up.
BENCHMARK(BM_DecryptBatch)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncryptBatch(benchmark::State& state) {
  const Sealed& sealed = SealedRows();
  ombrix::Array2D<uint8_t> plaintexts(kRows, kWidth);
  const int previous = omp_get_max_threads();
  omp_set_num_threads(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::EncryptBatch(plaintexts, sealed.key).data.data());
  }
  omp_set_num_threads(previous);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EncryptBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ombrix_bench::SideBySideReporter reporter;
  if (!ombrix_bench::RunAll(argc, argv, reporter)) return 1;
  // A line is printed only when both times are positive.
  const double plain = reporter.Nanoseconds("BM_PlainEVPLoop/real_time");
  const double single = reporter.Nanoseconds("BM_DecryptBatch/threads:1/real_time");
  if (plain > 0 && single > 0) {
    // Nanoseconds per row is the iteration time divided by 10,000; for example, 5,120,000 ns gives
    // 512 ns per row.
    std::printf("DecryptBatch 1 thread %.0f ns/row vs plain EVP loop %.0f ns/row: ratio %.3f (target <= 1.2)\n",
                single / kRows, plain / kRows, single / plain);
  }
  for (int threads : kThreadCounts) {
    const double time = reporter.Nanoseconds("BM_DecryptBatch/threads:" + std::to_string(threads) + "/real_time");
    if (single > 0 && time > 0) {
      // The target is three quarters of linear speed-up; with 4 threads, for example, single/time
      // must reach 3.00.
      std::printf("DecryptBatch %d threads: speed-up %.2f (target >= %.2f)\n", threads, single / time,
                  0.75 * threads);
    }
  }
  return 0;
}
