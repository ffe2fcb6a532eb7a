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
#include "index/telemetry_server_fixture.h"

namespace ombrix_test {

// A client with every location on `kind` (tables of client_fixture.h), one CPU thread.
std::unique_ptr<ombrix::Client> MakeClient(BackendKind kind, ombrix::GPUConfig gpu = ombrix::GPUConfig::NONE);

// What an action left behind: the text of the std::exception it threw ("" when none), and the
// lines it wrote to standard error followed by the lines of the error-reporting frames it logged
// through `log` (when given), logger lines without their time stamp ("[ERROR] Exception in ...").
struct Outcome {
  std::string error;
  std::vector<std::string> stderr_lines;
};
inline void AppendLines(const std::string& text, const std::string& only_with_prefix, std::vector<std::string>& lines) {
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = WithoutLogStamp(text.substr(start, end - start));
    if (line.rfind(only_with_prefix, 0) == 0) lines.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
}
template <typename Action>
Outcome Observe(Action&& action, const CapturedLog* log = nullptr) {
  const size_t logged_before = log != nullptr ? log->Text().size() : 0;
  testing::internal::CaptureStderr();
  Outcome outcome;
  outcome.error = FailureText(action);
  AppendLines(testing::internal::GetCapturedStderr(), "", outcome.stderr_lines);
  if (log != nullptr) AppendLines(log->Text().substr(logged_before), "[ERROR] Exception in ", outcome.stderr_lines);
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
