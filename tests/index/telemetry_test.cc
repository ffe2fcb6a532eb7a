// The telemetry aggregator against loopback telemetry services: what a request carries, when
// batches go out, retries, refused endpoints and keys, and that without an endpoint the process
// opens no socket at all.
#include "index/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fork_child.h"
#include "index/telemetry_endpoint.h"
#include "index/telemetry_server_fixture.h"

namespace ombrix_test {
namespace {

using ombrix::internal::TelemetryAggregator;
using Op = TelemetryAggregator::OperationType;
using json = nlohmann::ordered_json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// kQuiet is how long a test waits to show that no request comes; kArrival is how long it waits for
// one that must come.
constexpr std::chrono::milliseconds kQuiet(500);
constexpr std::chrono::seconds kArrival(5);

std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  // items() follows the ordered_json's order, which is the order the members were written in the
  // body, so the member-order checks below see the sender's order.
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

bool IsUuidV4(const std::string& text) {
  // Only lower-case hex with version digit 4 and a variant digit of 8, 9, a or b; regex_match
  // needs the whole string to match.
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

// Usage counts by "type", and the error descriptions in order, of a batch; every event is
// checked for its member order and UUID form on the way.
struct Batch {
  std::map<std::string, int64_t> counts;
  std::vector<std::string> errors;
  std::set<uint64_t> usage_timestamps;
};

Batch ReadBatch(const json& events) {
  Batch batch;
  for (const json& event : events) {
    EXPECT_TRUE(IsUuidV4(event.at("uuid").get<std::string>())) << event.dump();
    if (event.at("type") == "error") {
      EXPECT_THAT(Keys(event), ElementsAre("description", "timestamp", "type", "uuid"));
      batch.errors.push_back(event.at("description"));
    } else {
      EXPECT_THAT(Keys(event), ElementsAre("count", "timestamp", "type", "uuid"));
      // Counts of the same type add up across events, so two "upsert" events of 3 give 6.
      batch.counts[event.at("type")] += event.at("count").get<int64_t>();
      batch.usage_timestamps.insert(event.at("timestamp").get<uint64_t>());
    }
  }
  return batch;
}

TEST(TelemetryEndpointTest, HttpsForAnyHostPlainHttpOnlyForLoopback) {
  const struct {
    std::string base;
    // The refused cases cover plain HTTP to any non-loopback host (including look-alike names),
    // other schemes, a missing scheme, a query or fragment, and empty text. A trailing slash on
    // the base is never doubled.
    std::string events_url;  // empty: refused
  } cases[] = {
      {"https://telemetry.example.com", "https://telemetry.example.com/v1/telemetry/events"},
      {"https://telemetry.example.com/", "https://telemetry.example.com/v1/telemetry/events"},
      {"https://example.com:8443/base/", "https://example.com:8443/base/v1/telemetry/events"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/telemetry/events"},
      {"http://127.200.3.4", "http://127.200.3.4/v1/telemetry/events"},
      {"http://[::1]:9000", "http://[::1]:9000/v1/telemetry/events"},
      {"http://localhost:9000", "http://localhost:9000/v1/telemetry/events"},
      {"http://example.com", ""},
      {"http://127.0.0.1.example.com", ""},
      {"http://128.0.0.1", ""},
      {"http://10.0.0.1", ""},
      {"http://[::2]", ""},
      {"http://localhost.example.com", ""},
      {"ftp://127.0.0.1", ""},
      {"file:///tmp/events", ""},
      {"127.0.0.1:8080", ""},
      {"https://example.com/?token=1", ""},
      {"https://example.com/#part", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string refusal;
    EXPECT_EQ(ombrix::internal::TelemetryEventsUrl(c.base, refusal), c.events_url) << c.base;
    // A refusal message is written exactly when no URL comes back.
    EXPECT_EQ(refusal.empty(), !c.events_url.empty()) << c.base;
  }
}

TEST(TelemetryRequestTest, InitEventOverHttpsCarriesPathHeadersAndSortedMembers) {
  TelemetryServer server({.tls = true});
  auto telemetry = MakeAggregator(server, "key-123");
  // Taken before the send, so the event's timestamp in whole seconds must fall between `before`
  // and five seconds later.
  const auto before = static_cast<uint64_t>(time(nullptr));
  telemetry->CheckBackend();
  const auto request = server.NextRequest(kArrival);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/v1/telemetry/events");
  EXPECT_EQ(request->headers.at("content-type"), "application/json");
  EXPECT_EQ(request->headers.at("x-api-key"), "key-123");
  // Dumping the parsed body with no indent gives compact text in the same member order; equality
  // shows the sender added no whitespace.
  EXPECT_EQ(request->body, json::parse(request->body).dump()) << "the body is compact";
  const json events = request->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(Keys(events[0]), ElementsAre("count", "timestamp", "type", "uuid"));
  EXPECT_EQ(events[0]["type"], "init");
  EXPECT_EQ(events[0]["count"], 1);
  EXPECT_GE(events[0]["timestamp"].get<uint64_t>(), before);
  EXPECT_LE(events[0]["timestamp"].get<uint64_t>(), before + 5);
  EXPECT_TRUE(IsUuidV4(events[0]["uuid"]));

  telemetry.reset();  // nothing counted since: no final request
  EXPECT_FALSE(server.NextRequest(kQuiet));
}

TEST(TelemetryRequestTest, FinalBatchCarriesCountsAndErrorsOnceAtShutdown) {
  TelemetryServer server({});
  auto telemetry = MakeAggregator(server);
  // The zero and negative query counts leave no "query" entry; operation value 7 is counted as
  // "unknown".
  telemetry->AddEvent(Op::QUERY, 0);
  telemetry->AddEvent(Op::QUERY, -5);
  telemetry->AddEvent(Op::UPSERT, 3);
  telemetry->AddEvent(Op::UPSERT, 3);
  telemetry->AddEvent(Op::GET, 2);
  telemetry->AddEvent(Op::DELETE, 1);
  telemetry->AddEvent(static_cast<Op>(7), 1);
  // The expected errors show that the empty description is dropped, the 300 'a' are cut to 256 and
  // the 256 'b' are kept. The 255 'c' plus a two-byte character make 257 bytes, and cutting at 256
  // leaves a lone lead byte that becomes U+FFFD.
  telemetry->AddErrorEvent("");
  telemetry->AddErrorEvent("first failure");
  telemetry->AddErrorEvent(std::string(300, 'a'));
  telemetry->AddErrorEvent(std::string(256, 'b'));
  telemetry->AddErrorEvent(std::string(255, 'c') + "\xC3\xA9");  // cut inside the last character
  telemetry->Shutdown();

  const auto request = server.NextRequest(kArrival);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->body_is_utf8);
  const Batch batch = ReadBatch(request->Events());
  EXPECT_EQ(batch.counts, (std::map<std::string, int64_t>{
                              {"delete", 1}, {"get", 2}, {"unknown", 1}, {"upsert", 6}}));
  // All usage events in the batch share one timestamp.
  EXPECT_EQ(batch.usage_timestamps.size(), 1u) << "one timestamp for a batch's usage events";
  const std::string cut = std::string(255, 'c') + "\xEF\xBF\xBD";  // U+FFFD for the cut byte
  EXPECT_THAT(batch.errors, ElementsAre("first failure", std::string(256, 'a'),
                                        std::string(256, 'b'), cut));
  std::set<std::string> uuids;
  for (const json& event : request->Events()) uuids.insert(event["uuid"]);
  EXPECT_EQ(uuids.size(), request->Events().size());

  // A second Shutdown and the destructor after it must not send the batch again.
  telemetry->Shutdown();
  telemetry.reset();
  EXPECT_FALSE(server.NextRequest(kQuiet)) << "a second shutdown sends nothing";
}

// The parent's events before a fork are the parent's to send: a child sends only its own, from a
// background thread and HTTP handle of its own, under UUIDs of its own.
TEST(TelemetryForkTest, ChildSendsOnlyItsOwnEventsAndTheParentItsOwn) {
  TelemetryServer server({});
  auto telemetry = MakeAggregator(server);
  telemetry->AddEvent(Op::UPSERT, 3);
  telemetry->AddErrorEvent("before the fork");
  // The child starts with the parent's pending upsert and error in memory, yet its batch must hold
  // only the query it counted itself.
  const ForkedChild child = RunInForkedChild([&] {
    telemetry->AddEvent(Op::QUERY, 2);
    telemetry->Shutdown();
    return std::string("sent");
  });
  ASSERT_TRUE(child.finished) << "the child hung";
  EXPECT_EQ(child.output, "sent");
  const auto from_child = server.NextRequest(kArrival);
  ASSERT_TRUE(from_child);
  const Batch child_batch = ReadBatch(from_child->Events());
  EXPECT_EQ(child_batch.counts, (std::map<std::string, int64_t>{{"query", 2}}));
  EXPECT_TRUE(child_batch.errors.empty());

  // The parent's batch combines the events from before the fork with the "get" counted after it.
  telemetry->AddEvent(Op::GET, 1);
  telemetry->Shutdown();
  const auto from_parent = server.NextRequest(kArrival);
  ASSERT_TRUE(from_parent);
  const Batch parent_batch = ReadBatch(from_parent->Events());
  EXPECT_EQ(parent_batch.counts, (std::map<std::string, int64_t>{{"get", 1}, {"upsert", 3}}));
  EXPECT_THAT(parent_batch.errors, ElementsAre("before the fork"));
  std::set<std::string> uuids;
  for (const auto* request : {&*from_child, &*from_parent}) {
    for (const json& event : request->Events()) uuids.insert(event["uuid"]);
  }
  // No UUID repeats across the two batches, so the child generates identifiers of its own rather
  // than reusing the parent's.
  EXPECT_EQ(uuids.size(), from_child->Events().size() + from_parent->Events().size());
  EXPECT_FALSE(server.NextRequest(kQuiet));
}

TEST(TelemetryRequestTest, KeepsTheNewest128ErrorEvents) {
  TelemetryServer server({});
  auto telemetry = MakeAggregator(server);
  // 130 errors against a limit of 128: "failure 0" and "failure 1" are dropped, so the batch runs
  // from "failure 2" to "failure 129".
  for (int i = 0; i < 130; ++i) telemetry->AddErrorEvent("failure " + std::to_string(i));
  telemetry.reset();
  const auto request = server.NextRequest(kArrival);
  ASSERT_TRUE(request);
  const Batch batch = ReadBatch(request->Events());
  ASSERT_EQ(batch.errors.size(), 128u);
  EXPECT_EQ(batch.errors.front(), "failure 2");
  EXPECT_EQ(batch.errors.back(), "failure 129");
}

TEST(TelemetryRequestTest, LargeCountsAreClampedNeverWrapped) {
  TelemetryServer server({});
  auto telemetry = MakeAggregator(server);
  // INT_MAX + INT_MAX + 5 would overflow an int; the sent count must stay at INT_MAX.
  telemetry->AddEvent(Op::QUERY, INT_MAX);
  telemetry->AddEvent(Op::QUERY, INT_MAX);
  telemetry->AddEvent(Op::QUERY, 5);
  telemetry.reset();
  const auto request = server.NextRequest(kArrival);
  ASSERT_TRUE(request);
  EXPECT_EQ(ReadBatch(request->Events()).counts.at("query"), INT_MAX);
}

// A batch sent by the background thread after its 10 seconds fails three times; the final batch
// carries the failed events first, with their UUIDs and timestamps, then the new ones.
TEST(TelemetryRetryTest, FailedBatchGoesOutFirstWithItsOwnUuids) {
  // The first three requests are answered 500 and every later one 200, so only the final batch is
  // accepted.
  TelemetryServer server({.statuses = "500,500,500"});
  // Seconds on the steady clock, compared with the server's monotonic arrival times; the check
  // below assumes both read the same clock.
  const double started = std::chrono::duration<double>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  // Capture starts before the aggregator exists, so the error line of every attempt lands in the
  // captured text.
  testing::internal::CaptureStderr();
  auto telemetry = MakeAggregator(server);
  telemetry->AddEvent(Op::QUERY, 4);
  telemetry->AddErrorEvent("Exception in Query: boom");

  std::vector<ReceivedRequest> failed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto request = server.NextRequest(std::chrono::seconds(20));
    ASSERT_TRUE(request) << "attempt " << attempt + 1;
    EXPECT_EQ(request->status, 500);
    failed.push_back(*request);
  }
  EXPECT_GE(failed[0].time - started, 9.5) << "the first batch waits 10 seconds";
  // The waits between attempts grow to about one second and then two, with a tenth of a second of
  // tolerance.
  EXPECT_GE(failed[1].time - failed[0].time, 0.9);
  EXPECT_GE(failed[2].time - failed[1].time, 1.9);
  EXPECT_EQ(failed[1].body, failed[0].body);
  EXPECT_EQ(failed[2].body, failed[0].body);

  telemetry->AddEvent(Op::DELETE, 1);
  telemetry.reset();
  const auto final_batch = server.NextRequest(kArrival);
  ASSERT_TRUE(final_batch);
  EXPECT_EQ(final_batch->status, 200);
  const json first = failed[0].Events();
  const json events = final_batch->Events();
  ASSERT_EQ(events.size(), first.size() + 1);
  // Whole events are compared, so the resent ones keep their UUIDs and timestamps unchanged.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(events[i], first[i]);
  EXPECT_EQ(events.back()["type"], "delete");

  EXPECT_THAT(LinesStartingWith(testing::internal::GetCapturedStderr(), "[ERROR] [Telemetry]"),
              ElementsAre("[ERROR] [Telemetry] HTTP error 500 on attempt 1",
                          "[ERROR] [Telemetry] HTTP error 500 on attempt 2",
                          "[ERROR] [Telemetry] HTTP error 500 on attempt 3"));
}

// A failed batch of 1,200 events (each operation value outside the known five has a counter of
// its own) keeps its newest 1,000 for the next batch, which also carries the overflow event.
TEST(TelemetryRetryTest, OverfullRetryQueueKeepsTheNewest1000) {
  TelemetryServer server({.statuses = "500,500,500"});
  testing::internal::CaptureStderr();
  auto telemetry = MakeAggregator(server);
  // Values 100 to 1299 give 1,200 distinct operations, each sent as its own usage event.
  for (int op = 100; op < 1300; ++op) telemetry->AddEvent(static_cast<Op>(op), 1);

  std::optional<ReceivedRequest> failed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    failed = server.NextRequest(std::chrono::seconds(20));
    ASSERT_TRUE(failed) << "attempt " << attempt + 1;
  }
  telemetry.reset();
  const auto final_batch = server.NextRequest(kArrival);
  ASSERT_TRUE(final_batch);

  const json sent = failed->Events();
  const json resent = final_batch->Events();
  ASSERT_EQ(sent.size(), 1200u);
  ASSERT_EQ(resent.size(), 1001u);
  // 1,200 − 1,000 = 200, so the 200 oldest events are dropped and resent[i] matches sent[200 + i].
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(resent[i], sent[200 + i]) << i;
  EXPECT_EQ(resent[1000]["type"], "error");
  EXPECT_EQ(resent[1000]["description"],
            "Retry queue size limit reached, discarding older events.");
  EXPECT_THAT(LinesStartingWith(testing::internal::GetCapturedStderr(), "[ERROR] [Telemetry] Warning"),
              ElementsAre("[ERROR] [Telemetry] Warning: Retry queue size limit reached, discarding 200 "
                          "older events."));
}

class TelemetryStatusTest : public testing::TestWithParam<int> {};

TEST_P(TelemetryStatusTest, Only2xxCountsAsDelivered) {
  const int code = GetParam();
  const std::string text = std::to_string(code);
  // The code is listed three times so that every attempt of the single send gets it.
  TelemetryServer server({.statuses = text + "," + text + "," + text});
  auto telemetry = MakeAggregator(server);
  testing::internal::CaptureStderr();
  telemetry->CheckBackend();
  // The lines are taken as soon as CheckBackend returns, so the test expects every attempt and its
  // error line to happen within that call.
  const std::vector<std::string> lines =
      LinesStartingWith(testing::internal::GetCapturedStderr(), "[ERROR] [Telemetry]");
  const bool delivered = code >= 200 && code <= 299;
  const size_t attempts = delivered ? 1 : 3;
  for (size_t i = 0; i < attempts; ++i) ASSERT_TRUE(server.NextRequest(kArrival)) << i;
  EXPECT_FALSE(server.NextRequest(kQuiet));
  // A 2xx code gives one request and no error line; any other code gives three requests and three
  // lines, attempts 1 to 3.
  ASSERT_EQ(lines.size(), attempts - (delivered ? 1 : 0));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "[ERROR] [Telemetry] HTTP error " + text + " on attempt " + std::to_string(i + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, TelemetryStatusTest, testing::Values(200, 204, 299, 300, 404),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Http" + std::to_string(info.param);
                         });

// Plain HTTP never goes through a proxy: the key stays on the machine.
TEST(TelemetryEndpointTest, PlainHttpReachesLoopbackDirectlyByAddressAndByName) {
  TelemetryServer server({});
  // If plain HTTP used this proxy the loopback server would receive nothing, so each arrival shows
  // a direct connection.
  ScopedEnv proxy("http_proxy", "http://192.0.2.1:3128");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto telemetry = MakeAggregator(server.BaseUrl(host));
    telemetry->CheckBackend();
    EXPECT_TRUE(server.NextRequest(kArrival)) << host;
  }
}

// Peer and host verification stay on: a server that is not trusted, or whose certificate names
// another host, receives nothing.
struct TrustCase {
  const char* name;
  bool trust_server_certificate;
  const char* san;
};

class TelemetryTrustTest : public testing::TestWithParam<TrustCase> {};

TEST_P(TelemetryTrustTest, UnverifiedServerReceivesNothing) {
  // The certificate names the host in `san`; the second case trusts the CA but names another host,
  // so only host verification can reject it.
  TelemetryServer server({.tls = true, .san = GetParam().san});
  auto telemetry =
      MakeAggregator(server.BaseUrl(), GetParam().trust_server_certificate ? server.CaFile() : "");
  testing::internal::CaptureStderr();
  telemetry->CheckBackend();
  const std::vector<std::string> lines =
      LinesStartingWith(testing::internal::GetCapturedStderr(), "[ERROR] [Telemetry] CURL error: ");
  // One CURL error line for each of the three attempts, and no request reaches the server.
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_FALSE(server.NextRequest(kQuiet));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelemetryTrustTest,
    testing::Values(TrustCase{"UntrustedCertificate", false, "IP:127.0.0.1"},
                    TrustCase{"CertificateForAnotherHost", true, "DNS:other.example"}),
    [](const testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

TEST(TelemetryApiKeyTest, KeyThatWouldBreakAHeaderIsNeverSent) {
  TelemetryServer server({});
  for (const std::string key :
       {std::string("abc\r\nX-Injected: 1"), std::string("abc\nX-Injected: 1"),
        std::string("abc\rX-Injected"), std::string("abc\0X-Injected", 14)}) {
    testing::internal::CaptureStderr();
    auto telemetry = MakeAggregator(server, key);
    telemetry->CheckBackend();
    telemetry->AddEvent(Op::UPSERT, 1);
    telemetry.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    // The CheckBackend send and the final batch each refuse the key once.
    EXPECT_EQ(LinesStartingWith(err, "[ERROR] [Telemetry] API key").size(), 2u)
        << "one line each for the init send and the final batch";
    // The refusal never echoes the key's text into stderr.
    EXPECT_THAT(err, Not(HasSubstr("X-Injected")));
    EXPECT_FALSE(server.NextRequest(kQuiet));
  }
}

// Kills this process (SIGSYS) at its first socket(2): nothing can resolve a name or connect.
void ForbidSockets() {
  // Loads the architecture and kills the process on anything other than x86-64. It then loads the
  // syscall number: socket jumps to the kill, and every other call skips to the allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // PR_SET_NO_NEW_PRIVS lets an unprivileged process install a seccomp filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "cannot install the socket filter\n");
    // Exit code 2 keeps a setup failure apart from the 0 and 3 that RunWithoutSockets reports.
    _exit(2);
  }
}

// Runs a client's whole telemetry life with sockets forbidden; exits 0 when nothing waited.
[[noreturn]] void RunWithoutSockets() {
  // Installed before the aggregator exists, so a socket at any stage, including its destructor's
  // final send, kills the process with SIGSYS instead of letting it exit with 0.
  ForbidSockets();
  const auto started = std::chrono::steady_clock::now();
  {
    TelemetryAggregator telemetry("test-api-key");
    telemetry.CheckBackend();
    telemetry.AddEvent(Op::UPSERT, 3);
    telemetry.AddErrorEvent("Exception in Query: boom");
    telemetry.CheckBackend();
  }
  // 0 when construction, both checks, the events and destruction took under a second together, 3
  // otherwise; _exit leaves the death-test child without running exit handlers.
  _exit(std::chrono::steady_clock::now() - started < std::chrono::seconds(1) ? 0 : 3);
}

struct OfflineCase {
  const char* name;
  std::optional<std::string> endpoint;
  const char* stderr_pattern;
};

class TelemetryOfflineTest : public testing::TestWithParam<OfflineCase> {};

TEST_P(TelemetryOfflineTest, OpensNoSocketAndNeverWaits) {
  // The threadsafe style runs the statement in a freshly started copy of the test binary instead
  // of forking this one directly.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Set before EXPECT_EXIT so the child that runs RunWithoutSockets sees the endpoint, or its
  // absence.
  ScopedEnv endpoint("OMBRIX_TELEMETRY_ENDPOINT", GetParam().endpoint);
  EXPECT_EXIT(RunWithoutSockets(), testing::ExitedWithCode(0), GetParam().stderr_pattern);
}

// The whole stderr must be exactly one stamped refusal line and nothing more; the unset and empty
// cases instead expect stderr to stay empty.
constexpr const char* kRefusedLine =
    "^\\[[-0-9: ]+\\]\\[ERROR\\] \\[Telemetry\\] OMBRIX_TELEMETRY_ENDPOINT refused: [^\n]*\n$";

INSTANTIATE_TEST_SUITE_P(
    Endpoints, TelemetryOfflineTest,
    testing::Values(OfflineCase{"Unset", std::nullopt, "^$"}, OfflineCase{"Empty", "", "^$"},
                    OfflineCase{"PlainHttpToRemoteHost", "http://example.com", kRefusedLine},
                    OfflineCase{"OtherScheme", "ftp://127.0.0.1", kRefusedLine},
                    OfflineCase{"NotAUrl", "telemetry.example.com:443", kRefusedLine}),
    [](const testing::TestParamInfo<OfflineCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrix_test
