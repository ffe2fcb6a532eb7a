// Query-token generation against its bound: 100,000 positions at depth 32 cost 34 Keccak-f
// permutations each (32 node digests, label and mask), so one thread should take close to
// 100,000 x 34 x one permutation. Also the speed-up with 2, 4 and 8 threads.
#include <omp.h>

#include <cstdio>
#include <vector>

#include "crypto/sha3.h"
#include "crypto/tokens.h"
#include "side_by_side.h"

namespace {

namespace tokens = ombrix_encrypted_index::internal::encrypted_index;
namespace cpu = ombrix_encrypted_index::internal::cryptography::cpu;

// This must equal the depth passed to GenerateQueryTokens, because the 34-permutation bound is
// derived from it.
constexpr uint32_t kDepth = 32;
constexpr uint32_t kClusters = 100;
constexpr uint32_t kPositionsPerCluster = 1000;  // 100,000 positions in all
// Kept as a double so the bound in main is computed in floating point: 32 + 2 = 34.
constexpr double kPermutationsPerPosition = kDepth + 2;
// These must match the Arg list of BM_GenerateQueryTokens, because main looks each count up by
// name.
const int kThreadCounts[] = {1, 2, 4, 8};

void BM_KeccakF(benchmark::State& state) {
  cpu::KeccakState lanes{};
  for (auto _ : state) {
    cpu::KeccakF(lanes);
    benchmark::DoNotOptimize(lanes);
  }
}
// UseRealTime adds the "/real_time" suffix that main's lookup expects, and it times wall clock
// like the threaded runs.
BENCHMARK(BM_KeccakF)->UseRealTime();

// Key setup and the counter map are built outside the timed loop. The fixed fills 1 and 2 make
// each run derive the same salts and seeds.
void BM_GenerateQueryTokens(benchmark::State& state) {
  tokens::Bytes32 seed_key{}, salt_key{};
  seed_key.fill(1);
  salt_key.fill(2);
  const auto salts_and_seeds = tokens::ComputeAllSaltsAndSeeds(kClusters, seed_key, salt_key);
  // Every cluster reports 1,000 positions, so each call generates tokens for 100 × 1,000 = 100,000
  // positions.
  const std::vector<uint32_t> counter_map(kClusters, kPositionsPerCluster);
  std::vector<uint32_t> probes(kClusters);
  // All 100 clusters are probed, ids 0 to 99.
  for (uint32_t c = 0; c < kClusters; ++c) probes[c] = c;

  // The OpenMP thread count is saved and restored afterwards, so this argument does not carry over
  // into later benchmarks in the same process.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto query = tokens::cpu::GenerateQueryTokens(probes, salts_and_seeds, counter_map, kDepth);
    benchmark::DoNotOptimize(query.labels.data());
  }
  omp_set_num_threads(saved);
  // Items per second counts token positions, 100,000 per iteration.
  state.SetItemsProcessed(state.iterations() * kClusters * kPositionsPerCluster);
}
BENCHMARK(BM_GenerateQueryTokens)
    ->ArgName("threads")
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// This rebuilds the name that ArgName and UseRealTime produce. For example, QueryName(4) gives
// "BM_GenerateQueryTokens/threads:4/real_time".
std::string QueryName(int threads) {
  return "BM_GenerateQueryTokens/threads:" + std::to_string(threads) + "/real_time";
}

}  // namespace

int main(int argc, char** argv) {
  ombrix_bench::SideBySideReporter reporter;
  if (!ombrix_bench::RunAll(argc, argv, reporter)) return 1;
  const double permutation = reporter.Nanoseconds("BM_KeccakF/real_time");
  const double one_thread = reporter.Nanoseconds(QueryName(1));
  const double positions = static_cast<double>(kClusters) * kPositionsPerCluster;
  if (permutation > 0 && one_thread > 0) {
    // Example: with a 200 ns permutation, 100,000 × 34 × 200 ns = 680,000,000 ns, which is 680 ms.
    const double bound = positions * kPermutationsPerPosition * permutation;
    std::printf("GenerateQueryTokens, 100000 positions, 1 thread: %.2f ms vs 34 x KeccakF (%.1f ns) "
                "x 100000 = %.2f ms: ratio %.3f (target <= 1.15)\n",
                one_thread / 1e6, permutation, bound / 1e6, one_thread / bound);
  }
  // The single-thread entry is skipped by the threads > 1 test.
  for (int threads : kThreadCounts) {
    const double t = reporter.Nanoseconds(QueryName(threads));
    if (one_thread > 0 && t > 0 && threads > 1) {
      // Dividing by the thread count gives efficiency. For example, 680 ms on one thread and 100
      // ms on 8 give a speed-up of 6.8, which is 0.85 per thread.
      const double speedup = one_thread / t;
      std::printf("%d threads: speed-up %.2f = %.2f x T (target >= 0.75 x T)\n", threads, speedup,
                  speedup / threads);
    }
  }
  return 0;
}
