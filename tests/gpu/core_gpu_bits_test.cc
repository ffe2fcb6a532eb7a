// The encrypted index core of the GPU build with its GPU bits set: ingestion (upsert bit) and
// query-token generation (query bit) reach the GPU token twins, which on this machine fail with
// the runtime's error; without the bits the core stays on the CPU.
#include "encrypted_index/client_fixture.h"
#include "gpu/cuda_unavailable.h"

namespace ombrix_test {
namespace {

using ombrix_encrypted_index::Client;

constexpr uint64_t kPayload = 8;

TEST(CoreGpuBitsTest, UpsertAndQueryBitsReachTheGpuTokens) {
  if (ombrix::testing::DeviceAvailable()) GTEST_SKIP() << "a CUDA device is present";
  const std::string no_driver = "CUDA kernel launch error: " + ombrix::testing::NoDriverText();
  auto config = NewConfig(BackendKind::kMemory, "gpu", RandomKey(), 2, kPayload);
  const std::vector<TestItem> items = MakeItems("g", 4, 2, kPayload);

  config.gpu_operations = 1;
  Client upserting(config);
  auto batch = MakeBatch(items, kPayload, false, false);
  EXPECT_EQ(FailureText([&] { upserting.AddItems(batch); }), no_driver);

  config.gpu_operations = 4;
  Client querying(config);
  batch = MakeBatch(items, kPayload, false, false);
  querying.AddItems(batch);
  std::vector<uint32_t> probed = {0, 1};
  EXPECT_EQ(FailureText([&] { querying.RetrieveNeighbors(probed); }), no_driver);

  config.gpu_operations = 2;  // training only: the core itself stays on the CPU
  Client training(config);
  batch = MakeBatch(items, kPayload, true, false);
  training.AddItems(batch);
  const auto result = training.RetrieveNeighbors(probed);
  EXPECT_EQ(EntriesOfToken(result, 0), ExpectedEntries(items, 0, kPayload));
  EXPECT_EQ(EntriesOfToken(result, 1), ExpectedEntries(items, 1, kPayload));
}

}  // namespace
}  // namespace ombrix_test
