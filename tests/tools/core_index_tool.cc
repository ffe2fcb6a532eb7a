// Test tool: creates an encrypted index on PostgreSQL and ingests items into it, so that Python
// tests can check the stored form with their own SHA-3, HMAC and AES-GCM.
//
// Input (stdin), JSON: {"connection": ..., "keys_table": ..., "config_table": ...,
//   "index_name": ..., "key": "<64 hex digits>", "vocab_size": n, "payload_size": p,
//   "ovs": "<hex>", "items": [{"id": ..., "cluster": c, "payload": "<hex>", "metadata": ...,
//   "contents": "<hex>"}...]}
// Output (stdout), JSON: {"clusters": [[ids of cluster 0 as retrieved], [cluster 1], ...]}.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "encrypted_index/client.h"
#include "tools/hex.h"

namespace {

using ombrix_test_tools::FromHex;

}  // namespace

int main() {
  try {
    const nlohmann::json request = nlohmann::json::parse(std::cin);
    const auto location = [&](const char* table) {
      return ombrix::DBConfig(ombrix::Location::POSTGRES, request.at(table).get<std::string>(),
                              request.at("connection").get<std::string>());
    };
    ombrix_encrypted_index::NewIndexConfig config;
    config.index_name = request.at("index_name");
    const auto key = FromHex(request.at("key"));
    std::copy(key.begin(), key.end(), config.index_key.begin());
    config.index_location = config.items_location = config.data_location = location("keys_table");
    config.config_location = location("config_table");
    config.vocab_size = request.at("vocab_size");
    config.payload_size = request.at("payload_size");

    ombrix_encrypted_index::OmbrixQuantizedVector batch;
    const auto& items = request.at("items");
    batch.payloads = ombrix::Array2D<uint8_t>(items.size(), config.payload_size);
    for (size_t i = 0; i < items.size(); ++i) {
      batch.item_ids.push_back(items[i].at("id"));
      batch.input_tokens.push_back(items[i].at("cluster"));
      const auto payload = FromHex(items[i].at("payload"));
      std::copy(payload.begin(), payload.end(), batch.payloads.row(i));
      batch.metadata.push_back(items[i].at("metadata"));
      batch.contents.push_back(FromHex(items[i].at("contents")));
    }

    ombrix_encrypted_index::Client client(config);
    client.StoreIndexConfig(FromHex(request.at("ovs")));
    client.AddItems(batch);
    nlohmann::json clusters = nlohmann::json::array();
    for (uint32_t c = 0; c < static_cast<uint32_t>(config.vocab_size); ++c) {
      std::vector<uint32_t> probed = {c};
      clusters.push_back(client.RetrieveNeighbors(probed).item_ids);
    }
    std::cout << nlohmann::json{{"clusters", clusters}}.dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "core_index_tool: " << e.what() << std::endl;
    return 1;
  }
}
