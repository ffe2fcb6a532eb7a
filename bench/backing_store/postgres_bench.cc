// Batch throughput of the PostgreSQL keystore against the server in OMBRIX_TEST_POSTGRES:
// BatchPushItems/BatchGetItems of 100,000 8-byte values and BatchPushVariable/BatchGetVariable of
// 10,000 600-byte values, reported as items (rows) per second. bench/postgres_copy_compare.py runs
// this program next to a COPY of the same rows through psql and prints the ratios.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "backing_store/batch_inputs.h"
#include "backing_store/postgres_keystore.h"

namespace {

using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::internal::backing_store::Bytes;
using ombrix_encrypted_index::internal::backing_store::PgConnection;
using ombrix_encrypted_index::internal::backing_store::PgResult;
using ombrix_encrypted_index::internal::backing_store::PostgresKeystore;

constexpr const char* kTable = "ombrix_bench_store";

// The keystore under test and a second connection that empties the table between pushes.
struct Backend {
  std::unique_ptr<PostgresKeystore> store;
  PgConnection admin;

  // Runs TRUNCATE on the admin connection, not through the keystore, so the table is emptied
  // without going through the code under test. The result is wrapped in a temporary PgResult and
  // never examined.
  void Empty() { PgResult(PQexec(admin.get(), (std::string("TRUNCATE ") + kTable + ";").c_str())); }
};

std::unique_ptr<Backend> Open(benchmark::State& state) {
  // Without OMBRIX_TEST_POSTGRES the run is marked skipped and nullptr is returned; each benchmark
  // then returns before its loop, so no iteration runs.
  const char* connection = std::getenv("OMBRIX_TEST_POSTGRES");
  if (connection == nullptr) {
    state.SkipWithError("OMBRIX_TEST_POSTGRES is not set");
    return nullptr;
  }
  auto backend = std::make_unique<Backend>();
  backend->store = std::make_unique<PostgresKeystore>(
      ombrix::DBConfig(ombrix::Location::POSTGRES, kTable, connection), "bench", 12345,
      BackingStoreType::DATA);
  // The admin connection uses the same connection string as the keystore, so it truncates the very
  // table the keystore writes.
  backend->admin.reset(PQconnectdb(connection));
  // Emptied once on open so rows left by an earlier run do not sit under the first push or read.
  backend->Empty();
  return backend;
}

using ombrix_bench::Keys;
using ombrix_bench::Rows;
using ombrix_bench::Values;

void BM_BatchPushItems(benchmark::State& state) {
  auto backend = Open(state);
  if (!backend) return;
  // Keys come from a generator seeded with 7, so every run pushes the same 100,000 keys
  // (state.range(0) is the Arg below).
  const auto keys = Keys(state.range(0));
  // Values fills row i with i, i+1, … as uint8_t, wrapping; for example, row 300 starts at 300 mod
  // 256 = 44.
  const auto rows = Rows(Values(keys.size(), 8));
  for (auto _ : state) {
    // The truncation between pushes is not timed, and every timed push starts from an empty table,
    // as the first one did.
    state.PauseTiming();
    backend->Empty();
    state.ResumeTiming();
    backend->store->BatchPushItems(keys, rows);
  }
  // Items are rows. For example, 5 iterations of 100,000 keys count 500,000 items, which the
  // library divides by real time to give items per second.
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_BatchGetItems(benchmark::State& state) {
  auto backend = Open(state);
  if (!backend) return;
  const auto keys = Keys(state.range(0));
  // The table is filled once, outside the timed loop, so only the reads are measured.
  backend->store->BatchPushItems(keys, Rows(Values(keys.size(), 8)));
  for (auto _ : state) benchmark::DoNotOptimize(backend->store->BatchGetItems(keys));
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_BatchPushVariable(benchmark::State& state) {
  auto backend = Open(state);
  if (!backend) return;
  const auto keys = Keys(state.range(0));
  const auto values = Values(keys.size(), 600);
  for (auto _ : state) {
    state.PauseTiming();
    backend->Empty();
    state.ResumeTiming();
    backend->store->BatchPushVariable(keys, values);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_BatchGetVariable(benchmark::State& state) {
  auto backend = Open(state);
  if (!backend) return;
  const auto keys = Keys(state.range(0));
  backend->store->BatchPushVariable(keys, Values(keys.size(), 600));
  for (auto _ : state) benchmark::DoNotOptimize(backend->store->BatchGetVariable(keys));
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// UseRealTime measures wall-clock time, which includes the time spent waiting for the server, not
// just this process's CPU time. MinTime keeps each benchmark running for at least 2 seconds.
BENCHMARK(BM_BatchPushItems)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_BatchGetItems)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_BatchPushVariable)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_BatchGetVariable)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
