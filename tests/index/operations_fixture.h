// Test support for upsert, query, get and training: reproducible clustered vectors with ids,
// contents and metadata, their upsert, exact nearest neighbours by brute force, and the check that
// every item is found by an exhaustive probe with its vector, contents and metadata.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/index_fixture.h"

namespace ombrix_test {

// Items "<prefix>-<i>" with vectors around `centres` random centres, contents "contents-<id>" and
// metadata {"group": i % 3, "name": "<id>"}.
struct ItemSet {
  std::vector<std::string> ids;
  ombrix::Array2D<float> vectors;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
};
ItemSet MakeItemSet(const std::string& prefix, size_t count, uint64_t dimension, uint32_t seed,
                    uint32_t centres = 16);

// Upserts the set in batches of `batch` items (a copy of the vectors, which upsert may take).
void UpsertAll(ombrix::EncryptedIndex& index, const ItemSet& items, size_t batch = 5000);

// Ids of the k items nearest each query row by Euclidean distance, nearest first.
std::vector<std::vector<std::string>> BruteForce(const ItemSet& items, const ombrix::Array2D<float>& queries,
                                                 size_t k);

// The ids of row q of a result, up to its count.
std::vector<std::string> RowIds(const ombrix::QueryResults& results, uint64_t q);

// Every item comes back from a query of its own vector that probes every cluster, first and at
// distance 0, and from Get with its vector, contents and metadata.
void ExpectEveryItemFound(ombrix::EncryptedIndex& index, const ItemSet& items);

}  // namespace ombrix_test
