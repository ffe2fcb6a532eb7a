// One open encrypted index of the client API. The class is still being assembled: so far it holds
// only what metadata filtering reads (its logger, the encrypted index core it owns and its
// quantizer models) and the four filtering members; construction from index configurations, the
// remaining members and the other operations come with the rest of the index.
//
// Thread-safety: none; one thread uses an index at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "cpu/quantizer.h"
#include "encrypted_index/client.h"
#include "encrypted_index/records.h"

namespace ombrix {

class EncryptedIndex {
 public:
  // Takes over the core and the models. `logger` is not owned and must outlive the index.
  EncryptedIndex(std::unique_ptr<ombrix_encrypted_index::Client> index_client,
                 internal::QuantizerModels quantizer_models, Logger& logger);

  // The clusters of a trained index that may hold items matching `filters` (empty text: no
  // filter, every cluster), ascending, and the index's models with each coarse quantizer reduced
  // to those clusters' rows in that order. Failures after the filter is parsed are logged at
  // CRITICAL and thrown as std::runtime_error "Error while pre-filtering: ...".
  std::pair<std::vector<unsigned int>, internal::QuantizerModels> PreFiltering(
      const std::string& filters);

  // `models` with every coarse quantizer reduced to the rows of `ids`, in their order (ids without
  // a row are left out); the PQ codebooks are copied unchanged.
  internal::QuantizerModels BuildFilteredQuantizers(const internal::QuantizerModels& models,
                                                    const std::vector<unsigned int>& ids);

  // The items of `retrieved` whose metadata matches `filters`, in retrieved order, with the
  // token offsets recomputed so that every probed cluster keeps its slot. `retrieved` is left
  // unchanged; an empty filter returns a copy of it.
  ombrix_encrypted_index::QueryResult PostFiltering(
      const ombrix_encrypted_index::QueryResult& retrieved, const std::string& filters);

  // Folds the metadata of newly stored items (one text and one cluster id per item) into the
  // stored per-cluster summaries of every field the texts name. A text that is not valid JSON is
  // skipped with a warning naming its position only.
  void UpdateMetadata(std::vector<std::string>& metadata, std::vector<uint32_t>& centroid_ids);

 private:
  // The core, or a logged std::runtime_error when the index is not connected.
  ombrix_encrypted_index::Client& ConnectedClient();
  // 0, 1, ..., n - 1 for the clusters of the first coarse quantizer.
  std::vector<unsigned int> AllClusters() const;

  internal::QuantizerModels quantizer_models;
  std::unique_ptr<ombrix_encrypted_index::Client> index_client;
  Logger* logger;
};

}  // namespace ombrix
