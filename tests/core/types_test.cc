/*
 * Checks the core value types: Array2D built from flat data or from a shape, DBConfig's mapping of
 * location texts, GPUConfig flag building and text, and QueryParams' include lookup.
 */
#include "core/types.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(Array2DTest, CutsFlatBytesIntoRows) {
  std::vector<uint8_t> bytes(12, 7);
  Array2D<uint8_t> m(std::move(bytes), 4);
  EXPECT_EQ(m.rows, 3u);
  EXPECT_EQ(m.cols, 4u);
  EXPECT_EQ(m.data.size(), 12u);
  // The vector was moved in, so the matrix holds the buffer and the source is left empty; the row
  // count is size over columns, 12 / 4 = 3.
  EXPECT_TRUE(bytes.empty());

  Array2D<uint8_t> empty(std::vector<uint8_t>{}, 5);
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.cols, 5u);
}

TEST(Array2DTest, RefusesSizesTheColumnCountDoesNotDivide) {
  // 10 bytes over 4 columns leave 2 over; zero columns are refused even for zero bytes.
  for (auto [size, cols] : {std::pair<size_t, uint64_t>{10, 4}, {0, 0}, {3, 0}}) {
    try {
      Array2D<uint8_t>(std::vector<uint8_t>(size), cols);
      FAIL() << size << " bytes, " << cols << " columns";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Data size must be a multiple of the number of columns");
    }
  }
}

TEST(Array2DTest, ShapeConstructorZeroFills) {
  Array2D<float> m(2, 3);
  EXPECT_EQ(m.data, std::vector<float>(6, 0.0f));
  m.row(1)[2] = 5;
  // Rows are stored one after another, so row 1, column 2 of a 3-column matrix is element 1 * 3 +
  // 2 = 5.
  EXPECT_EQ(m.data[5], 5);
}

TEST(DBConfigTest, MapsLocationTextsExactly) {
  EXPECT_EQ(DBConfig("redis").location, Location::REDIS);
  EXPECT_EQ(DBConfig("postgres", "t", "c").location, Location::POSTGRES);
  DBConfig memory("memory");
  EXPECT_EQ(static_cast<int>(memory.location), 1);
  EXPECT_FALSE(memory.table_name.has_value());
  EXPECT_FALSE(memory.connection_string.has_value());
  // Location texts must match exactly: case and leading spaces are not folded.
  for (const std::string text : {"Redis", "REDIS", " redis", ""}) {
    try {
      DBConfig config(text);
      FAIL() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Unknown DB location: " + text);
    }
  }
}

TEST(GPUConfigTest, FlagsAndText) {
  // Values are flag sets: MakeGPUConfig(true, true) is 3, which differs from ALL, and 5 prints
  // with upsert and query set but train clear.
  EXPECT_EQ(MakeGPUConfig(true, true), static_cast<GPUConfig>(3));
  EXPECT_NE(MakeGPUConfig(true, true), GPUConfig::ALL);
  EXPECT_EQ(MakeGPUConfig(false, true), GPUConfig::TRAIN);
  EXPECT_EQ(MakeGPUConfig(false, false), GPUConfig::NONE);
  EXPECT_EQ(GPUConfigToString(GPUConfig::NONE), "GPUConfig(upsert=False, train=False, query=False)");
  EXPECT_EQ(GPUConfigToString(GPUConfig::ALL), "GPUConfig(upsert=True, train=True, query=True)");
  EXPECT_EQ(GPUConfigToString(static_cast<GPUConfig>(5)), "GPUConfig(upsert=True, train=False, query=True)");
}

TEST(QueryParamsTest, IncludeIsASet) {
  QueryParams a{.top_k = 1, .include = {ResultFields::METADATA, ResultFields::DISTANCE}};
  QueryParams b{.top_k = 1, .include = {ResultFields::DISTANCE, ResultFields::METADATA}};
  QueryParams c{.top_k = 1, .include = {ResultFields::METADATA}};
  // Includes asks for membership, so the same fields listed in another order give the same
  // answers.
  EXPECT_TRUE(a.Includes(ResultFields::DISTANCE) && b.Includes(ResultFields::DISTANCE));
  EXPECT_TRUE(c.Includes(ResultFields::METADATA));
  EXPECT_FALSE(c.Includes(ResultFields::DISTANCE));
}

}  // namespace
}  // namespace ombrix
