// Upsert, query, get and delete through the index API on every backend: exact search before
// training against brute force, filters and included fields, refused batches and queries with
// their texts, ids repeated in one batch, GPU requests that this build cannot serve, and upserts
// and deletions stopped at their safe points.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "core/interruption.h"
#include "cpu_only/cuda_required.h"
#include "index/operations_fixture.h"

namespace ombrix_test {
namespace {

using ombrix::Array2D;
using ombrix::IndexIVFFlat;
using ombrix::QueryParams;
using testing::HasSubstr;

// An empty filter string means no filter.
QueryParams TopK(uint64_t k, std::string filters = "") {
  QueryParams params;
  params.top_k = k;
  params.filters = std::move(filters);
  return params;
}

// Values are taken row by row; for example, {1, 2, 3} with 3 columns is one row.
Array2D<float> Rows(std::vector<float> values, uint64_t cols) { return Array2D<float>(std::move(values), cols); }

class OperationsTest : public IndexApiTest {};

TEST_P(OperationsTest, UntrainedQueryIsExactAndTheFirstBatchFixesTheDimension) {
  // Dimension 0 is left to be fixed by the first upsert.
  auto index = Create(IndexIVFFlat(0));
  const ItemSet items = MakeItemSet("item", 300, 8, 7);
  UpsertAll(*index, items, 120);
  EXPECT_TRUE(log.Has("INFO", "Auto-detecting vector dimension: 8"));
  // 32 is eight float32 values of four bytes each.
  EXPECT_TRUE(log.Has("INFO", "Updated payload size to: 32"));
  EXPECT_EQ(index->Config().dimension(), 8u);
  EXPECT_EQ(index->NumVectors(), 300u);
  // On a server, a second client reads back the dimension fixed by the first batch.
  if (OnServer()) EXPECT_EQ(Load(0)->Config().dimension(), 8u);

  const ItemSet probes = MakeItemSet("query", 5, 8, 11);
  Array2D<float> queries = probes.vectors;
  QueryParams params = TopK(10);
  params.include = {ombrix::ResultFields::METADATA};
  const ombrix::QueryResults results = index->Query(queries, params);
  // Before training, the query must match the brute-force ids exactly, order included.
  const auto expected = BruteForce(items, probes.vectors, 10);
  for (uint64_t q = 0; q < 5; ++q) {
    EXPECT_EQ(RowIds(results, q), expected[q]) << "query " << q;
    ASSERT_EQ(results.metadata[q].size(), 10u);
    // Each metadata entry names its item, so the nearest hit's metadata contains the expected
    // first id.
    EXPECT_THAT(results.metadata[q][0], HasSubstr(expected[q][0]));
  }
}

TEST_P(OperationsTest, UntrainedFilterKeepsOnlyMatchingItems) {
  auto index = Create(IndexIVFFlat(4));
  const ItemSet items = MakeItemSet("item", 60, 4, 3);
  UpsertAll(*index, items);
  Array2D<float> queries = MakeItemSet("query", 2, 4, 5).vectors;
  // top_k is above the 20 items of group 1, so every match comes back.
  const auto results = index->Query(queries, TopK(100, R"({"group": {"$eq": 1}})"));
  for (uint64_t q = 0; q < 2; ++q) {
    EXPECT_EQ(results.counts[q], 20u);
    // substr(5) drops "item-" to recover i.
    for (const std::string& id : RowIds(results, q)) EXPECT_EQ(std::stoi(id.substr(5)) % 3, 1) << id;
  }
}

TEST_P(OperationsTest, RefusedUpsertsAndQueriesNameTheirFault) {
  auto index = Create(IndexIVFFlat(4));
  std::vector<float> four(4, 0.5f);
  struct Case {
    std::string name;
    std::function<void()> action;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ids and rows differ",
       [&] { auto v = Rows(four, 4); index->Upsert({"a", "b"}, v, {}, {}); },
       "Mismatch between the number of vectors and IDs."},
      {"no rows", [&] { Array2D<float> v; index->Upsert({}, v, {}, {}); }, "Vectors and IDs cannot be empty."},
      {"wrong dimension",
       [&] { auto v = Rows({1, 2, 3}, 3); index->Upsert({"a"}, v, {}, {}); },
       "The dimension of the vectors provided (3) doesn't match the index configuration (4)."},
      {"contents for other rows",
       [&] { auto v = Rows(four, 4); index->Upsert({"a"}, v, {{1}, {2}}, {}); },
       "Mismatch between the number of vectors and items."},
      {"no query rows", [&] { Array2D<float> q; index->Query(q, TopK(1)); }, "Query vectors cannot be empty."},
      {"query dimension",
       [&] { auto q = Rows({1, 2, 3}, 3); index->Query(q, TopK(1)); },
       "The dimension of the vectors provided (3) doesn't match the index configuration (4)."},
      // Squares and sums of these would overflow float32 (and NaN ranks nowhere): no row is stored.
      {"vector not finite",
       [&] { auto v = Rows({1, 2, 3, 4, 1, 2, std::nanf(""), 4}, 4); index->Upsert({"a", "b"}, v, {}, {}); },
       "The vector of the item at index 1 holds a value that is not finite in float32 (NaN, an infinity, or a "
       "magnitude above 3.4e38)."},
      {"vector too large",
       [&] { auto v = Rows({1, 2, 3, 4, 1, 2, 3, 2e19f}, 4); index->Upsert({"a", "b"}, v, {}, {}); },
       "The vector of the item at index 1 is too large for float32 distances: a vector of dimension 4 may have a "
       "squared norm of at most 1.06e+37 (3.4e38 / (8 x dimension))."},
      {"query too large",
       [&] { auto q = Rows({1, 2, 3, 4, -2e19f, 2, 3, 4}, 4); index->Query(q, TopK(1)); },
       "The query vector at row 1 is too large for float32 distances: a vector of dimension 4 may have a squared "
       "norm of at most 1.06e+37 (3.4e38 / (8 x dimension))."},
      {"payload not floats", [] { ombrix::convertBytesToFloats(std::vector<uint8_t>(6)); },
       "Byte vector size is not a multiple of float size."},
  };
  for (const Case& c : cases) {
    // Each case's exception text and its log are captured, and no case may store a row.
    const Outcome outcome = Observe(c.action, &log);
    EXPECT_EQ(outcome.error, c.text) << c.name;
  }
  // None of the refused batches stored any row.
  EXPECT_EQ(index->NumVectors(), 0u);

  auto unsized = Create(IndexIVFFlat(0));
  auto q = Rows(four, 4);
  // An index of dimension 0 cannot be queried before its first upsert.
  EXPECT_EQ(FailureText([&] { unsized->Query(q, TopK(1)); }),
            "Index dimension is not set. Please upsert vectors first to auto-detect dimension.");
  // After deletion, upsert, query and get all throw.
  unsized->DeleteIndex();
  auto v = Rows(four, 4);
  EXPECT_THROW(unsized->Upsert({"a"}, v, {}, {}), std::logic_error);
  EXPECT_THROW(unsized->Query(q, TopK(1)), ombrix::NotConnectedError);
  EXPECT_THROW(unsized->Get({"a"}, {}), ombrix::NotConnectedError);
}

TEST_P(OperationsTest, AnIdRepeatedInOneBatchKeepsItsLastRow) {
  auto index = Create(IndexIVFFlat(2));
  auto vectors = Rows({1, 1, 2, 2, 3, 3}, 2);
  // "a" appears at rows 0 and 2 of one batch.
  const Outcome outcome = Observe([&] {
    index->Upsert({"a", "b", "a"}, vectors, {{'x'}, {'y'}, {'z'}}, {R"({"v":1})", R"({"v":2})", R"({"v":3})"});
  });
  // The duplicate is reported through the index's logger only, not to standard error.
  EXPECT_TRUE(outcome.stderr_lines.empty()) << "reported through the index's logger only";
  EXPECT_TRUE(log.Has("WARNING", "Warning: Duplicate IDs detected. Skipping duplicate IDs."));
  EXPECT_EQ(index->NumVectors(), 2u);
  const auto items = index->Get({"a", "b"}, {});
  ASSERT_EQ(items.size(), 2u);
  // The last row for "a" wins: vector {3, 3}, contents 'z' and v 3.
  EXPECT_EQ(items[0].vector, (std::vector<float>{3, 3}));
  EXPECT_EQ(items[0].contents, (std::vector<uint8_t>{'z'}));
  EXPECT_EQ(items[0].metadata, R"({"v":3})");
  auto query = Rows({3, 3}, 2);
  // "a" lies at distance 0 from the query, so it ranks before "b".
  EXPECT_EQ(RowIds(index->Query(query, TopK(5)), 0), (std::vector<std::string>{"a", "b"}));
}

TEST_P(OperationsTest, GetReturnsAskedFieldsInRequestOrderAndDeleteRemovesItems) {
  auto index = Create(IndexIVFFlat(4));
  const ItemSet items = MakeItemSet("item", 10, 4, 9);
  UpsertAll(*index, items);
  // A missing id is skipped, and the repeated "item-3" is returned once, in the order of first
  // request.
  const auto all = index->Get({"item-3", "missing", "item-1", "item-3"}, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "item-3");
  EXPECT_EQ(all[1].id, "item-1");
  EXPECT_EQ(all[0].vector, std::vector<float>(items.vectors.row(3), items.vectors.row(3) + 4));
  EXPECT_EQ(all[1].contents, items.contents[1]);
  EXPECT_EQ(all[1].metadata, items.metadata[1]);
  // Only the requested field is filled; the others are left empty.
  const auto only_metadata = index->Get({"item-2"}, {ombrix::ItemFields::METADATA});
  ASSERT_EQ(only_metadata.size(), 1u);
  EXPECT_TRUE(only_metadata[0].vector.empty());
  EXPECT_TRUE(only_metadata[0].contents.empty());
  EXPECT_EQ(only_metadata[0].metadata, items.metadata[2]);
  EXPECT_TRUE(index->Get({}, {}).empty());

  index->Delete({"item-3", "item-4"});
  EXPECT_TRUE(index->Get({"item-3", "item-4"}, {}).empty());
  Array2D<float> query = Rows(std::vector<float>(items.vectors.row(3), items.vectors.row(3) + 4), 4);
  const std::vector<std::string> found = RowIds(index->Query(query, TopK(10)), 0);
  // Eight of the ten items remain, so a top-10 query returns eight, with no blank ids.
  EXPECT_EQ(found.size(), 8u);
  EXPECT_THAT(found, testing::Not(testing::Contains("item-3")));
  EXPECT_THAT(found, testing::Not(testing::Contains("")));
}

TEST_P(OperationsTest, GpuRequestsFailWithTheCudaTextBeforeAnythingIsStored) {
  auto gpu_client = MakeClient(GetParam(), ombrix::GPUConfig::UPSERT);
  // Recorded in `created` so that TearDown removes it from the servers.
  created.push_back({FreshIndexName("api"), RandomKey()});
  auto index = gpu_client->CreateIndex(created.back().name, created.back().key, IndexIVFFlat(0), std::nullopt,
                                       std::nullopt, &log.logger());
  auto vectors = Rows({1, 2}, 2);
  EXPECT_EQ(FailureText([&] { index->Upsert({"a"}, vectors, {}, {}); }),
            std::string("Error ingesting: ") + ombrix::internal::cpu_only::kCudaRequiredMessage);
  EXPECT_EQ(index->NumVectors(), 0u);
  EXPECT_EQ(index->Config().dimension(), 0u);

  auto query_client = MakeClient(GetParam(), ombrix::GPUConfig::QUERY);
  created.push_back({FreshIndexName("api"), RandomKey()});
  auto queried = query_client->CreateIndex(created.back().name, created.back().key, IndexIVFFlat(2), std::nullopt,
                                           std::nullopt, &log.logger());
  // Upsert works on this client; only the query requests the GPU.
  queried->Upsert({"a"}, vectors, {}, {});
  auto query = Rows({1, 2}, 2);
  EXPECT_EQ(FailureText([&] { queried->Query(query, TopK(1)); }), ombrix::internal::cpu_only::kCudaRequiredMessage);
}

// The first `count` items of a set.
ItemSet Head(const ItemSet& items, size_t count) {
  ItemSet head{{items.ids.begin(), items.ids.begin() + count},
               Array2D<float>(count, items.vectors.cols),
               {items.contents.begin(), items.contents.begin() + count},
               {items.metadata.begin(), items.metadata.begin() + count}};
  // Copies the first count rows as one block.
  std::copy(items.vectors.row(0), items.vectors.row(count), head.vectors.row(0));
  return head;
}

// A check that stops the call at its safe point number `stopping` (counted from 1); each safe
// point asks it, as it takes longer than the interval between two questions.
std::function<bool()> StopsAtSafePoint(int stopping) {
  // Each safe point calls the check once. Sleeping one interval makes sure the next safe point
  // asks again, and the check returns true only on call number `stopping`.
  return [stopping, asked = 0]() mutable {
    std::this_thread::sleep_for(ombrix::kInterruptionCheckInterval);
    return ++asked == stopping;
  };
}

TEST_P(OperationsTest, AStoppedUpsertKeepsTheWholeSlicesItStoredAndAStoppedDeletionKeepsTheIndex) {
  // Stopping at the second safe point should leave exactly the first slice stored.
  constexpr size_t kSlice = 10000;  // items an upsert stores before its next safe point
  auto index = Create(IndexIVFFlat(4));
  const ItemSet items = MakeItemSet("item", 2 * kSlice, 4, 9);
  // Copied, because upsert may take the vectors it is given.
  Array2D<float> vectors = items.vectors;
  {
    // The check applies only within this scope.
    const ombrix::InterruptionCheck second_slice_stops(StopsAtSafePoint(2));
    EXPECT_THROW(index->Upsert(items.ids, vectors, items.contents, items.metadata), ombrix::InterruptedError);
  }
  const ItemSet stored = Head(items, kSlice);
  EXPECT_EQ(index->NumVectors(), kSlice);
  std::vector<std::string> listed = index->ListIDs();
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = stored.ids;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  ExpectEveryItemFound(*index, stored);
  // None of the second slice was stored.
  EXPECT_TRUE(index->Get({items.ids.begin() + kSlice, items.ids.end()}, {}).empty());

  // Copied again for the next upsert, since the previous call may have taken the array.
  vectors = items.vectors;
  index->Upsert(items.ids, vectors, items.contents, items.metadata);
  EXPECT_EQ(index->ListIDs().size(), items.ids.size());
  {
    const ombrix::InterruptionCheck stops_at_once(StopsAtSafePoint(1));
    // Stopped at its first safe point, the deletion leaves every id, both locally and as seen by a
    // second client on a server.
    EXPECT_THROW(index->DeleteIndex(), ombrix::InterruptedError);
  }
  EXPECT_EQ(index->ListIDs().size(), items.ids.size());
  if (OnServer()) EXPECT_EQ(Load(0)->ListIDs().size(), items.ids.size());
  index->DeleteIndex();
  // Once the index is deleted, loading it by name and key fails.
  if (OnServer()) EXPECT_NE(FailureText([&] { Load(0); }), "");
}

// Runs every test once per backend, each named by BackendParamName.
INSTANTIATE_TEST_SUITE_P(Backends, OperationsTest,
                         testing::Values(BackendKind::kMemory, BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

}  // namespace
}  // namespace ombrix_test
