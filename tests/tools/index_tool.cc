// Test tool: the second process of the client API's multi-process tests. It opens an existing
// index through ombrix::Client::LoadIndex (or lists the indexes) on PostgreSQL or Redis and runs
// a list of operations on it, so that the tests see what another process sees and changes.
//
// Input (stdin), JSON: {"backend": "Postgres" | "Redis", "connection": ..., "keys_table": ...,
//   "config_table": ..., "items_table"? (contents; the keys table when not given), "index_name": ..., "key": "<64 hex digits>", "ops": [op...]}, an op being
//   "count", "list_ids", "list_indexes", "state", "delete_index", {"delete": [ids]},
//   {"train": n_lists, "max_iters": n, "at": step, "then": "die" | "pause", "seconds": s,
//   "until": path}: trains, and when training reaches `step` ("computing", "trained", "relaying",
//   "batch written", "relaid") first kills this process with SIGKILL ("die") or waits there
//   ("pause": `seconds`, or until the file `path` exists when given, which it then removes),
//   printing "reached <step>" on stderr; `at` may list several steps, stopped at in turn; "fail_at":
//   step (of any op) throws there, the first time it is reached, after any stop there; or {"upsert": [{"id", "vector", "metadata"? (JSON text), "contents"? (text)}...],
//   "at": "writing" | "checked" | "refused", ...}: upserts the items (contents given for all or none), stopping
//   as a training does once the upsert is about to write its first records, once it then found
//   the layout unmoved, or once its writes were found met by a re-layout; or {"delete": [ids], "at"?...}.
//   An upsert or delete that reclaims dead entries also stops at the training steps of its
//   re-layout.
// Output (stdout), JSON: {"results": [one result per op]}: a number for "count", id or name
//   lists, {"name", "trained", "version", "dimension", "n_lists"} for "state", null otherwise.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/client.h"
#include "index/training_fault.h"
#include "index/upsert_fault.h"
#include "tools/hex.h"

namespace {

using nlohmann::json;

// The seam of an op that stops at a step ("at", "then", "seconds", "until"), or at each of a list
// of steps in turn; it stops once at each.
std::function<void(const std::string&)> StopAt(const json& op) {
  std::vector<std::string> steps;
  if (op.contains("at") && op.at("at").is_array()) {
    steps = op.at("at").get<std::vector<std::string>>();
  } else {
    steps.push_back(op.value("at", ""));
  }
  return [steps, then = op.value("then", ""), seconds = op.value("seconds", 0.0), until = op.value("until", ""),
          fail_at = op.value("fail_at", ""), next = size_t{0}](const std::string& step) mutable {
    if (next < steps.size() && step == steps[next]) {
      ++next;
      std::cerr << "reached " << step << std::endl;
      if (then == "die") raise(SIGKILL);
      if (until.empty()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      } else {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!std::filesystem::exists(until) && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::filesystem::remove(until);
      }
    }
    if (!fail_at.empty() && step == fail_at) {
      fail_at.clear();
      throw std::runtime_error("failed at " + step);
    }
  };
}

// Stops an op at its step through both seams while it lives: an upsert or a delete that reclaims
// dead entries stops at the training steps of its re-layout.
class StopsAt {
 public:
  explicit StopsAt(const json& op) {
    auto stop = std::make_shared<std::function<void(const std::string&)>>(StopAt(op));
    const auto shared = [stop](const std::string& step) { (*stop)(step); };
    ombrix::internal::upsert_fault_for_testing = shared;
    ombrix::internal::training_fault_for_testing = shared;
  }
  ~StopsAt() {
    ombrix::internal::upsert_fault_for_testing = nullptr;
    ombrix::internal::training_fault_for_testing = nullptr;
  }
  StopsAt(const StopsAt&) = delete;
  StopsAt& operator=(const StopsAt&) = delete;
};

void Upsert(ombrix::EncryptedIndex& index, const json& op) {
  std::vector<std::string> ids, metadata;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<float> values;
  for (const json& item : op.at("upsert")) {
    ids.push_back(item.at("id"));
    for (float value : item.at("vector").get<std::vector<float>>()) values.push_back(value);
    metadata.push_back(item.value("metadata", ""));
    if (item.contains("contents")) {
      const std::string text = item.at("contents");
      contents.emplace_back(text.begin(), text.end());
    }
  }
  ombrix::Array2D<float> vectors(std::move(values), ids.empty() ? 0 : op.at("upsert")[0].at("vector").size());
  const StopsAt stops(op);
  index.Upsert(ids, vectors, contents, metadata);
}

void Train(ombrix::EncryptedIndex& index, const json& op) {
  const StopsAt stops(op);
  ombrix::TrainingConfig training;
  training.n_lists = op.at("train").get<uint64_t>();
  training.max_iters = op.value("max_iters", 20);
  training.batch_size = 1024;
  training.tolerance = 1e-4;
  index.TrainIndex(training);
}

json Run(ombrix::Client& client, const json& request) {
  std::unique_ptr<ombrix::EncryptedIndex> index;
  const auto opened = [&]() -> ombrix::EncryptedIndex& {
    if (!index) {
      index = client.LoadIndex(request.at("index_name"), ombrix_test_tools::Bytes32FromHex(request.at("key")),
                               std::nullopt, nullptr);
    }
    return *index;
  };
  json results = json::array();
  for (const json& op : request.at("ops")) {
    if (op.is_object() && op.contains("train")) {
      Train(opened(), op);
      results.push_back(nullptr);
    } else if (op.is_object() && op.contains("upsert")) {
      Upsert(opened(), op);
      results.push_back(nullptr);
    } else if (op.is_object()) {
      const StopsAt stops(op);
      opened().Delete(op.at("delete").get<std::vector<std::string>>());
      results.push_back(nullptr);
    } else if (op == "count") {
      results.push_back(opened().NumVectors());
    } else if (op == "list_ids") {
      results.push_back(opened().ListIDs());
    } else if (op == "list_indexes") {
      results.push_back(client.ListIndexes());
    } else if (op == "state") {
      const ombrix::EncryptedIndex& state = opened();
      results.push_back({{"name", state.index_name}, {"trained", state.is_trained},
                         {"version", state.quantizer_version}, {"dimension", state.Config().dimension()},
                         {"n_lists", state.Config().n_lists()}});
    } else if (op == "delete_index") {
      opened().DeleteIndex();
      results.push_back(nullptr);
    } else {
      throw std::invalid_argument("unknown op " + op.dump());
    }
  }
  return json{{"results", results}};
}

}  // namespace

int main() {
  try {
    const json request = json::parse(std::cin);
    const auto kind = request.at("backend") == "Postgres" ? ombrix::Location::POSTGRES : ombrix::Location::REDIS;
    const std::string connection = request.at("connection");
    const ombrix::DBConfig keys(kind, request.at("keys_table").get<std::string>(), connection);
    const ombrix::DBConfig configs(kind, request.at("config_table").get<std::string>(), connection);
    const ombrix::DBConfig items(kind, request.value("items_table", request.at("keys_table").get<std::string>()),
                                 connection);
    ombrix::Client client("tool-api-key", keys, configs, items, 1, ombrix::GPUConfig::NONE);
    std::cout << Run(client, request).dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "index_tool: " << e.what() << std::endl;
    return 1;
  }
}
