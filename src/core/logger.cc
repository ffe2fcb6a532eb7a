/*
 * Formats and writes the logger's lines and tracks which logger the storage side uses. log and
 * configure hold the same mutex, so no line is written while the file is being reopened. Live
 * storage uses are kept in a list under a mutex that the fork handlers take. Creating a use points
 * s_logger at its logger; ending the last use of a logger points s_logger at the newest one left.
 */
#include "core/logger.h"

#include <chrono>
#include <ctime>
#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace ombrix {

namespace {

const char* LevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
  }
  // Reached only for a value outside the four enumerators, since the switch has no default.
  return "UNKNOWN";
}

std::string FormatLine(LogLevel level, const std::string& message) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  // The prefix is at most 33 bytes (the stamp plus the CRITICAL tag), so with the newline the
  // appends need no regrowth.
  line.reserve(message.size() + 40);
  line.append("[").append(stamp).append("][").append(LevelTag(level)).append("] ");
  line.append(message).append("\n");
  return line;
}

}  // namespace

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

void Logger::log(LogLevel level, const std::string& message) {
  // A line below the set level returns before the lock: with level ERROR (2), a WARNING (1) line
  // is dropped.
  if (static_cast<int32_t>(level) < level_.load(std::memory_order_relaxed)) return;
  // The time is read under the lock too: glibc's time-zone lock is not reset in a forked child,
  // so no thread may be inside localtime_r when the fork handlers let a fork go ahead.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string line = FormatLine(level, message);
  if (to_file_ && file_.is_open()) {
    file_ << line;
    file_.flush();
  } else {
    std::cerr << line;
  }
}

void Logger::debug(const std::string&) {}

void Logger::configure(LogLevel level, bool to_file, const std::string& file_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_.store(static_cast<int32_t>(level), std::memory_order_relaxed);
  to_file_ = to_file;
  // Turning file output off keeps any open file; log just stops writing to it.
  if (!to_file_) return;
  if (file_.is_open()) file_.close();
  file_.clear();
  file_.open(file_path, std::ios::out | std::ios::app);
  if (!file_.is_open()) {
    to_file_ = false;
    // Written straight to stderr rather than through log, which would try to take the mutex
    // already held here.
    if (level <= LogLevel::ERROR) {
      std::cerr << FormatLine(LogLevel::ERROR, "Failed to open log file: " + file_path) << std::flush;
    }
  }
}

void Logger::configure(const std::string& level, bool to_file, const std::optional<std::string>& file_path) {
  LogLevel parsed;
  if (level == "info") {
    parsed = LogLevel::INFO;
  } else if (level == "warning") {
    parsed = LogLevel::WARNING;
  } else if (level == "error") {
    parsed = LogLevel::ERROR;
  } else if (level == "critical") {
    parsed = LogLevel::CRITICAL;
  } else {
    throw std::invalid_argument("Invalid log level: " + level);
  }
  configure(parsed, to_file, file_path.value_or("ombrix_client.log"));
}

Logger& internal::GetLogger() {
  Logger* logger = GlobalContext::s_logger.load();
  return logger != nullptr ? *logger : Logger::instance();
}

}  // namespace ombrix

ombrix::Logger& ombrix_encrypted_index::internal::encrypted_index::GetLogger() {
  ombrix::Logger* logger = GlobalContext::s_logger.load();
  return logger != nullptr ? *logger : ombrix::Logger::instance();
}

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

// Held briefly; a fork() waits for it, so that a child never inherits it taken.
std::mutex& LiveUsesMutex() {
  static std::mutex mutex;
  // As a function-local static, the registration is made once, on first use, after the mutex it
  // guards exists; prepare locks it and both the parent and child callbacks unlock it.
  static ombrix::internal::ForkRegistration fork_registration(
      {[] { mutex.lock(); }, [] { mutex.unlock(); }, [] { mutex.unlock(); }});
  return mutex;
}

// The loggers of the live uses, oldest first (one entry per use).
std::vector<ombrix::Logger*>& LiveUses() {
  static std::vector<ombrix::Logger*> uses;
  return uses;
}

}  // namespace

StorageLoggerUse::StorageLoggerUse(ombrix::Logger* logger) : logger_(logger) {
  std::lock_guard<std::mutex> lock(LiveUsesMutex());
  LiveUses().push_back(logger_);
  GlobalContext::s_logger = logger_;
}

StorageLoggerUse::~StorageLoggerUse() {
  std::lock_guard<std::mutex> lock(LiveUsesMutex());
  std::vector<ombrix::Logger*>& uses = LiveUses();
  // Erases the newest entry for this logger: the reverse iterator's base points one past the
  // match, hence the -1.
  uses.erase(std::find(uses.rbegin(), uses.rend(), logger_).base() - 1);
  // Another live use still has this logger, so s_logger stays.
  if (std::find(uses.begin(), uses.end(), logger_) != uses.end()) return;
  ombrix::Logger* expected = logger_;
  // Changes s_logger only if it still points at this logger. With uses [A, B] and B ending, it
  // goes from B to A.
  GlobalContext::s_logger.compare_exchange_strong(expected, uses.empty() ? nullptr : uses.back());
}

}  // namespace ombrix_encrypted_index::internal::encrypted_index
