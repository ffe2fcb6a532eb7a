// Test tool: opens one keystore and runs a list of operations on it, so that Python tests can
// write through a keystore and inspect the backend with its own client.
//
// Input (stdin), JSON: {"location": "postgres"|"memory"|"redis", "table": ..., "connection": ...,
//   "index_name": ..., "hashed_index_name": <uint64>, "role": <0..3>, "ops": [...]} where each op
//   is one of
//   {"op": "push", "key": k, "value": "<hex>"}
//   {"op": "get", "key": k}   (the value, "" when absent)
//   {"op": "batch_push", "keys": [k...], "values": ["<hex>"...]}
//   {"op": "push_map", "map_key": k, "map": "<hex>", "version_key": k, "expected": v}
//   {"op": "get_map", "map_key": k, "version_key": k}
//   {"op": "push_config", "name": ..., "value": "<hex>"}
//   {"op": "count"}   (the store's number of entries)
//   {"op": "sleep_until", "epoch_ms": t}   (lines up processes that race each other)
// Output (stdout): a JSON array with one result per op (null, a bool, a number, or [hex map,
// version]).
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "backing_store/factory.h"
#include "tools/hex.h"

namespace {

using ombrix_encrypted_index::BackingStoreType;
using ombrix_encrypted_index::internal::backing_store::Bytes;
using ombrix_encrypted_index::internal::backing_store::Keystore;

using ombrix_test_tools::FromHex;
using ombrix_test_tools::ToHex;

nlohmann::json Run(Keystore& store, const nlohmann::json& op) {
  const std::string name = op.at("op");
  if (name == "push") {
    store.PushItem(op.at("key").get<uint64_t>(), FromHex(op.at("value")));
  } else if (name == "get") {
    return ToHex(store.BatchGetVariable({op.at("key").get<uint64_t>()}).front());
  } else if (name == "batch_push") {
    std::vector<Bytes> values;
    for (const auto& value : op.at("values")) values.push_back(FromHex(value));
    store.BatchPushVariable(op.at("keys").get<std::vector<uint64_t>>(), values);
  } else if (name == "push_map") {
    return store.PushMap(op.at("map_key").get<uint64_t>(), FromHex(op.at("map")),
                         op.at("version_key").get<uint64_t>(), op.at("expected").get<uint64_t>());
  } else if (name == "get_map") {
    auto [map, version] =
        store.GetMap(op.at("map_key").get<uint64_t>(), op.at("version_key").get<uint64_t>());
    return nlohmann::json::array({ToHex(map), version});
  } else if (name == "push_config") {
    store.PushConfigItem(op.at("name"), FromHex(op.at("value")));
  } else if (name == "count") {
    return store.GetTotalSize();
  } else if (name == "sleep_until") {
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(
        std::chrono::milliseconds(op.at("epoch_ms").get<int64_t>())));
  } else {
    throw std::invalid_argument("unknown op: " + name);
  }
  return nullptr;
}

}  // namespace

int main() {
  try {
    const nlohmann::json request = nlohmann::json::parse(std::cin);
    ombrix::DBConfig location(request.at("location").get<std::string>(),
                              request.value("table", std::string()),
                              request.value("connection", std::string()));
    auto store = ombrix_encrypted_index::internal::backing_store::CreateKeystore(
        location, request.value("index_name", std::string("docs")),
        request.at("hashed_index_name").get<uint64_t>(),
        static_cast<BackingStoreType>(request.at("role").get<int32_t>()));
    nlohmann::json results = nlohmann::json::array();
    for (const auto& op : request.at("ops")) results.push_back(Run(*store, op));
    std::cout << results.dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "keystore_tool: " << e.what() << std::endl;
    return 1;
  }
}
