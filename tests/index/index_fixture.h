// Test support for the client API: clients whose locations all lie on one backend (memory or the
// servers of scripts/services.sh), indexes with fresh names and keys that are removed from the
// servers after the test, items written straight through an index's core, standard-error capture
// of the "[ERROR] ..." lines, and the index tool run as a second process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encrypted_index/client_fixture.h"
#include "index/client.h"

namespace ombrix_test {

// A client with every location on `kind` (tables of client_fixture.h), one CPU thread.
std::unique_ptr<ombrix::Client> MakeClient(BackendKind kind, ombrix::GPUConfig gpu = ombrix::GPUConfig::NONE);

// What an action left behind: the text of the std::exception it threw ("" when none) and the
// lines it wrote to standard error.
struct Outcome {
  std::string error;
  std::vector<std::string> stderr_lines;
};
template <typename Action>
Outcome Observe(Action&& action) {
  testing::internal::CaptureStderr();
  Outcome outcome;
  outcome.error = FailureText(action);
  std::string captured = testing::internal::GetCapturedStderr();
  for (size_t start = 0; start < captured.size();) {
    const size_t end = captured.find('\n', start);
    outcome.stderr_lines.push_back(captured.substr(start, end - start));
    start = end == std::string::npos ? captured.size() : end + 1;
  }
  return outcome;
}

// Base of the suites that run on one backend per parameter.
class IndexApiTest : public testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override;
  // Deletes from the servers every index made through Create().
  void TearDown() override;
  bool OnServer() const { return GetParam() != BackendKind::kMemory; }

  // A new index with a fresh name and key through the fixture's client and captured logger.
  std::unique_ptr<ombrix::EncryptedIndex> Create(const ombrix::IndexConfig& config);
  std::unique_ptr<ombrix::EncryptedIndex> Create() { return Create(ombrix::IndexIVFFlat(4)); }
  // The index of an earlier Create() (its name and key), opened by a second client.
  std::unique_ptr<ombrix::EncryptedIndex> Load(size_t created);
  // `count` items "<prefix>-<i>" stored through the index's core, payloads of its payload size.
  std::vector<std::string> AddItems(ombrix::EncryptedIndex& index, size_t count, const std::string& prefix);

  struct Created {
    std::string name;
    std::array<uint8_t, 32> key;
  };
  CapturedLog log;
  std::unique_ptr<ombrix::Client> client;
  std::vector<Created> created;
};

// Runs tests/tools/index_tool on `request` (the location of `kind` is added) and returns its
// answer; fails the test when the tool exits with an error.
nlohmann::json RunIndexTool(BackendKind kind, nlohmann::json request);

}  // namespace ombrix_test
