// The error-reporting frame: one telemetry error event per failure, naming the exception type and
// never its text, under the innermost frame that has an aggregator, one ERROR line of the logger
// per frame, the same exception object rethrown, and the thread-local state back to rest after
// every outermost call. The events are read from
// the final batch a loopback telemetry server receives.
#include "index/error_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index/telemetry_server_fixture.h"

namespace ombrix_test {
namespace {

using ombrix::internal::error_handled;
using ombrix::internal::ErrorReporterGuard;
using ombrix::internal::execution_depth;
using ombrix::internal::ReportFailure;
using ombrix::internal::TelemetryAggregator;
using testing::UnorderedElementsAre;

// A guarded operation as the client and index operations write it.
template <typename Body>
void Guarded(TelemetryAggregator* telemetry, const char* operation, Body&& body) {
  // The guard sits outside the try, so during ReportFailure this frame still counts in
  // execution_depth and the guard's destructor runs only after the rethrow leaves the frame.
  // Standard exceptions are passed so their type can be named. Anything else is passed as null,
  // which gives "Unknown exception in". A bare throw; rethrows the original object.
  ErrorReporterGuard guard;
  try {
    body();
  } catch (const std::exception& failure) {
    ReportFailure(ombrix::Logger::instance(), telemetry, operation, &failure);
    throw;
  } catch (...) {
    ReportFailure(ombrix::Logger::instance(), telemetry, operation, nullptr);
    throw;
  }
}

class ErrorReporterTest : public testing::Test {
 protected:
  // Ends the aggregator and returns the error descriptions of its final batch.
  std::vector<std::string> RecordedErrors() {
    // Destroying the aggregator is what sends its final batch.
    telemetry_.reset();
    std::vector<std::string> errors;
    // Only one request is read, with a 500 ms wait; when none arrives the result is empty, which
    // is also what a case with no expected events needs.
    if (const auto request = server_.NextRequest(std::chrono::milliseconds(500))) {
      for (const auto& event : request->Events()) {
        if (event["type"] == "error") errors.push_back(event["description"]);
      }
    }
    return errors;
  }

  // Declared before telemetry_ so it is constructed first (MakeAggregator needs it) and destroyed
  // after the aggregator.
  TelemetryServer server_{{}};
  std::unique_ptr<TelemetryAggregator> telemetry_ = MakeAggregator(server_);
};

struct FrameCase {
  const char* name;
  // Runs guarded calls on `telemetry`; returns the text of the failure the caller received
  // ("" when none).
  std::function<std::string(TelemetryAggregator* telemetry)> run;
  // Expected descriptions of error events in the final batch, compared in order, and expected
  // ERROR lines, also in order.
  std::vector<std::string> events;
  std::vector<std::string> lines;
};

class ErrorReporterFrameTest : public ErrorReporterTest,
                               public testing::WithParamInterface<FrameCase> {};

TEST_P(ErrorReporterFrameTest, RecordsOncePrintsPerFrameAndRestoresState) {
  testing::internal::CaptureStderr();
  // stderr is captured around the run only, and thread state is checked after the outermost call
  // has returned.
  const std::string received = GetParam().run(telemetry_.get());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(execution_depth, 0);
  EXPECT_FALSE(error_handled);
  EXPECT_EQ(LinesStartingWith(err, "[ERROR]"), GetParam().lines) << received;
  EXPECT_EQ(RecordedErrors(), GetParam().events);
}

// What a top-level call throws, as "<type>: <text>".
template <typename Call>
std::string Caught(Call&& call) {
  // Only these three kinds are turned into text; any other exception propagates, and a call that
  // throws nothing yields "".
  try {
    call();
  } catch (const std::invalid_argument& failure) {
    return std::string("invalid_argument: ") + failure.what();
  } catch (const std::runtime_error& failure) {
    return std::string("runtime_error: ") + failure.what();
  } catch (int value) {
    return "int: " + std::to_string(value);
  }
  return "";
}

const FrameCase kFrameCases[] = {
    {"TopLevelFailure",
     [](TelemetryAggregator* t) {
       const std::string received = Caught([&] {
         Guarded(t, "Query", [] { throw std::invalid_argument("Not connected to any index."); });
       });
       EXPECT_EQ(received, "invalid_argument: Not connected to any index.");
       return received;
     },
     {"Exception in Query: std::invalid_argument"},
     {"[ERROR] Exception in Query: std::invalid_argument"}},
    {"ConstructionFailureInsideCreateIndex",
     [](TelemetryAggregator* t) {
       // The inner frame has an aggregator, so it records the event with its own type. The outer
       // frame's wrapped runtime_error only prints a line, because the flag already says the
       // failure was recorded.
       const std::string received = Caught([&] {
         Guarded(t, "CreateIndex", [&] {
           try {
             Guarded(t, "EncryptedIndex", [] { throw std::invalid_argument("bad key"); });
           } catch (const std::exception& failure) {
             throw std::runtime_error(std::string("Failed to create index: ") + failure.what());
           }
         });
       });
       EXPECT_EQ(received, "runtime_error: Failed to create index: bad key");
       return received;
     },
     {"Exception in EncryptedIndex: std::invalid_argument"},
     {"[ERROR] Exception in EncryptedIndex: std::invalid_argument",
      "[ERROR] Exception in CreateIndex: std::runtime_error"}},
    {"UnknownException",
     [](TelemetryAggregator* t) {
       const std::string received = Caught([&] { Guarded(t, "Get", [] { throw 42; }); });
       EXPECT_EQ(received, "int: 42");
       return received;
     },
     {"Unknown exception in Get"},
     {"[ERROR] Unknown exception in Get"}},
    {"InnerFrameWithoutAggregator",
     [](TelemetryAggregator* t) {
       // The inner frame has no aggregator, so the event is left to the outer LoadIndex frame,
       // while both frames still print.
       return Caught([&] {
         Guarded(t, "LoadIndex", [] {
           Guarded(nullptr, "EncryptedIndex", [] { throw std::runtime_error("no such index"); });
         });
       });
     },
     {"Exception in LoadIndex: std::runtime_error"},
     {"[ERROR] Exception in EncryptedIndex: std::runtime_error",
      "[ERROR] Exception in LoadIndex: std::runtime_error"}},
    {"SecondFailureInOneOutermostCall",
     [](TelemetryAggregator* t) {
       // The first failure is swallowed, but error_handled stays set until Upsert ends, so the
       // second failure prints without a second event.
       return Caught([&] {
         Guarded(t, "Upsert", [&] {
           try {
             Guarded(t, "GetStoredQuantizerVersion", [] { throw std::runtime_error("first"); });
           } catch (const std::exception&) {
           }
           throw std::runtime_error("second");
         });
       });
     },
     {"Exception in GetStoredQuantizerVersion: std::runtime_error"},
     {"[ERROR] Exception in GetStoredQuantizerVersion: std::runtime_error",
      "[ERROR] Exception in Upsert: std::runtime_error"}},
    {"EachTopLevelCallRecordsItsOwn",
     [](TelemetryAggregator* t) {
       // Two separate outermost calls: the state is reset between them, so each records its own
       // event.
       Caught([&] { Guarded(t, "Delete", [] { throw std::runtime_error("one"); }); });
       return Caught([&] { Guarded(t, "ListIDs", [] { throw std::runtime_error("two"); }); });
     },
     {"Exception in Delete: std::runtime_error", "Exception in ListIDs: std::runtime_error"},
     {"[ERROR] Exception in Delete: std::runtime_error", "[ERROR] Exception in ListIDs: std::runtime_error"}},
    {"Success",
     [](TelemetryAggregator* t) {
       // Nested frames that succeed produce no event and no line.
       return Caught([&] { Guarded(t, "TrainIndex", [&] { Guarded(t, "Query", [] {}); }); });
     },
     {},
     {}},
};

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorReporterFrameTest, testing::ValuesIn(kFrameCases),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST_F(ErrorReporterTest, LinesObeyTheLoggersLevelAndEventsNameTheKind) {
  // Its text must not reach telemetry; only the type name may.
  struct FilterRefused : std::invalid_argument {
    FilterRefused() : std::invalid_argument("pattern (alice@example") {}
  };
  // At CRITICAL the ERROR line is suppressed, but the event is still recorded. The level is
  // restored to ERROR before the checks, so later tests in the process still see their lines.
  ombrix::Logger::instance().configure(ombrix::LogLevel::CRITICAL, false, "");
  testing::internal::CaptureStderr();
  Caught([&] { Guarded(telemetry_.get(), "Query", [] { throw FilterRefused(); }); });
  const std::string err = testing::internal::GetCapturedStderr();
  ombrix::Logger::instance().configure(ombrix::LogLevel::ERROR, false, "");
  EXPECT_EQ(err, "");
  const std::vector<std::string> events = RecordedErrors();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], testing::StartsWith("Exception in Query: "));
  // Only a substring is checked, so the description may spell the type in any form that contains
  // its name.
  EXPECT_THAT(events[0], testing::HasSubstr("FilterRefused"));
  EXPECT_THAT(events[0], testing::Not(testing::HasSubstr("alice")));
}

struct Tagged : std::runtime_error {
  // Records the address at construction; the implicit copy constructor does not update it, so a
  // rethrown copy would fail the comparison below.
  Tagged() : std::runtime_error("tagged") { thrown = this; }
  static inline const Tagged* thrown = nullptr;
};

TEST_F(ErrorReporterTest, RethrowsTheVeryObjectThrown) {
  // Capturing stderr keeps the two ERROR lines out of the test output.
  testing::internal::CaptureStderr();
  try {
    Guarded(telemetry_.get(), "Client",
            [&] { Guarded(telemetry_.get(), "EncryptedIndex", [] { throw Tagged(); }); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const Tagged& received) {
    EXPECT_EQ(&received, Tagged::thrown);
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(ErrorReporterTest, DepthAndRecordedFlagFollowTheFrames) {
  testing::internal::CaptureStderr();
  Guarded(telemetry_.get(), "CreateIndex", [&] {
    // execution_depth counts the open frames on this thread.
    EXPECT_EQ(execution_depth, 1);
    try {
      Guarded(telemetry_.get(), "EncryptedIndex", [] {
        EXPECT_EQ(execution_depth, 2);
        throw std::runtime_error("inner");
      });
    } catch (const std::exception&) {
      // The inner guard was destroyed while the exception left its frame, so the count is back to
      // 1 here.
      EXPECT_EQ(execution_depth, 1);
      EXPECT_TRUE(error_handled) << "stays set until the outermost call ends";
    }
  });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(execution_depth, 0);
  EXPECT_FALSE(error_handled);
}

TEST_F(ErrorReporterTest, ThreadsFailingAtOnceEachRecordTheirOwn) {
  testing::internal::CaptureStderr();
  // With two participants, the barrier keeps both frames open at the same moment, so each thread's
  // depth and flag must be its own for both events to be recorded.
  std::barrier inside(2);
  auto fail = [&](const char* operation) {
    Caught([&] {
      Guarded(telemetry_.get(), operation, [&] {
        inside.arrive_and_wait();  // both frames are open before either fails
        throw std::runtime_error("concurrent");
      });
    });
  };
  std::thread first(fail, "Query");
  std::thread second(fail, "TrainIndex");
  first.join();
  second.join();
  testing::internal::GetCapturedStderr();
  // Unordered, because the two threads race to record.
  EXPECT_THAT(RecordedErrors(), UnorderedElementsAre("Exception in Query: std::runtime_error",
                                                     "Exception in TrainIndex: std::runtime_error"));
}

}  // namespace
}  // namespace ombrix_test
