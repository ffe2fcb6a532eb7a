/*
 * Tests the metadata side of EncryptedIndex against a core client kept in memory. It covers
 * post-filtering of a retrieved result, the per-field, per-cluster summaries that UpdateMetadata
 * stores, and pre-filtering, which shrinks the coarse quantizer to the clusters whose summaries
 * may match. Each fixture builds a core with a fresh name and key and hands it to an index with an
 * eight-cluster quantizer and a captured logger. The fixture keeps a raw pointer to that core, so
 * tests can read stored summary bytes directly or overwrite them. Tests check both returned values
 * and the exact logged lines.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "index/encrypted_index.h"
#include "metadata/captured_log.h"
#include "metadata/summary_buffer.h"

namespace ombrix {
namespace {

using ombrix_encrypted_index::QueryResult;
using internal::CentroidSummaries;
using internal::QuantizerModels;

// Summaries of fields that hold no number show their numeric range as min S and max -S, as the
// expectations below use.
constexpr double S = kSummarySentinel;

// A new index on the memory keystore with a fresh name and key.
std::unique_ptr<ombrix_encrypted_index::Client> MemoryCore() {
  // The counter persists across calls, so each core gets a new name and a key that differs from
  // the previous core's.
  static int created = 0;
  ombrix_encrypted_index::NewIndexConfig config;
  config.index_name = "metadata_filtering_" + std::to_string(++created);
  for (std::size_t i = 0; i < config.index_key.size(); ++i) config.index_key[i] = static_cast<uint8_t>(i * 7 + created);
  // All four locations are in memory, so nothing outlives the test process.
  config.index_location = config.config_location = config.items_location = config.data_location =
      DBConfig(Location::MEMORY);
  config.cpu_threads = 1;
  config.vocab_size = 8;
  config.payload_size = 4;
  return std::make_unique<ombrix_encrypted_index::Client>(config);
}

// One coarse quantizer of 8 clusters over 2 dimensions (row c is {c, 10c}) and one PQ codebook.
QuantizerModels EightClusters() {
  QuantizerModels models;
  std::vector<float> rows;
  // Row c is {c, 10c}, so a reduced quantizer's centroid data shows which clusters were kept; for
  // example, clusters 2 and 7 give {2, 20, 7, 70}.
  for (int c = 0; c < 8; ++c) {
    rows.push_back(static_cast<float>(c));
    rows.push_back(static_cast<float>(10 * c));
  }
  // Eight clusters over two columns give eight rows.
  models.coarse.push_back({8, Array2D<float>(std::move(rows), 2)});
  models.pq.push_back({2, Array2D<float>(std::vector<float>{1, 2, 3, 4}, 2)});
  return models;
}

// Reads the buffer stored for `field` and converts it into a map from cluster to summary.
CentroidSummaries Decode(const std::vector<uint8_t>& buffer, const std::string& field) {
  return internal::ConvertFlatBufferToStructMap(internal::ReadSummaryBuffer(buffer, field));
}

class MetadataFilteringTest : public ::testing::Test {
 protected:
  // Texts and clusters are parallel: text i belongs to cluster clusters[i].
  void Update(std::vector<std::string> texts, std::vector<uint32_t> clusters) {
    index.UpdateMetadata(texts, clusters);
  }
  std::vector<std::vector<uint8_t>> Stored(const std::vector<std::string>& fields) {
    // Reads the raw stored bytes through the core, bypassing the index, one buffer per requested
    // field in request order.
    return client->RetrieveCentroidMetadata(fields);
  }

  testing::CapturedLog log;
  std::unique_ptr<ombrix_encrypted_index::Client> owned = MemoryCore();
  // Taken before `index` is built, because the index's initializer moves `owned` away; members are
  // initialized in declaration order.
  ombrix_encrypted_index::Client* client = owned.get();
  // The index owns the core from here on, and `log` is declared first so it outlives the index.
  EncryptedIndex index{std::move(owned), EightClusters(), log.logger()};
};

// --- Post-filtering -------------------------------------------------------------------------

QueryResult FiveItems() {
  QueryResult r;
  r.item_ids = {"a", "b", "c", "d", "e"};
  // Offsets of two probed clusters: [0,3) holds a, b, c and [3,5) holds d, e.
  r.token_indices = {0, 3, 5};
  // Two payload bytes per item, in item order.
  r.payloads = Array2D<uint8_t>(std::vector<uint8_t>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}, 2);
  r.metadata = {R"({"k": 0})", R"({"k": 1})", R"({"k": 0})", R"({"k": 1})", R"({"k": 1})"};
  return r;
}

TEST_F(MetadataFilteringTest, PostFilteringCompactsTheResultAndItsOffsets) {
  const QueryResult retrieved = FiveItems();
  // With k = 1, b, d and e are kept: one item in the first range and two in the second, which
  // gives offsets {0, 1, 3}.
  const QueryResult filtered = index.PostFiltering(retrieved, R"({"k": 1})");
  EXPECT_EQ(filtered.item_ids, (std::vector<std::string>{"b", "d", "e"}));
  EXPECT_EQ(filtered.token_indices, (std::vector<uint64_t>{0, 1, 3}));
  EXPECT_EQ(filtered.payloads.rows, 3u);
  EXPECT_EQ(filtered.payloads.data, (std::vector<uint8_t>{1, 1, 3, 3, 4, 4}));
  EXPECT_EQ(filtered.metadata, (std::vector<std::string>{R"({"k": 1})", R"({"k": 1})", R"({"k": 1})"}));
  // The input result is left untouched.
  EXPECT_EQ(retrieved.item_ids.size(), 5u);
  EXPECT_NE(log.Text().find("[INFO] PostFiltering\n"), std::string::npos);

  // A probed cluster without kept items keeps an empty range.
  EXPECT_EQ(index.PostFiltering(retrieved, R"({"k": 0})").token_indices, (std::vector<uint64_t>{0, 2, 2}));

  // When nothing matches, every field is emptied, including the offsets and the payload width.
  const QueryResult none = index.PostFiltering(retrieved, R"({"k": 7})");
  EXPECT_TRUE(none.item_ids.empty());
  EXPECT_TRUE(none.token_indices.empty());
  EXPECT_EQ(none.payloads.rows, 0u);
  EXPECT_EQ(none.payloads.cols, 0u);
  EXPECT_TRUE(none.metadata.empty());
}

TEST_F(MetadataFilteringTest, PostFilteringReadsCandidatesPastTheEndOfTheMetadataAsCarryingNone) {
  // A retrieval leaves the metadata list short, or empty, where no later candidate carries any.
  QueryResult retrieved = FiveItems();
  // Now d and e have no metadata entry, so they fail k = 1 and pass "$exists": false, each kept
  // with an empty string. This gives offsets {0, 0, 2}.
  retrieved.metadata.resize(3);
  EXPECT_EQ(index.PostFiltering(retrieved, R"({"k": 1})").item_ids, (std::vector<std::string>{"b"}));
  const QueryResult without = index.PostFiltering(retrieved, R"({"k": {"$exists": false}})");
  EXPECT_EQ(without.item_ids, (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(without.metadata, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(without.token_indices, (std::vector<uint64_t>{0, 0, 2}));
  retrieved.metadata.clear();
  // With the list cleared, all five items lack k.
  EXPECT_EQ(index.PostFiltering(retrieved, R"({"k": {"$exists": false}})").item_ids, retrieved.item_ids);
}

TEST_F(MetadataFilteringTest, PostFilteringWithoutAFilterCopiesEvenUnparsableMetadata) {
  QueryResult retrieved = FiveItems();
  retrieved.metadata[2] = "{not json";
  // An empty string and "{}" both mean no filter, so the result is copied without parsing any
  // metadata.
  for (const std::string filters : {"", "{}"}) {
    const QueryResult copy = index.PostFiltering(retrieved, filters);
    EXPECT_EQ(copy.item_ids, retrieved.item_ids);
    EXPECT_EQ(copy.token_indices, retrieved.token_indices);
    EXPECT_EQ(copy.payloads.data, retrieved.payloads.data);
    EXPECT_EQ(copy.metadata, retrieved.metadata);
  }
  // With a filter, the unparsable item matches nothing and the others are still filtered.
  EXPECT_EQ(index.PostFiltering(retrieved, R"({"k": {"$exists": false}})").item_ids.size(), 0u);
  EXPECT_EQ(index.PostFiltering(retrieved, R"({"k": 0})").item_ids, (std::vector<std::string>{"a"}));
  // Metadata text that fails to parse is never written to the log.
  EXPECT_EQ(log.Text().find("not json"), std::string::npos);
}

TEST_F(MetadataFilteringTest, PostFilteringRefusesInconsistentResults) {
  QueryResult short_ids = FiveItems();
  // Four ids against five items and offsets.
  short_ids.item_ids.pop_back();
  try {
    index.PostFiltering(short_ids, R"({"k": 1})");
    ADD_FAILURE() << "kept an item without an id";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "Index out of bounds while filtering item_ids");
  }
  EXPECT_NE(log.Text().find("[CRITICAL] Index out of bounds while filtering item_ids\n"), std::string::npos);

  QueryResult no_payloads = FiveItems();
  // A result whose payload rows fall short is also refused; a filter that is not valid JSON is
  // refused as an invalid argument.
  no_payloads.payloads = Array2D<uint8_t>();
  EXPECT_THROW(index.PostFiltering(no_payloads, R"({"k": 1})"), std::out_of_range);
  EXPECT_THROW(index.PostFiltering(FiveItems(), "{bad"), std::invalid_argument);
}

// --- Summary update -------------------------------------------------------------------------

TEST_F(MetadataFilteringTest, UpdateMetadataStoresOneSummaryPerField) {
  // Texts 1 and 3 are blank and skipped without a warning. Text 4 is cut short and text 5 has a
  // number out of range, so both are skipped with a warning. As a result, "secret" is never
  // stored.
  Update({R"({"age": 15, "color": "red"})", "", R"({"age": 30, "address": {"city": "x"}})", "  ",
          R"({"age": )", R"({"secret": 1e999})"},
         {1, 1, 2, 2, 2, 3});
  const std::vector<std::string> fields = {"address", "address.city", "age", "color", "secret"};
  const auto buffers = Stored(fields);
  ASSERT_EQ(buffers.size(), 5u);
  // Only the first four fields have a buffer, and each buffer names its own field.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    ASSERT_FALSE(buffers[i].empty()) << fields[i];
    EXPECT_EQ(ombrix::metadata::GetMetadataCentroidList(buffers[i].data())->field()->str(), fields[i]);
  }
  // An object field gets a summary of its own, with no numbers and no hashes; its nested string is
  // stored under the dotted path as a CRC32 hash.
  EXPECT_EQ(Decode(buffers[0], "address"), (CentroidSummaries{{2, {2, S, -S, {}}}}));
  EXPECT_EQ(Decode(buffers[1], "address.city"), (CentroidSummaries{{2, {2, S, -S, {internal::ComputeCRC32("x")}}}}));
  // Numbers give a min and max per cluster: 15 in cluster 1 and 30 in cluster 2.
  EXPECT_EQ(Decode(buffers[2], "age"), (CentroidSummaries{{1, {1, 15, 15, {}}}, {2, {2, 30, 30, {}}}}));
  EXPECT_EQ(Decode(buffers[3], "color"), (CentroidSummaries{{1, {1, S, -S, {internal::ComputeCRC32("red")}}}}));
  EXPECT_TRUE(buffers[4].empty());

  const std::string text = log.Text();
  EXPECT_NE(text.find("[INFO] UpdateMetadata\n"), std::string::npos);
  EXPECT_NE(text.find("[WARNING] Skipping invalid JSON metadata at index 4: parse error 101 at byte 9\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[WARNING] Skipping invalid JSON metadata at index 5: number out of range"),
            std::string::npos);
  // Warnings carry neither the offending values nor item contents.
  EXPECT_EQ(text.find("1e999"), std::string::npos);
  EXPECT_EQ(text.find("content"), std::string::npos);

  // A value inside the stored summary leaves the stored bytes as they were; a new one widens it.
  Update({R"({"age": 15})"}, {1});
  EXPECT_EQ(Stored({"age"})[0], buffers[2]);
  Update({R"({"age": 40})"}, {1});
  EXPECT_EQ(Decode(Stored({"age"})[0], "age"), (CentroidSummaries{{1, {1, 15, 40, {}}}, {2, {2, 30, 30, {}}}}));
}

TEST(MetadataFilteringStandaloneTest, UpdateWithoutFieldsNeverReachesTheCore) {
  testing::CapturedLog log;
  // No core at all: this shows that texts without any object fields are dropped before any core
  // access.
  EncryptedIndex unconnected(nullptr, EightClusters(), log.logger());
  // Only "{}" is an object, and it has no fields; the other texts are blank, scalars, arrays or
  // strings.
  std::vector<std::string> texts = {"", "   ", "\t\n", "5", "[1,2]", "{}", R"("s")"};
  std::vector<uint32_t> clusters(texts.size(), 0);
  unconnected.UpdateMetadata(texts, clusters);
  EXPECT_NE(log.Text().find("[INFO] No valid metadata found to update, skipping metadata update\n"),
            std::string::npos);
  std::vector<std::string> one = {R"({"a": 1})"};
  // One text with a field, passed with seven clusters, throws instead of being skipped.
  EXPECT_THROW(unconnected.UpdateMetadata(one, clusters), std::invalid_argument);
}

// --- Pre-filtering --------------------------------------------------------------------------

TEST_F(MetadataFilteringTest, PreFilteringWithoutFieldsReturnsEveryCluster) {
  // No filter here names a field that can rule out a cluster, so all eight clusters and unchanged
  // models come back.
  for (const std::string filters : {"", R"({"$not": {"a": 1}})", R"({"$nor": [{"a": 1}]})", R"({"$or": []})"}) {
    const auto [ids, models] = index.PreFiltering(filters);
    EXPECT_EQ(ids, (std::vector<unsigned int>{0, 1, 2, 3, 4, 5, 6, 7})) << filters;
    EXPECT_EQ(models.coarse.at(0).centroids.data, EightClusters().coarse[0].centroids.data);
    EXPECT_EQ(models.pq.at(0).centroids.data, EightClusters().pq[0].centroids.data);
  }
  const std::string text = log.Text();
  // The empty filter logs one line, and the others reach the stored buffers, which are still
  // empty.
  EXPECT_NE(text.find("[INFO] No filters, returning all 8 centroids\n"), std::string::npos);
  EXPECT_NE(text.find("[INFO] Client metadata buffers are empty, returning all 8 centroids\n"), std::string::npos);
}

TEST_F(MetadataFilteringTest, PreFilteringReducesTheCoarseQuantizer) {
  // Ages 12 and 18 go to clusters 2 and 7, age 30 and red go to 5, and blue goes to 3.
  Update({R"({"age": 12})", R"({"age": 30, "color": "red"})", R"({"age": 18})", R"({"color": "blue"})"},
         {2, 5, 7, 3});
  const auto [ids, models] = index.PreFiltering(R"({"age": {"$lt": 20}})");
  EXPECT_EQ(ids, (std::vector<unsigned int>{2, 7}));
  ASSERT_EQ(models.coarse.size(), 1u);
  EXPECT_EQ(models.coarse[0].n_clusters, 2);
  EXPECT_EQ(models.coarse[0].centroids.rows, 2u);
  // Only the coarse quantizer shrinks, to the rows of clusters 2 and 7 in id order; the PQ
  // codebook is kept whole.
  EXPECT_EQ(models.coarse[0].centroids.data, (std::vector<float>{2, 20, 7, 70}));
  EXPECT_EQ(models.pq.at(0).centroids.data, EightClusters().pq[0].centroids.data);

  struct Case {
    std::string filter;
    std::vector<unsigned int> ids;
  };
  // Negations and absence tests cannot be disproved from summaries, so they keep all eight
  // clusters.
  const std::vector<Case> cases = {
      {R"({"color": "red"})", {5}},
      {R"({"$or": [{"color": "blue"}, {"age": {"$gte": 30}}]})", {3, 5}},
      {R"({"color": {"$exists": false}})", {0, 1, 2, 3, 4, 5, 6, 7}},
      {R"({"size": {"$exists": false}})", {0, 1, 2, 3, 4, 5, 6, 7}},
      {R"({"color": {"$nin": ["red"]}})", {0, 1, 2, 3, 4, 5, 6, 7}},
      {R"({"$not": {"color": "red"}})", {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index.PreFiltering(c.filter).first, c.ids) << c.filter;
  }
  // A value outside every stored range leaves an empty coarse quantizer.
  const auto [none, empty_models] = index.PreFiltering(R"({"age": 100})");
  EXPECT_EQ(empty_models.coarse.at(0).n_clusters, 0);
  EXPECT_EQ(empty_models.coarse.at(0).centroids.rows, 0u);
}

// A field without a stored summary (never held, or its summary removed) rules out no cluster
// where the items' own metadata decides after the search, and is held by no item elsewhere.
TEST_F(MetadataFilteringTest, AFieldWithoutSummaryRulesOutNoClusterWhereTheItemsDecide) {
  Update({R"({"age": 12})", R"({"age": 30})"}, {2, 5});
  const std::vector<unsigned int> all = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(index.PreFiltering(R"({"age": 12})").first, (std::vector<unsigned int>{2}));
  // A field with a stored summary raises no warning.
  EXPECT_EQ(log.Text().find("no stored summary"), std::string::npos);
  EXPECT_EQ(index.PreFiltering(R"({"size": 1})").first, all);
  // The "$and" is narrowed by age alone, because the summary-less "size" rules out nothing.
  EXPECT_EQ(index.PreFiltering(R"({"$and": [{"age": 30}, {"size": {"$gt": 1}}]})").first,
            (std::vector<unsigned int>{5}));
  // With the second argument false, a field without a summary counts as held by no item. Equality
  // then matches no cluster, and "$exists": false matches every cluster.
  EXPECT_EQ(index.PreFiltering(R"({"size": 1})", false).first, (std::vector<unsigned int>{}));
  EXPECT_EQ(index.PreFiltering(R"({"size": {"$exists": false}})", false).first, all);
  EXPECT_NE(log.Text().find("[WARNING] A filtered metadata field has no stored summary"), std::string::npos);
  // The warning does not name the field.
  EXPECT_EQ(log.Text().find("size"), std::string::npos);
}

// Numbers at the summaries' sentinel bound, and paths through empty keys, prune as any other.
TEST_F(MetadataFilteringTest, SentinelNumbersAndEmptyKeysNeverHideAMatch) {
  // Cluster 2 holds an array of three numbers, and cluster 4 holds two y values of opposite sign.
  // The empty key with "b" nested under it goes to cluster 6, reached by the path ".b", and a
  // top-level b goes to cluster 7.
  Update({R"({"x": [-9876543211, 9876543211, 3]})", R"({"y": -9876543211})", R"({"y": 9876543211})",
          R"({"": {"b": 1}})", R"({"b": 2})"},
         {2, 4, 4, 6, 7});
  EXPECT_EQ(index.PreFiltering(R"({"x": 3})").first, (std::vector<unsigned int>{2}));
  // 3 lies within cluster 4's y range, so the cluster is kept although no item holds 3.
  EXPECT_EQ(index.PreFiltering(R"({"y": 3})").first, (std::vector<unsigned int>{4}));
  EXPECT_EQ(index.PreFiltering(R"({"y": {"$gt": 9876543210}})").first, (std::vector<unsigned int>{4}));
  EXPECT_EQ(index.PreFiltering(R"({".b": 1})").first, (std::vector<unsigned int>{6}));
  EXPECT_EQ(index.PreFiltering(R"({"b": 2})").first, (std::vector<unsigned int>{7}));
  // Cluster 6's nested b is not a top-level b, and cluster 7 holds 2, so no cluster matches.
  EXPECT_EQ(index.PreFiltering(R"({"b": 1})").first, (std::vector<unsigned int>{}));
}

// The summary of one field stored under another's name is refused as damaged, by queries and by
// the merge of an ingest alike.
TEST_F(MetadataFilteringTest, ASummaryStoredUnderAnotherFieldIsDamaged) {
  Update({R"({"age": 12, "color": "red"})"}, {2});
  // Writes the age summary's bytes under the key of "color".
  client->AddCentroidMetadata({"color"}, {Stored({"age"})[0]});
  // Fields whose own summaries are intact still filter.
  EXPECT_EQ(index.PreFiltering(R"({"age": 12})").first, (std::vector<unsigned int>{2}));
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { index.PreFiltering(R"({"color": "red"})"); }, [&] { Update({R"({"color": "blue"})"}, {3}); }}) {
    try {
      attempt();
      ADD_FAILURE() << "read the summary of another field";
    } catch (const ombrix_encrypted_index::DamagedStoredValueError& e) {
      EXPECT_NE(std::string(e.what()).find("metadata summary of field 'color' of this index holds the summary of "
                                           "another field"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST_F(MetadataFilteringTest, PreFilteringWrapsEvaluationErrors) {
  // Bytes that are not a valid summary buffer, stored straight through the core.
  client->AddCentroidMetadata({"color"}, {{0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}});
  try {
    index.PreFiltering(R"({"color": "red"})");
    ADD_FAILURE() << "read a malformed summary";
  } catch (const std::runtime_error& e) {
    // The conversion error is wrapped with a "pre-filtering" prefix and logged as critical.
    EXPECT_EQ(std::string(e.what()).rfind("Error while pre-filtering: Error while converting buffer", 0), 0u)
        << e.what();
  }
  EXPECT_NE(log.Text().find("[CRITICAL] Error while pre-filtering: "), std::string::npos);
  // A rejected filter is passed on as it is, before anything is read: an "$in" or "$nin" without
  // an array among them, which a trained index could not test.
  EXPECT_THROW(index.PreFiltering(R"({"a": 1, "b": 2})"), std::invalid_argument);
  for (const char* filter : {R"({"color": {"$in": "red"}})", R"({"size": {"$nin": "red"}})"}) {
    try {
      index.PreFiltering(filter);
      ADD_FAILURE() << "accepted " << filter;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "$in/$nin requires an array");
    }
  }
}

// Cluster 12 lies beyond the quantizer's eight clusters, so only cluster 3 is kept.
TEST_F(MetadataFilteringTest, SummariesOfClustersBeyondTheQuantizerAreLeftOut) {
  Update({R"({"age": 1})", R"({"age": 1})"}, {3, 12});
  const auto [ids, models] = index.PreFiltering(R"({"age": 1})");
  EXPECT_EQ(ids, (std::vector<unsigned int>{3}));
  EXPECT_EQ(models.coarse.at(0).centroids.data, (std::vector<float>{3, 30}));

  // Ids are kept in the given order, and ids at or above the cluster count (8 and 4000000000) are
  // dropped.
  const QuantizerModels reduced = index.BuildFilteredQuantizers(EightClusters(), {7, 8, 2, 4000000000u});
  EXPECT_EQ(reduced.coarse.at(0).n_clusters, 2);
  EXPECT_EQ(reduced.coarse.at(0).centroids.data, (std::vector<float>{7, 70, 2, 20}));

  QuantizerModels flat;
  flat.coarse.push_back({0, Array2D<float>()});
  // A quantizer with no clusters is refused.
  EXPECT_THROW(index.BuildFilteredQuantizers(flat, {}), std::invalid_argument);
}

}  // namespace
}  // namespace ombrix
