/*
 * Builds reproducible item sets and checks an index against them. MakeItemSet draws every value
 * from one seeded generator in a fixed order, so a seed always gives the same set. UpsertAll feeds
 * a set to an index in batches, BruteForce computes the exact neighbours that an untrained Query
 * is compared with, and RowIds reads a result row. ExpectEveryItemFound checks that each item is
 * found by its own vector and comes back from Get unchanged.
 */
#include "index/operations_fixture.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace ombrix_test {

ItemSet MakeItemSet(const std::string& prefix, size_t count, uint64_t dimension, uint32_t seed,
                    uint32_t centres) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> spread(0.0f, 0.05f);
  std::uniform_real_distribution<float> place(-1.0f, 1.0f);
  // centres must be nonzero, because the centre of each item is drawn by taking a remainder modulo
  // centres.
  std::vector<float> centre_values(centres * dimension);
  for (float& value : centre_values) value = place(generator);
  ItemSet items;
  items.vectors = ombrix::Array2D<float>(count, dimension);
  for (size_t i = 0; i < count; ++i) {
    const std::string id = prefix + "-" + std::to_string(i);
    items.ids.push_back(id);
    // Centres and offsets are drawn interleaved per item, so changing count changes none of the
    // earlier items.
    const uint32_t centre = static_cast<uint32_t>(generator() % centres);
    for (uint64_t d = 0; d < dimension; ++d) {
      items.vectors.row(i)[d] = centre_values[centre * dimension + d] + spread(generator);
    }
    const std::string contents = "contents-" + id;
    items.contents.emplace_back(contents.begin(), contents.end());
    // Group i % 3 puts every third item in each group; for example, 60 items give 20 with group 1.
    items.metadata.push_back(R"({"group":)" + std::to_string(i % 3) + R"(,"name":")" + id + R"("})");
  }
  return items;
}

void UpsertAll(ombrix::EncryptedIndex& index, const ItemSet& items, size_t batch) {
  const uint64_t dimension = items.vectors.cols;
  // For example, 300 items in batches of 120 go in as 120, 120 and 60.
  for (size_t begin = 0; begin < items.ids.size(); begin += batch) {
    const size_t end = std::min(items.ids.size(), begin + batch);
    ombrix::Array2D<float> vectors(end - begin, dimension);
    // Copies end - begin whole rows as one block, which relies on rows being stored one after
    // another.
    std::copy(items.vectors.row(begin), items.vectors.row(begin) + (end - begin) * dimension, vectors.data.begin());
    index.Upsert({items.ids.begin() + begin, items.ids.begin() + end}, vectors,
                 {items.contents.begin() + begin, items.contents.begin() + end},
                 {items.metadata.begin() + begin, items.metadata.begin() + end});
  }
}

std::vector<std::vector<std::string>> BruteForce(const ItemSet& items, const ombrix::Array2D<float>& queries,
                                                 size_t k) {
  std::vector<std::vector<std::string>> nearest;
  for (uint64_t q = 0; q < queries.rows; ++q) {
    std::vector<std::pair<float, size_t>> distances;
    for (size_t i = 0; i < items.ids.size(); ++i) {
      float sum = 0;
      for (uint64_t d = 0; d < queries.cols; ++d) {
        const float diff = queries.row(q)[d] - items.vectors.row(i)[d];
        // Squared distance is used because it ranks items the same as the Euclidean distance.
        sum += diff * diff;
      }
      distances.emplace_back(sum, i);
    }
    // Pairs sort by distance, and ties are broken by item position.
    std::sort(distances.begin(), distances.end());
    std::vector<std::string> ids;
    for (size_t j = 0; j < std::min(k, distances.size()); ++j) ids.push_back(items.ids[distances[j].second]);
    nearest.push_back(ids);
  }
  return nearest;
}

std::vector<std::string> RowIds(const ombrix::QueryResults& results, uint64_t q) {
  std::vector<std::string> ids;
  // Reads only up to the row's count, which may be below top_k.
  for (uint32_t j = 0; j < results.counts.at(q); ++j) ids.push_back(results.ids.row(q)[j]);
  return ids;
}

void ExpectEveryItemFound(ombrix::EncryptedIndex& index, const ItemSet& items) {
  ombrix::Array2D<float> queries = items.vectors;
  ombrix::QueryParams params;
  params.top_k = 1;
  // Probing every list means the clustering cannot hide an item.
  params.n_probes = index.Config().n_lists();
  const ombrix::QueryResults results = index.Query(queries, params);
  size_t missing = 0;
  for (size_t i = 0; i < items.ids.size(); ++i) {
    // A query equal to the stored vector must return that item first, at distance exactly 0.
    if (results.counts[i] == 0 || results.ids.row(i)[0] != items.ids[i] || results.distances.row(i)[0] != 0.0f) {
      ++missing;
    }
  }
  EXPECT_EQ(missing, 0u) << "items not found by their own vector";

  // Get returns items in request order, so position i matches item i.
  const std::vector<ombrix::Item> stored = index.Get(items.ids, {});
  ASSERT_EQ(stored.size(), items.ids.size());
  size_t differing = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    const std::vector<float> vector(items.vectors.row(i), items.vectors.row(i) + items.vectors.cols);
    const bool same = stored[i].id == items.ids[i] && stored[i].contents == items.contents[i] &&
                      stored[i].metadata == items.metadata[i] &&
                      (index.Config().index_type != ombrix::IndexType::IVFFLAT || stored[i].vector == vector);
    if (!same) ++differing;
  }
  EXPECT_EQ(differing, 0u) << "items whose stored fields differ";
}

}  // namespace ombrix_test
