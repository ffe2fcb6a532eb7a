#include <gtest/gtest.h>

#include <omp.h>

#include <memory>
#include <string>
#include <vector>

#include "metadata/candidate_filter.h"
#include "metadata/filter_language.h"
#include "metadata/metadata_manager.h"

namespace ombrix::internal {
namespace {

using ombrix_encrypted_index::Items;
using ombrix_encrypted_index::QueryResult;

// Two clusters: the first holds "cat" and "tag" as scalars in most documents (columns), the second
// holds "cat" as an array in one (no column for it there); both hold nested fields, nulls, absent
// fields, documents that are no objects and a text that is no JSON.
const std::vector<std::vector<std::string>> kClusters = {
    {R"({"cat": 3, "tag": "a", "n": {"x": 1}})", R"({"cat": 3.0, "tag": "b"})", R"({"cat": null, "tag": "a"})",
     R"({"tag": "c"})", "", R"({"cat": "3", "tag": "a"})", R"({"cat": 4})", "[1, 2]", "5", "{bad"},
    {R"({"cat": [3, 4], "tag": "a"})", R"({"cat": 2, "n": {"x": 2}})", R"({"cat": 3})", R"({"cat.x": 3})"},
};

// The candidates of both clusters with their metadata copied, each cluster's texts `copies` times
// over; with `forms`, each cluster also points at its parsed form, as a retrieval served by the
// cluster cache gives it.
QueryResult Candidates(bool forms, std::vector<std::shared_ptr<const void>>& owners, uint64_t copies = 1) {
  QueryResult candidates;
  candidates.token_indices.push_back(0);
  for (const std::vector<std::string>& cluster : kClusters) {
    std::vector<std::string> texts;
    for (uint64_t c = 0; c < copies; ++c) texts.insert(texts.end(), cluster.begin(), cluster.end());
    std::vector<Items> entries;
    for (const std::string& text : texts) {
      entries.push_back({"id" + std::to_string(candidates.item_ids.size()), {}, text});
      candidates.item_ids.push_back(entries.back().item_id);
      candidates.metadata.push_back(text);
    }
    candidates.token_indices.push_back(candidates.item_ids.size());
    if (forms) {
      owners.push_back(ParseClusterMetadata(entries));
      candidates.metadata_forms.push_back(owners.back().get());
    }
  }
  return candidates;
}

TEST(CandidateFilterTest, CachedFormsAndParsedTextsPassWhatTheDocumentFilterKeeps) {
  const std::vector<std::string> filters = {
      R"({"cat": 3})", R"({"cat": {"$ne": 3}})", R"({"cat": {"$gte": 3.5}})", R"({"cat": {"$in": [3, "3"]}})",
      R"({"cat": {"$nin": [4]}})", R"({"cat": {"$exists": false}})", R"({"tag": {"$regex": "^[ab]$"}})",
      R"({"n.x": {"$lt": 2}})", R"({"cat.x": 3})", R"({"$or": [{"tag": "c"}, {"cat": {"$type": "number"}}]})",
      R"({"$and": [{"cat": 3}, {"$not": {"tag": "b"}}]})", R"({"$nor": [{"cat": 3}, {"tag": "a"}]})",
      R"({"$and": [{"cat": {"$in": [3, 4]}}, {"tag": "a"}]})", R"({"$or": [{"tag": "c"}, {"cat": 4}]})"};
  // Once, and so many times over that the runs of candidates are shared among four threads.
  for (const uint64_t copies : {1, 1200}) {
    std::vector<std::string> texts;
    for (const std::vector<std::string>& cluster : kClusters) {
      for (uint64_t c = 0; c < copies; ++c) texts.insert(texts.end(), cluster.begin(), cluster.end());
    }
    const MetadataManager documents(texts);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(4);
    for (const std::string& filter : filters) {
      const std::vector<uint32_t> kept = documents.EvaluateFilter<true>(ValidateAndParseJsonString(filter), true);
      std::vector<uint8_t> expected(texts.size(), 0);
      for (uint32_t position : kept) expected[position] = 1;
      for (bool forms : {false, true}) {
        std::vector<std::shared_ptr<const void>> owners;
        QueryResult candidates = Candidates(forms, owners, copies);
        MarkFilterPassed(filter, candidates);
        EXPECT_EQ(candidates.filter_passed, expected)
            << filter << (forms ? " on cached forms" : " on texts") << ", " << copies << " copies";
      }
    }
    omp_set_num_threads(threads);
  }
}

TEST(CandidateFilterTest, MissingRecordsNeverPassAndAnEmptyFilterMarksNothing) {
  std::vector<std::shared_ptr<const void>> owners;
  QueryResult candidates = Candidates(false, owners);
  candidates.item_ids[2].clear();  // a record gone since its cluster was counted
  MarkFilterPassed(R"({"tag": {"$exists": true}})", candidates);
  EXPECT_EQ(candidates.filter_passed[0], 1);
  EXPECT_EQ(candidates.filter_passed[2], 0);
  QueryResult unfiltered = Candidates(true, owners);
  MarkFilterPassed("{}", unfiltered);
  EXPECT_TRUE(unfiltered.filter_passed.empty());
  EXPECT_THROW(MarkFilterPassed(R"({"cat": {"$in": 3}})", unfiltered), std::invalid_argument);
}

}  // namespace
}  // namespace ombrix::internal
