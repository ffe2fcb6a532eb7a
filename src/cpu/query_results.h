// The per-query top-k result of a search. The constructor sizes every member, so a ranker fills
// the rows of different queries from different threads without locks; a row's columns at or
// past `counts[q]` keep the empty id and distance 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.h"

namespace ombrix {

struct QueryResults {
  uint64_t num_queries = 0;
  uint64_t top_k = 0;
  Array2D<std::string> ids;                     // num_queries x top_k, "" = no result
  Array2D<float> distances;                     // num_queries x top_k
  std::vector<uint32_t> counts;                 // results written per query
  std::vector<std::vector<std::string>> metadata;  // per query; empty unless requested

  QueryResults() = default;
  QueryResults(uint64_t num_queries_, uint64_t top_k_)
      : num_queries(num_queries_),
        top_k(top_k_),
        ids(num_queries_, top_k_),
        distances(num_queries_, top_k_),
        counts(num_queries_, 0),
        metadata(num_queries_) {}
};

}  // namespace ombrix
