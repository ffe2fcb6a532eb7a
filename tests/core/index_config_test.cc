/*
 * Checks the index configuration kinds: the shape each kind reports through its accessors, that
 * clone copies a config so later changes on either side stay apart, and how enum values without a
 * name turn into text.
 */
#include "core/index_config.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(IndexConfigTest, KindsReportTheirShape) {
  IndexIVF ivf;
  IndexIVFFlat flat(64);
  IndexIVFPQ pq(128, 16, 8);
  EXPECT_EQ(ivf.pq_dim(), 0u);
  EXPECT_EQ(flat.pq_bits(), 0u);
  EXPECT_EQ(flat.dimension(), 64u);
  EXPECT_EQ(pq.dimension(), 128u);
  EXPECT_EQ(pq.pq_dim(), 16u);
  EXPECT_EQ(pq.pq_bits(), 8u);
  // An IVFPQ built from dimension, pq_dim and pq_bits alone starts with a single list, and its
  // metric defaults to euclidean.
  EXPECT_EQ(pq.n_lists(), 1u);
  EXPECT_EQ(DistanceMetricToString(pq.metric), "euclidean");
  EXPECT_EQ(IndexTypeToString(pq.index_type), "ivfpq");
  EXPECT_EQ(IndexTypeToString(ivf.index_type), "ivf");
  EXPECT_EQ(IndexTypeToString(flat.index_type), "ivfflat");
  // A new config's embedding model is set to an empty string rather than left unset.
  ASSERT_TRUE(flat.embedding_model.has_value());
  EXPECT_TRUE(flat.embedding_model->empty());
}

TEST(IndexConfigTest, ClonesAreIndependent) {
  IndexIVFPQ source(8, 2, 4);
  auto before = source.clone();
  source.n_lists(64);
  auto after = source.clone();
  EXPECT_EQ(before->n_lists(), 1u);
  EXPECT_EQ(after->n_lists(), 64u);
  EXPECT_EQ(after->pq_dim(), 2u);
  EXPECT_EQ(after->index_type, IndexType::IVFPQ);
  after->n_lists(3);
  EXPECT_EQ(source.n_lists(), 64u);

  IndexIVF no_model;
  no_model.embedding_model.reset();
  EXPECT_FALSE(no_model.clone()->embedding_model.has_value());
  EXPECT_EQ(IndexIVFFlat().clone()->embedding_model, std::optional<std::string>(""));
}

TEST(IndexConfigTest, TextFormsOfUnknownValues) {
  // An unknown index type prints as "unknown", while an unknown metric throws; the inner catch
  // checks the message and rethrows so EXPECT_THROW still sees the exception.
  EXPECT_EQ(IndexTypeToString(static_cast<IndexType>(3)), "unknown");
  EXPECT_THROW(
      {
        try {
          DistanceMetricToString(static_cast<DistanceMetric>(3));
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Invalid distance metric");
          throw;
        }
      },
      std::invalid_argument);
}

}  // namespace
}  // namespace ombrix
