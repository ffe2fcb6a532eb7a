// The stored index configuration: what the writer puts into a buffer, what the reader makes of
// it, and which buffers the reader refuses (without changing the index object).
#include <gtest/gtest.h>

#include <stdexcept>

#include "index/config_serialization.h"
#include "index/encrypted_index.h"

namespace ombrix {
namespace {

using internal::Quantizer;
using internal::QuantizerModels;

// Fills rows*cols floats counting up from `first` in steps of 0.5, so MakeQuantizer(1, 1, 3, 2.0f)
// gives {2.0, 2.5, 3.0}, the values checked after every refused read. The Array2D receives only
// the flat data and the column count.
Quantizer MakeQuantizer(int32_t n_clusters, uint64_t rows, uint64_t cols, float first) {
  std::vector<float> values(rows * cols);
  for (size_t i = 0; i < values.size(); ++i) values[i] = first + 0.5f * static_cast<float>(i);
  return {n_clusters, Array2D<float>(std::move(values), cols)};
}

// An index object without a core whose state the tests set directly.
class StoredConfigTest : public ::testing::Test {
 protected:
  // Starts from a blank index and sets each stored field directly. It keeps config.clone() rather
  // than the caller's object, so a test's local configuration may go out of scope afterwards.
  std::unique_ptr<EncryptedIndex> Index(const std::string& name, const IndexConfig& config,
                                        QuantizerModels models = {}, bool trained = false, uint32_t version = 0) {
    auto index = Blank();
    index->quantizer_models = std::move(models);
    index->index_name = name;
    index->index_config = config.clone();
    index->is_trained = trained;
    index->quantizer_version = version;
    return index;
  }
  // The null core and empty models are enough because these tests only write and read the stored
  // fields and never reach the core.
  std::unique_ptr<EncryptedIndex> Blank() {
    return std::make_unique<EncryptedIndex>(nullptr, QuantizerModels{}, Logger::instance());
  }
};

// Copies the finished bytes [pointer, pointer + size) into an owned vector, so the result outlives
// the builder.
std::vector<unsigned char> Finish(flatbuffers::FlatBufferBuilder& builder) {
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST_F(StoredConfigTest, TrainedIvfPqReadsBackWhole) {
  // The shapes below follow this configuration: 3 coarse centroids (n_lists) of 8 columns
  // (dimension), and 4 PQ quantizers (pq_dim) of 64 centroids (2^6 for 6 bits), each with 8 / 4 =
  // 2 columns.
  IndexIVFPQ config(8, 4, 6);
  config.metric = DistanceMetric::Cosine;
  config.n_lists(3);
  config.embedding_model = "all-MiniLM-L6-v2";
  QuantizerModels models;
  models.coarse.push_back(MakeQuantizer(3, 3, 8, 1.0f));
  for (int s = 0; s < 4; ++s) models.pq.push_back(MakeQuantizer(64, 64, 2, static_cast<float>(s)));
  // Copied before `models` is moved into the index, so there is something left to compare against.
  const QuantizerModels expected = models;
  const auto bytes = Index("docs", config, std::move(models), true, 7)->SerializeIndexClass();

  auto read = Blank();
  read->DeserializeIndexClass(bytes);
  EXPECT_EQ(read->index_name, "docs");
  ASSERT_NE(read->index_config, nullptr);
  EXPECT_EQ(read->index_config->index_type, IndexType::IVFPQ);
  EXPECT_EQ(read->index_config->dimension(), 8u);
  EXPECT_EQ(read->index_config->metric, DistanceMetric::Cosine);
  EXPECT_EQ(read->index_config->n_lists(), 3u);
  EXPECT_EQ(read->index_config->pq_dim(), 4u);
  EXPECT_EQ(read->index_config->pq_bits(), 6u);
  EXPECT_EQ(read->index_config->embedding_model, "all-MiniLM-L6-v2");
  EXPECT_TRUE(read->is_trained);
  EXPECT_EQ(read->quantizer_version, 7u);
  // Compares count, cluster number, shape and every float by exact equality, so stored centroids
  // must read back bit for bit.
  const auto same = [](const std::vector<Quantizer>& a, const std::vector<Quantizer>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].n_clusters, b[i].n_clusters);
      EXPECT_EQ(a[i].centroids.rows, b[i].centroids.rows);
      EXPECT_EQ(a[i].centroids.cols, b[i].centroids.cols);
      EXPECT_EQ(a[i].centroids.data, b[i].centroids.data);
    }
  };
  same(read->quantizer_models.coarse, expected.coarse);
  same(read->quantizer_models.pq, expected.pq);
  // Writing the read index again must reproduce the original bytes, so nothing the writer stores
  // is lost or reordered by a round trip.
  EXPECT_EQ(read->SerializeIndexClass(), bytes);
}

TEST_F(StoredConfigTest, NewIndexWithoutDimensionStoresOnlyWhatIsSet) {
  // Dimension 0, an untrained index and version 0 are the values this test expects the writer to
  // leave out of the buffer.
  const auto bytes = Index("fresh", IndexIVFFlat(0))->SerializeIndexClass();
  const config::OVSConfig* stored = internal::VerifiedOVSConfig(bytes);
  ASSERT_NE(stored, nullptr);
  // Generated tables derive privately from flatbuffers::Table; its field test shows what is written.
  const auto* root = reinterpret_cast<const flatbuffers::Table*>(stored);
  EXPECT_FALSE(root->CheckField(config::OVSConfig::VT_IS_TRAINED));
  EXPECT_FALSE(root->CheckField(config::OVSConfig::VT_QUANTIZER_VERSION));
  const auto* stored_config = reinterpret_cast<const flatbuffers::Table*>(stored->index_config());
  EXPECT_FALSE(stored_config->CheckField(config::IndexConfig::VT_DIMENSION));
  EXPECT_FALSE(stored_config->CheckField(config::IndexConfig::VT_PQ_DIM));
  // An empty text is still written as a present field, unlike zero numbers; this is what separates
  // it from the "no model" buffer that the reader refuses.
  EXPECT_TRUE(stored_config->CheckField(config::IndexConfig::VT_EMBEDDING_MODEL));
  EXPECT_EQ(stored->index_config()->embedding_model()->str(), "");
  // Both model vectors are written even when they are empty.
  ASSERT_NE(stored->quantizer_models()->coarse(), nullptr);
  EXPECT_EQ(stored->quantizer_models()->coarse()->size(), 0u);
  ASSERT_NE(stored->quantizer_models()->pq(), nullptr);

  // The target already holds a different name, type, dimension, model, trained flag and version.
  // Reading must replace every one of them, which means resetting is_trained to false and the
  // version to 0 when those fields are absent.
  auto read = Index("old", IndexIVF(5), {{MakeQuantizer(1, 1, 5, 0)}, {}}, true, 3);
  read->DeserializeIndexClass(bytes);
  EXPECT_EQ(read->index_name, "fresh");
  EXPECT_EQ(read->index_config->index_type, IndexType::IVFFLAT);
  EXPECT_EQ(read->index_config->dimension(), 0u);
  EXPECT_EQ(read->index_config->embedding_model, "");
  EXPECT_FALSE(read->is_trained);
  EXPECT_EQ(read->quantizer_version, 0u);
  EXPECT_TRUE(read->quantizer_models.coarse.empty());
  EXPECT_TRUE(read->quantizer_models.pq.empty());
}

// The bytes of one fixed configuration, as every run and every build must write them.
TEST_F(StoredConfigTest, FixedConfigurationHasFixedBytes) {
  IndexIVFFlat config(2);
  config.n_lists(2);
  QuantizerModels models;
  models.coarse.push_back(MakeQuantizer(2, 2, 2, 1.0f));
  // Fixed inputs: name "fixed", IVFFlat with dimension 2 and n_lists 2, one 2x2 coarse quantizer
  // {1.0, 1.5, 2.0, 2.5}, trained, version 1.
  const auto bytes = Index("fixed", config, std::move(models), true, 1)->SerializeIndexClass();
  std::string hex;
  // Turns each byte into two lowercase digits with the high nibble first, so 0x1c becomes "1c".
  for (unsigned char b : bytes) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  // The OVSConfig fields were added in the order quantizer_version, quantizer_models, index_config,
  // index_name, is_trained: the builder places them at falling offsets 20, 16, 12, 8 and 7.
  EXPECT_EQ(hex,
      "1400000000000e00180008000c001000070014000e00000000000001100000007c0000001c000000"
      "0100000005000000666978656400000008000c0004000800080000000c0000000400000000000000"
      "010000001000000000000a001000040008000c000a00000002000000020000000400000004000000"
      "0000803f0000c03f0000004000002040000012001800040008000c00100000000000140012000000"
      "2c000000020000001400000002000000040000000000000000000000090000004575636c69646561"
      "6e00000007000000495646464c415400");
}

// --- Buffers the reader refuses or reads in its own way ----------------------------------------

// What a hand-built buffer holds; null texts leave the field out.
struct Fields {
  // A null text becomes offset 0, which the generated Create functions skip, so that field is
  // absent from the buffer.
  const char* name = "stored";
  bool with_config = true;
  const char* type = "IVF";
  const char* metric = "Euclidean";
  const char* model = "";
  // A value of 0 equals the field's default, so the generated builder does not write it.
  uint32_t n_lists = 2;
  uint32_t pq_dim = 0;
  bool with_models = true;
  bool with_quantizer_data = true;
  // With the defaults, 4 floats over 2 columns give 2 centroid rows.
  uint32_t floats = 4;
  uint32_t columns = 2;
};

// Creates strings and vectors before the tables that point to them, because a FlatBufferBuilder
// cannot start a child object while a parent table is open. f.pq_dim fills two arguments of the
// IndexConfig.
std::vector<unsigned char> Build(const Fields& f) {
  flatbuffers::FlatBufferBuilder builder;
  flatbuffers::Offset<config::IndexConfig> index_config;
  if (f.with_config) {
    const auto type = f.type ? builder.CreateString(f.type) : 0;
    const auto metric = f.metric ? builder.CreateString(f.metric) : 0;
    const auto model = f.model ? builder.CreateString(f.model) : 0;
    index_config = config::CreateIndexConfig(builder, type, 4, metric, f.n_lists, f.pq_dim, f.pq_dim, model);
  }
  flatbuffers::Offset<config::QuantizerModels> models;
  if (f.with_models) {
    const auto data = f.with_quantizer_data ? builder.CreateVector(std::vector<float>(f.floats, 1.5f)) : 0;
    // The cluster count is fixed at 5 and is unrelated to the number of rows the data gives.
    const auto quantizer = config::CreateQuantizer(builder, 5, f.columns, data);
    const auto coarse = builder.CreateVector(std::vector<flatbuffers::Offset<config::Quantizer>>{quantizer});
    // The pq vector is always written, and always empty.
    models = config::CreateQuantizerModels(builder, coarse, builder.CreateVector(
        std::vector<flatbuffers::Offset<config::Quantizer>>{}));
  }
  const auto name = f.name ? builder.CreateString(f.name) : 0;
  // Every built root says trained with version 9; only the name and the two tables vary.
  builder.Finish(config::CreateOVSConfig(builder, name, index_config, models, true, 9));
  return Finish(builder);
}

struct RefusedCase {
  const char* label;
  std::vector<unsigned char> buffer;
  std::string error;
};

TEST_F(StoredConfigTest, RefusedBuffersLeaveTheIndexAsItWas) {
  // Builds a buffer that differs from the default Fields by one change.
  const auto with = [](auto change) {
    Fields f;
    change(f);
    return Build(f);
  };
  const std::string missing = "Could not deserialize index config: missing required field ";
  // Ordered roughly from the bytes up: empty, too short or truncated input fails verification
  // first. An unknown type is reported before an unknown metric when both are wrong. Data length
  // must divide by the column count, and 0 columns fails as well (10 floats over 3 columns leaves
  // 1). Each required text, table or vector, when absent, is named in the message.
  const std::vector<RefusedCase> cases = {
      {"empty", {}, "Could not deserialize index config: buffer is empty"},
      {"11 bytes", std::vector<unsigned char>(11, 0x10), "Could not deserialize index config: buffer is invalid"},
      {"cut short", [&] { auto b = Build({}); b.resize(b.size() - 9); return b; }(),
       "Could not deserialize index config: buffer is invalid"},
      {"python metric text", with([](Fields& f) { f.metric = "cosine"; }), "Unknown distance metric"},
      {"python type text", with([](Fields& f) { f.type = "ivfflat"; }), "Unknown index type"},
      {"both texts unknown", with([](Fields& f) { f.type = "X"; f.metric = "Y"; }), "Unknown index type"},
      {"floats not a multiple of columns", with([](Fields& f) { f.floats = 10; f.columns = 3; }),
       "Data size must be a multiple of the number of columns"},
      {"no columns", with([](Fields& f) { f.columns = 0; }), "Data size must be a multiple of the number of columns"},
      {"no name", with([](Fields& f) { f.name = nullptr; }), (missing + "OVSConfig.index_name")},
      {"no configuration", with([](Fields& f) { f.with_config = false; }), (missing + "OVSConfig.index_config")},
      {"no type", with([](Fields& f) { f.type = nullptr; }), (missing + "IndexConfig.index_type")},
      {"no metric", with([](Fields& f) { f.metric = nullptr; }), (missing + "IndexConfig.metric")},
      {"no model", with([](Fields& f) { f.model = nullptr; }), (missing + "IndexConfig.embedding_model")},
      {"no centroids", with([](Fields& f) { f.with_quantizer_data = false; }), (missing + "Quantizer.data")},
  };
  // Every case gets a fresh index, so each check of untouched state depends on that case alone.
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.label);
    QuantizerModels models;
    models.coarse.push_back(MakeQuantizer(1, 1, 3, 2.0f));
    auto index = Index("kept", IndexIVFFlat(3), std::move(models), false, 4);
    // The pointer itself is kept so the test can check that the reader did not replace the
    // configuration object, even with an equal one.
    const IndexConfig* config_before = index->index_config.get();
    try {
      index->DeserializeIndexClass(c.buffer);
      // The loop goes on after this, so the index state is still checked for a buffer that was
      // accepted by mistake.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // The checks from here on require the reader to change nothing until the whole buffer has been
    // accepted.
    EXPECT_EQ(index->index_name, "kept");
    EXPECT_EQ(index->index_config.get(), config_before);
    EXPECT_EQ(index->index_config->dimension(), 3u);
    ASSERT_EQ(index->quantizer_models.coarse.size(), 1u);
    EXPECT_EQ(index->quantizer_models.coarse[0].centroids.data, (std::vector<float>{2.0f, 2.5f, 3.0f}));
    EXPECT_FALSE(index->is_trained);
    EXPECT_EQ(index->quantizer_version, 4u);
  }
}

TEST_F(StoredConfigTest, AbsentOptionalFieldsReadAsTheirDefaults) {
  auto index = Blank();
  Fields no_lists;
  // Left out by Build because it is 0, so the reader must fall back to 0.
  no_lists.n_lists = 0;
  no_lists.pq_dim = 16;  // ignored for an IVF configuration
  // Zero floats over 4 columns is accepted because 0 is a multiple of 4, which gives a 0x4
  // quantizer.
  no_lists.floats = 0;
  no_lists.columns = 4;
  index->DeserializeIndexClass(Build(no_lists));
  EXPECT_EQ(index->index_config->n_lists(), 0u);
  EXPECT_EQ(index->index_config->pq_dim(), 0u);
  EXPECT_EQ(index->index_config->pq_bits(), 0u);
  ASSERT_EQ(index->quantizer_models.coarse.size(), 1u);
  EXPECT_EQ(index->quantizer_models.coarse[0].centroids.rows, 0u);
  EXPECT_EQ(index->quantizer_models.coarse[0].centroids.cols, 4u);
  // Kept as stored; it is not compared with the row count.
  EXPECT_EQ(index->quantizer_models.coarse[0].n_clusters, 5);  // stored as it is, rows not compared

  Fields no_models;
  no_models.with_models = false;
  // The same index is reused, so reading a buffer with no models table must also clear the
  // quantizer read just before.
  index->DeserializeIndexClass(Build(no_models));
  EXPECT_TRUE(index->quantizer_models.coarse.empty());
  EXPECT_TRUE(index->quantizer_models.pq.empty());
}

TEST_F(StoredConfigTest, WriterRefusesValuesOutsideTheEnumerations) {
  IndexIVF bad_type(4);
  // The value 3 is outside both enumerations, so the writer must refuse it with the exact text
  // paired below.
  bad_type.index_type = static_cast<IndexType>(3);
  IndexIVF bad_metric(4);
  bad_metric.metric = static_cast<DistanceMetric>(3);
  for (const auto& [config, error] : {std::pair<IndexConfig*, const char*>{&bad_type, "Unknown index type"},
                                      {&bad_metric, "Unknown distance metric"}}) {
    auto index = Index("bad", *config);
    try {
      index->SerializeIndexClass();
      ADD_FAILURE() << error << " accepted";
    } catch (const std::invalid_argument& e) {
      // The messages are compared exactly, not as prefixes.
      EXPECT_STREQ(e.what(), error);
    }
  }
}

TEST(DBConfigSerializationTest, LocationsReadBackWithEmptyTextsUnset) {
  flatbuffers::FlatBufferBuilder builder;
  // An empty table name is written but reads back as unset.
  const DBConfig postgres(Location::POSTGRES, std::string(), "host=127.0.0.1");
  builder.Finish(SerializeDBConfig(builder, postgres));
  const DBConfig read = DeserializeDBConfig(flatbuffers::GetRoot<config::DBConfig>(builder.GetBufferPointer()));
  EXPECT_EQ(read.location, Location::POSTGRES);
  EXPECT_FALSE(read.table_name.has_value());
  EXPECT_EQ(read.connection_string, "host=127.0.0.1");

  // None of these locations is given a connection string, so it must read back unset.
  for (Location location : {Location::REDIS, Location::MEMORY, Location::NONE}) {
    flatbuffers::FlatBufferBuilder b;
    b.Finish(SerializeDBConfig(b, DBConfig(location, "t")));
    const DBConfig back = DeserializeDBConfig(flatbuffers::GetRoot<config::DBConfig>(b.GetBufferPointer()));
    EXPECT_EQ(back.location, location);
    EXPECT_EQ(back.table_name, "t");
    EXPECT_FALSE(back.connection_string.has_value());
  }

  flatbuffers::FlatBufferBuilder unknown;
  // The writer refuses an out-of-range location before writing anything.
  EXPECT_THROW(SerializeDBConfig(unknown, DBConfig(static_cast<Location>(3))), std::invalid_argument);
  // The location is stored as text, and reading matches it case-sensitively, so lower-case
  // "memory" is refused.
  unknown.Finish(config::CreateDBConfig(unknown, unknown.CreateString("memory")));
  try {
    DeserializeDBConfig(flatbuffers::GetRoot<config::DBConfig>(unknown.GetBufferPointer()));
    ADD_FAILURE() << "lower-case location accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown location");
  }
}

}  // namespace
}  // namespace ombrix
