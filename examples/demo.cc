// A short tour: first the foundation (derive a subkey from a fresh index key, seal and open a
// record under it, derive the key under which the item "doc-1" would be stored), then the
// encrypted index core (create an index in memory, add items to two clusters, retrieve one).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/sha3.h"
#include "encrypted_index/client.h"

namespace crypto = ombrix_encrypted_index::internal::cryptography;

int main() {
  crypto::AESKey index_key;
  if (RAND_bytes(index_key.data(), index_key.size()) != 1) return 1;

  // The data subkey of index "demo": HMAC-SHA3-256 under the index key of "demo.data".
  const std::string data_label = "demo.data";
  const crypto::AESKey data_key =
      crypto::ComputeHMAC256(index_key, std::vector<uint8_t>(data_label.begin(), data_label.end()));

  const std::string text = "a record of doc-1";
  std::string error;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const std::vector<uint8_t> blob =
      crypto::Encrypt(std::vector<uint8_t>(text.begin(), text.end()), data_key, context, error);
  EVP_CIPHER_CTX_free(context);
  const std::vector<uint8_t> opened = crypto::Decrypt<std::vector<uint8_t>>(blob, data_key, error);
  std::printf("sealed %zu bytes into a %zu-byte blob, opened: %s\n", text.size(), blob.size(),
              std::string(opened.begin(), opened.end()).c_str());

  const uint64_t item_key = crypto::ComputeSHA3256String({"doc-1"}, data_key).front();
  std::printf("item data key of doc-1: %016" PRIx64 "\n", item_key);

  // An index of 2 clusters whose four stores live in this process; each item carries 2 floats.
  ombrix_encrypted_index::NewIndexConfig config;
  config.index_name = "demo";
  config.index_key = index_key;
  config.index_location = config.config_location = config.items_location = config.data_location =
      ombrix::DBConfig(ombrix::Location::MEMORY);
  config.vocab_size = 2;
  config.payload_size = 2 * sizeof(float);
  ombrix_encrypted_index::Client index(config);

  ombrix_encrypted_index::OmbrixQuantizedVector batch;
  batch.item_ids = {"doc-1", "doc-2", "doc-3"};
  batch.input_tokens = {0, 1, 0};
  batch.metadata = {"{\"lang\":\"en\"}", "{\"lang\":\"fr\"}", "{\"lang\":\"de\"}"};
  const float vectors[3][2] = {{0.1f, 0.2f}, {0.9f, 0.8f}, {0.3f, 0.1f}};
  batch.payloads = ombrix::Array2D<uint8_t>(3, config.payload_size);
  std::memcpy(batch.payloads.data.data(), vectors, sizeof(vectors));
  index.AddItems(batch);
  std::printf("added %" PRIu64 " items to index %s\n", index.num_vectors(), index.index_name().c_str());

  std::vector<uint32_t> probed = {0};
  const ombrix_encrypted_index::QueryResult cluster = index.RetrieveNeighbors(probed);
  std::printf("cluster 0 holds %zu items:\n", cluster.item_ids.size());
  for (size_t i = 0; i < cluster.item_ids.size(); ++i) {
    float vector[2];
    std::memcpy(vector, cluster.payloads.row(i), sizeof(vector));
    std::printf("  %s [%.1f, %.1f] %s\n", cluster.item_ids[i].c_str(), vector[0], vector[1],
                cluster.metadata[i].c_str());
  }
  return 0;
}
