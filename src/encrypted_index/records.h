// Plain records that carry items across the encrypted index core: the batch handed to an ingest
// (also the shape of every stored record read back), the entries of retrieved clusters, one
// entry of the cluster cache, and one item read back by id. Data only: each record owns its
// members, is copied and moved by value, and is safe to use from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.h"

namespace ombrix_encrypted_index {

// A batch of items; entry i of every list describes the same item.
struct OmbrixQuantizedVector {
  std::vector<uint32_t> input_tokens;  // cluster (centroid id) of each item
  std::vector<std::string> item_ids;
  ombrix::Array2D<uint8_t> payloads;   // one row per item, payload-size columns
  std::vector<std::vector<uint8_t>> contents;  // empty, or one entry per item
  std::vector<std::string> metadata;           // empty, or one JSON text per item
};

// Entries of retrieved clusters. `item_ids`, `metadata` and the rows of `payloads` are parallel.
// `token_indices` depends on who filled the record:
//  - the record parser: one element per entry, the centroid id read from that entry's record;
//  - the retrieval of probed clusters: N + 1 offsets for N query tokens, `token_indices[0]` == 0,
//    query token i owning the entries token_indices[i] .. token_indices[i+1] - 1.
// With no payload (payload size 0) `payloads` may be an empty matrix while the lists have entries.
struct QueryResult {
  std::vector<std::string> item_ids;
  std::vector<uint64_t> token_indices;
  ombrix::Array2D<uint8_t> payloads;
  std::vector<std::string> metadata;
};

// One cached entry: one item of a cluster.
struct Items {
  std::string item_id;
  std::vector<uint8_t> payload;
  std::string metadata;  // possibly empty
};

// One item read back by id; a field that was not requested stays empty.
struct Item {
  std::string item_id;
  std::string metadata;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> contents;
};

}  // namespace ombrix_encrypted_index
