#include "index/encrypted_index.h"

#include <numeric>
#include <stdexcept>

namespace ombrix {

EncryptedIndex::EncryptedIndex(std::unique_ptr<ombrix_encrypted_index::Client> index_client,
                               internal::QuantizerModels quantizer_models, Logger& logger)
    : quantizer_models(std::move(quantizer_models)),
      index_client(std::move(index_client)),
      logger(&logger) {}

ombrix_encrypted_index::Client& EncryptedIndex::ConnectedClient() {
  if (!index_client) {
    const std::string message =
        "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling "
        "this function.";
    logger->log(LogLevel::ERROR, message);
    throw std::runtime_error(message);
  }
  return *index_client;
}

std::vector<unsigned int> EncryptedIndex::AllClusters() const {
  const int32_t n = quantizer_models.coarse.empty() ? 0 : quantizer_models.coarse.front().n_clusters;
  std::vector<unsigned int> ids(static_cast<std::size_t>(std::max(n, 0)));
  std::iota(ids.begin(), ids.end(), 0u);
  return ids;
}

}  // namespace ombrix
