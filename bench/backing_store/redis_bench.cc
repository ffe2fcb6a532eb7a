// Batch throughput of the Redis keystore against the server in OMBRIX_TEST_REDIS, side by side
// with the same work done by hand through hiredis (a raw pipelined HSET loop, one raw HMGET):
// BatchPushItems/BatchGetItems of 100,000 8-byte values and BatchPushVariable/BatchGetVariable of
// 10,000 600-byte values, in items (rows) per second. The pushes run a third time on a keystore
// whose writes are guarded (GuardWrites: one server-side script per batch that checks the guard
// entry first). At the end it prints keystore/raw and guarded/keystore ratios.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backing_store/batch_inputs.h"
#include "backing_store/redis_connection.h"
#include "backing_store/redis_keystore.h"
#include "backing_store/redis_layout.h"

namespace {

using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::internal::backing_store::Bytes;
using ombrix_encrypted_index::internal::backing_store::LittleEndianBytes;
using ombrix_encrypted_index::internal::backing_store::ParseConnectionString;
using ombrix_encrypted_index::internal::backing_store::RedisContextPtr;
using ombrix_encrypted_index::internal::backing_store::RedisKeystore;
using ombrix_encrypted_index::internal::backing_store::RedisReplyPtr;
using ombrix_encrypted_index::internal::backing_store::SendRedisCommand;
using ombrix_encrypted_index::internal::backing_store::StoreHashKey;
using ombrix_encrypted_index::internal::backing_store::StoreId;
using ombrix_encrypted_index::internal::backing_store::WriteGuard;

// Only an identifier: the keystore, the two hash names in Backend and the WriteGuard all take this
// same value, and they must stay in step.
constexpr uint64_t kHashedIndexName = 0x5EED5EED5EED5EEDull;
constexpr BackingStoreType kRole = BackingStoreType::DATA;
// Field under which BM_Push writes the guard entry before each guarded push; WriteGuard is given
// the same key.
constexpr uint64_t kGuardKey = 44;
// Sixteen bytes, each 7. They are stored as the guard entry's value and also handed to WriteGuard,
// so the two match.
const Bytes kIdentity(16, 7);
// The baseline writes into its own hash, separate from the keystore's, and Empty deletes it as
// well.
const std::string kRawHash = "ombrix_bench_raw";

// The keystore under test and a raw connection for the baseline and for emptying hashes.
struct Backend {
  std::unique_ptr<RedisKeystore> store;
  RedisContextPtr raw;
  // Both names come from StoreHashKey over the same index name, with the DATA and INDEX roles, so
  // Empty can delete them by name.
  std::string store_hash = StoreHashKey(StoreId(kHashedIndexName, kRole));
  std::string guard_hash = StoreHashKey(StoreId(kHashedIndexName, BackingStoreType::INDEX));

  // Leaves nothing behind in the server: tests that share it read every hash it holds.
  ~Backend() {
    // Empty needs the raw connection, so it runs only when one exists.
    if (raw) Empty();
  }

  void Empty() {
    // A single DEL removes the keystore, raw and guard hashes together. Each %b takes a pointer
    // and a length, so the names are sent byte for byte.
    SendRedisCommand(raw.get(), "DEL %b %b %b", store_hash.data(), store_hash.size(), kRawHash.data(),
                     kRawHash.size(), guard_hash.data(), guard_hash.size());
  }
};

std::unique_ptr<Backend> Open(benchmark::State& state) {
  const char* connection = std::getenv("OMBRIX_TEST_REDIS");
  if (connection == nullptr) {
    state.SkipWithError("OMBRIX_TEST_REDIS is not set");
    return nullptr;
  }
  auto backend = std::make_unique<Backend>();
  backend->store = std::make_unique<RedisKeystore>(
      ombrix::DBConfig(ombrix::Location::REDIS, "ombrix_bench_config", connection), "bench",
      kHashedIndexName, kRole);
  // Host and port are read with at, so the connection string must carry both, and the port must
  // parse as an integer for stoi.
  auto params = ParseConnectionString(connection);
  backend->raw.reset(redisConnect(params.at("host").c_str(), std::stoi(params.at("port"))));
  // Clears any hashes a previous run left on the server before anything is measured.
  backend->Empty();
  return backend;
}

using ombrix_bench::Keys;
using ombrix_bench::Rows;
using ombrix_bench::Values;

// The baseline push: one HSET per value appended with redisAppendCommand, then every reply read.
void RawPipelinedPush(redisContext* raw, const std::vector<uint64_t>& keys,
                      const std::vector<Bytes>& values) {
  // redisAppendCommand only buffers the commands. The first redisGetReply sends the whole buffer,
  // so all the HSETs travel as one pipeline.
  for (size_t i = 0; i < keys.size(); ++i) {
    auto field = LittleEndianBytes(keys[i]);
    redisAppendCommand(raw, "HSET %b %b %b", kRawHash.data(), kRawHash.size(), field.data(),
                       field.size(), values[i].data(), values[i].size());
  }
  // Exactly one reply is read per appended command; any left unread would be taken as the replies
  // to later commands on this connection.
  for (size_t i = 0; i < keys.size(); ++i) {
    void* reply = nullptr;
    redisGetReply(raw, &reply);
    freeReplyObject(reply);
  }
}

// The baseline read: one HMGET naming every field.
RedisReplyPtr RawGet(redisContext* raw, const std::vector<uint64_t>& keys) {
  // argv keeps pointers into these arrays. The reserve stops push_back from reallocating, which
  // would move the arrays and leave those pointers dangling.
  std::vector<std::array<char, 8>> fields;
  fields.reserve(keys.size());
  std::vector<const char*> argv = {"HMGET", kRawHash.data()};
  // 5 is the length of "HMGET". Every field that follows is 8 bytes.
  std::vector<size_t> lengths = {5, kRawHash.size()};
  for (uint64_t key : keys) {
    fields.push_back(LittleEndianBytes(key));
    argv.push_back(fields.back().data());
    lengths.push_back(8);
  }
  return RedisReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(raw, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

enum class Path { kKeystore, kRaw, kGuarded };

void BM_Push(benchmark::State& state, Path path, bool fixed_width) {
  auto backend = Open(state);
  if (!backend) return;
  const auto keys = Keys(state.range(0));
  const auto values = Values(keys.size(), state.range(1));
  const auto rows = Rows(values);
  // The value width is set before any push; it is state.range(1), that is 8 or 600.
  backend->store->SetValueSize(state.range(1));
  // The guard is attached once, before the loop, and so covers every timed push of the guarded
  // variant.
  if (path == Path::kGuarded) backend->store->GuardWrites(WriteGuard{kHashedIndexName, kGuardKey, kIdentity, ""});
  for (auto _ : state) {
    state.PauseTiming();
    // Empty also deletes the guard hash, so the guard entry is written again, untimed, before each
    // guarded push.
    backend->Empty();
    if (path == Path::kGuarded) {
      const auto field = LittleEndianBytes(kGuardKey);
      SendRedisCommand(backend->raw.get(), "HSET %b %b %b", backend->guard_hash.data(), backend->guard_hash.size(),
                       field.data(), field.size(), kIdentity.data(), kIdentity.size());
    }
    state.ResumeTiming();
    // The raw baseline takes the values as vectors; the fixed-width keystore path takes the same
    // bytes as the rows matrix.
    if (path == Path::kRaw) {
      RawPipelinedPush(backend->raw.get(), keys, values);
    } else if (fixed_width) {
      backend->store->BatchPushItems(keys, rows);
    } else {
      backend->store->BatchPushVariable(keys, values);
    }
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_Get(benchmark::State& state, Path path, bool fixed_width) {
  auto backend = Open(state);
  if (!backend) return;
  const auto keys = Keys(state.range(0));
  const auto values = Values(keys.size(), state.range(1));
  backend->store->SetValueSize(state.range(1));
  // Both the keystore and the raw hash are filled once, untimed. The keystore is filled through
  // BatchPushVariable for both widths, and BatchGetItems then reads those same entries.
  backend->store->BatchPushVariable(keys, values);
  RawPipelinedPush(backend->raw.get(), keys, values);
  for (auto _ : state) {
    if (path == Path::kRaw) {
      benchmark::DoNotOptimize(RawGet(backend->raw.get(), keys));
    } else if (fixed_width) {
      benchmark::DoNotOptimize(backend->store->BatchGetItems(keys));
    } else {
      benchmark::DoNotOptimize(backend->store->BatchGetVariable(keys));
    }
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// These suffixes must match the strings RatioReporter searches for and substitutes; "/keystore" is
// the 9 characters it replaces.
const char* PathName(Path path) {
  switch (path) {
    case Path::kRaw:
      return "/raw_hiredis";
    case Path::kGuarded:
      return "/guarded";
    default:
      return "/keystore";
  }
}

// The guarded variant is registered only when guarded_too is set, which the pushes do. The library
// appends the arguments and /real_time, for example "BatchPushItems/keystore/100000/8/real_time",
// and those suffixes carry over when Finalize swaps the path part.
void Register(const char* name, void (*run)(benchmark::State&, Path, bool), bool fixed_width,
              int64_t count, int64_t width, bool guarded_too = false) {
  for (Path path : {Path::kKeystore, Path::kRaw, Path::kGuarded}) {
    if (path == Path::kGuarded && !guarded_too) continue;
    std::string full = std::string(name) + PathName(path);
    benchmark::RegisterBenchmark(full.c_str(), run, path, fixed_width)
        ->Args({count, width})
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->UseRealTime();
  }
}

// Console output plus, at the end, items/s of each keystore run divided by its raw twin.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Console colours and other formatting are used only when stdout is a terminal.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto rate = run.counters.find("items_per_second");
      // Each run's items_per_second is recorded under its full name; a later run with the same
      // name overwrites it.
      if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, rate] : rates_) {
      auto at = name.find("/keystore");
      if (at == std::string::npos) continue;
      std::string raw = name;
      raw.replace(at, 9, "/raw_hiredis");
      // A keystore run whose raw twin did not run, for example because a filter excluded it,
      // prints no ratio.
      if (rates_.count(raw) == 0) continue;
      std::printf("ratio %-40s keystore %.0f items/s, raw %.0f items/s: %.2f of raw\n",
                  name.c_str(), rate, rates_[raw], rate / rates_[raw]);
      std::string guarded = name;
      guarded.replace(at, 9, "/guarded");
      // This check comes after the raw one, so the guarded ratio also needs the raw twin to have
      // run; only the pushes have a guarded variant.
      if (rates_.count(guarded) == 0) continue;
      std::printf("ratio %-40s guarded %.0f items/s: %.2f of unguarded\n", guarded.c_str(), rates_[guarded],
                  rates_[guarded] / rate);
    }
  }

 private:
  // Being a std::map, it prints the ratios in name order.
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  Register("BatchPushItems", BM_Push, true, 100000, 8, true);
  Register("BatchGetItems", BM_Get, true, 100000, 8);
  Register("BatchPushVariable", BM_Push, false, 10000, 600, true);
  Register("BatchGetVariable", BM_Get, false, 10000, 600);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
