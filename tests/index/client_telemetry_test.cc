// What the client and its indexes tell a loopback telemetry service: an "init" event for every
// client, CreateIndex (invalid arguments included) and LoadIndex that gets past its location
// and name checks; usage counts of ListIDs and Delete; and one error event per failure, under the
// innermost guarded operation.
#include <gmock/gmock.h>

#include <map>

#include "index/index_fixture.h"
#include "index/telemetry_server_fixture.h"

namespace ombrix_test {
namespace {

using testing::ElementsAre;

constexpr std::chrono::milliseconds kQuiet(300);
constexpr std::chrono::seconds kArrival(5);

// Everything a server received until it stayed quiet: "init" events by request, usage counts
// by type and error descriptions in order.
struct Received {
  int init_requests = 0;
  std::map<std::string, int64_t> counts;
  std::vector<std::string> errors;
};

Received Drain(TelemetryServer& server, std::chrono::milliseconds wait) {
  Received received;
  while (const auto request = server.NextRequest(wait)) {
    for (const auto& event : request->Events()) {
      if (event["type"] == "init") {
        ++received.init_requests;
      } else if (event["type"] == "error") {
        received.errors.push_back(event["description"]);
      } else {
        received.counts[event["type"]] += event["count"].get<int64_t>();
      }
    }
    wait = kQuiet;
  }
  return received;
}

class ClientTelemetryTest : public IndexApiTest {
 protected:
  TelemetryServer server{{}};
  ScopedEnv endpoint{"OMBRIX_TELEMETRY_ENDPOINT", server.BaseUrl()};
};

TEST_P(ClientTelemetryTest, InitEventsUsageCountsAndOneErrorEventPerFailure) {
  // The fixture's client was made after the server started.
  EXPECT_EQ(Drain(server, kArrival).init_requests, 1) << "the constructor's init";

  const std::array<uint8_t, 32> zero{};
  EXPECT_THROW(client->CreateIndex("bad", zero, ombrix::IndexIVFFlat(4), std::nullopt, std::nullopt, &log.logger()),
               std::invalid_argument);
  EXPECT_EQ(Drain(server, kArrival).init_requests, 1) << "CreateIndex sends init before validating";
  EXPECT_THROW(client->LoadIndex("", RandomKey(), std::nullopt, &log.logger()), std::invalid_argument);
  EXPECT_EQ(Drain(server, kQuiet).init_requests, 0) << "a refused LoadIndex sends none";

  created.push_back({FreshIndexName("tel"), RandomKey()});
  auto index = client->CreateIndex(created.back().name, created.back().key, ombrix::IndexIVFFlat(4),
                                      std::nullopt, std::nullopt, &log.logger());
  const auto ids = AddItems(*index, 3, "item");
  index->ListIDs();
  index->Delete({ids[0], "never-stored"});
  index->Delete({});
  // Events name the kind of failure only, never its text.
  std::vector<std::string> expected_errors = {"Exception in CreateIndex: std::invalid_argument",
                                              "Exception in LoadIndex: std::invalid_argument"};
  int expected_inits = 1;
  if (OnServer()) {
    auto loaded = client->LoadIndex(created.back().name, created.back().key, std::nullopt, &log.logger());
    ++expected_inits;
    // A failed construction inside CreateIndex is recorded once, under the index constructor.
    EXPECT_THROW(client->CreateIndex(created.back().name, RandomKey(), ombrix::IndexIVFFlat(4), std::nullopt,
                                        std::nullopt, &log.logger()),
                 std::runtime_error);
    ++expected_inits;
    expected_errors.push_back("Exception in EncryptedIndex: std::runtime_error");
  }
  index->DeleteIndex();
  EXPECT_THROW(index->ListIDs(), ombrix::NotConnectedError);
  expected_errors.push_back("Exception in ListIDs: ombrix::NotConnectedError");

  client.reset();
  index.reset();  // the last owner sends the final batch
  const Received received = Drain(server, kArrival);
  EXPECT_EQ(received.init_requests, expected_inits);
  EXPECT_EQ(received.counts, (std::map<std::string, int64_t>{{"delete", 2}, {"get", 3}}));
  EXPECT_EQ(received.errors, expected_errors);
}

INSTANTIATE_TEST_SUITE_P(Backends, ClientTelemetryTest,
                         testing::Values(BackendKind::kMemory, BackendKind::kPostgres, BackendKind::kRedis),
                         BackendParamName);

}  // namespace
}  // namespace ombrix_test
