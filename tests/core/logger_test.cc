/*
 * Exercises the logger: the line format, level filtering from a fresh default and from configured
 * level texts, appending to and switching between log files, the fallback to the console when a
 * file cannot be opened, and which logger each of the two GetLogger accessors returns. Output is
 * caught with gtest's stdout and stderr capture around each body.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

namespace ombrix {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct Captured {
  std::string out;
  std::string err;
};

template <typename F>
Captured Capture(F&& body) {
  // Both streams are captured before the body runs and read back after it, so a test sees exactly
  // what the body printed and on which stream.
  CaptureStdout();
  CaptureStderr();
  body();
  return {GetCapturedStdout(), GetCapturedStderr()};
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LoggerTest : public testing::Test {
 protected:
  void TearDown() override { logger.configure(LogLevel::ERROR, false, ""); }
  Logger logger;
};

TEST_F(LoggerTest, LineFormat) {
  Captured c = Capture([&] { logger.error("Failed to decrypt"); });
  EXPECT_TRUE(std::regex_match(c.err, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[ERROR\] Failed to decrypt\n)")))
      << c.err;
  EXPECT_EQ(c.out, "");
}

TEST_F(LoggerTest, DefaultLevelDropsInfoAndWarning) {
  Captured c = Capture([&] {
    logger.info("i");
    logger.warning("w");
    logger.debug("d");
  });
  EXPECT_EQ(c.out + c.err, "");
}

TEST_F(LoggerTest, WritesEveryLevelToStandardErrorOnly) {
  logger.configure("info", false, std::nullopt);
  Captured c = Capture([&] {
    logger.info("info line");
    logger.warning("warning line");
    logger.critical("to stderr");
    // Level 7 has no name; it is written as UNKNOWN rather than dropped.
    logger.log(static_cast<LogLevel>(7), "odd level");
    logger.debug("never");
  });
  EXPECT_EQ(c.out, "");
  EXPECT_NE(c.err.find("][INFO] info line\n"), std::string::npos);
  EXPECT_NE(c.err.find("][WARNING] warning line\n"), std::string::npos);
  EXPECT_NE(c.err.find("][CRITICAL] to stderr\n"), std::string::npos);
  EXPECT_NE(c.err.find("][UNKNOWN] odd level\n"), std::string::npos);
  EXPECT_EQ(c.err.find("never"), std::string::npos);
}

TEST_F(LoggerTest, RefusesUnknownLevelTexts) {
  logger.configure("warning", false, std::nullopt);
  // Only the exact lowercase names are accepted: "debug" is refused although debug() exists, and a
  // refused text leaves the level at WARNING.
  for (const std::string text : {"debug", "INFO", "Warning", ""}) {
    try {
      logger.configure(text, false, std::nullopt);
      FAIL() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Invalid log level: " + text);
    }
    EXPECT_EQ(logger.level(), LogLevel::WARNING);
  }
}

TEST_F(LoggerTest, AppendsToFilesAndSwitchesBetweenThem) {
  auto dir = std::filesystem::temp_directory_path() / ("ombrix_logger_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cwd = std::filesystem::current_path();
  // With no path given, file output goes to ombrix_client.log in the current directory, so the
  // test works from a temporary directory and restores the old one before checking.
  std::filesystem::current_path(dir);
  {
    std::ofstream(dir / "ombrix_client.log") << "existing\n";
  }
  logger.configure("error", true, std::nullopt);
  Captured c = Capture([&] {
    logger.error("first");
    logger.configure("error", true, (dir / "second.log").string());
    logger.error("second");
  });
  std::filesystem::current_path(cwd);
  EXPECT_EQ(c.out + c.err, "");
  std::string first = ReadFile(dir / "ombrix_client.log");
  // rfind at position 0 checks that the old content is still at the start: the file is appended
  // to, not truncated.
  EXPECT_EQ(first.rfind("existing\n", 0), 0u);
  EXPECT_NE(first.find("][ERROR] first\n"), std::string::npos);
  // Once configure names second.log, nothing more reaches the first file.
  EXPECT_EQ(first.find("second"), std::string::npos);
  EXPECT_NE(ReadFile(dir / "second.log").find("][ERROR] second\n"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST_F(LoggerTest, UnopenableFileFallsBackToConsole) {
  const std::string path = "/nonexistent-dir/x/ombrix.log";
  Captured c = Capture([&] {
    logger.configure("info", true, path);
    logger.info("console again");
  });
  EXPECT_NE(c.err.find("][ERROR] Failed to open log file: " + path + "\n"), std::string::npos);
  EXPECT_NE(c.err.find("][INFO] console again\n"), std::string::npos);
  EXPECT_EQ(logger.level(), LogLevel::INFO);
  // The report obeys the level it was configured with.
  Captured quiet = Capture([&] { logger.configure("critical", true, path); });
  EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST(LoggerContextTest, AccessorsFallBackToTheSingleton) {
  EXPECT_EQ(&internal::GetLogger(), &Logger::instance());
  EXPECT_EQ(&ombrix_encrypted_index::internal::encrypted_index::GetLogger(), &Logger::instance());
  Logger own;
  // Only the encrypted_index accessor follows GlobalContext::s_logger; the ombrix::internal one
  // keeps returning the singleton.
  ombrix_encrypted_index::internal::encrypted_index::GlobalContext::s_logger = &own;
  EXPECT_EQ(&ombrix_encrypted_index::internal::encrypted_index::GetLogger(), &own);
  EXPECT_EQ(&internal::GetLogger(), &Logger::instance());
  // Reset before `own` goes out of scope, so no later caller gets a pointer to a destroyed logger
  // and other tests fall back to the singleton.
  ombrix_encrypted_index::internal::encrypted_index::GlobalContext::s_logger = nullptr;
}

}  // namespace
}  // namespace ombrix
