// Reading stored items back by id.
#include <cstring>
#include <stdexcept>

#include "index/encrypted_index.h"
#include "core/thread_count.h"
#include "index/guarded_operation.h"
#include "core/logger.h"

namespace ombrix {

std::vector<float> convertBytesToFloats(const std::vector<uint8_t>& bytes) {
  Logger& logger = internal::GetLogger();
  logger.info("convertBytesToFloats");
  if (bytes.size() % sizeof(float) != 0) {
    const std::string message = "Byte vector size is not a multiple of float size.";
    logger.error(message);
    throw std::invalid_argument(message);
  }
  std::vector<float> floats(bytes.size() / sizeof(float));
  if (!floats.empty()) std::memcpy(floats.data(), bytes.data(), bytes.size());
  return floats;
}

std::vector<Item> EncryptedIndex::Get(const std::vector<std::string>& ids, const std::vector<ItemFields>& fields) {
  const internal::ThreadCountScope threads(cpu_threads);
  return internal::RunGuarded(*logger, telemetry.get(), "Get", [&] {
    logger->info("Get " + std::to_string(ids.size()));
    ombrix_encrypted_index::Client& client = ConnectedClient();
    // Records are read with the payload width of the layout: read again once a training that
    // another process stored is picked up.
    std::vector<ombrix_encrypted_index::Item> stored;
    if (!ids.empty()) ReadOutsideRelayout([&] { stored = client.RetrieveItems(ids, fields); });
    // A trained IVF index stores no payload and a trained IVF-PQ index its codes: neither keeps
    // the raw vector, and codes are never handed out as one.
    const bool vectors_kept = !(is_trained && Config().index_type == IndexType::IVFPQ);
    std::vector<Item> items;
    items.reserve(stored.size());
    for (ombrix_encrypted_index::Item& item : stored) {
      std::vector<float> vector = vectors_kept ? convertBytesToFloats(item.payload) : std::vector<float>();
      // Nor are the codes of a training that this object has not picked up yet.
      if (vector.size() != Config().dimension()) vector.clear();
      items.push_back({std::move(item.item_id), std::move(vector), std::move(item.contents), std::move(item.metadata)});
    }
    CountUsage(internal::TelemetryAggregator::OperationType::GET, ids.size());
    return items;
  });
}

}  // namespace ombrix
