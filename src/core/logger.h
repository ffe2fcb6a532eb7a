// The process-wide logger. Every layer reports through one `Logger`, which filters by level,
// stamps each message with the local time and a level tag and writes it as one line to the log
// file or to standard error (never to standard output, which belongs to the program). Thread-safe: any thread may log; one mutex serialises writes and
// reconfiguration, and the level is read without the lock; a fork() waits for a write under way,
// so that the child never inherits the lock taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "core/fork_handlers.h"

namespace ombrix {

enum class LogLevel : int32_t { INFO = 0, WARNING = 1, ERROR = 2, CRITICAL = 3 };

class Logger {
 public:
  // The singleton, created on first use with level ERROR and console output.
  static Logger& instance();

  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes "[<local time>][<TAG>] <message>" when `level` is at or above the configured level:
  // to the log file when file output is on, else to stderr.
  void log(LogLevel level, const std::string& message);
  void debug(const std::string& message);  // accepted and never written
  void info(const std::string& message) { log(LogLevel::INFO, message); }
  void warning(const std::string& message) { log(LogLevel::WARNING, message); }
  void error(const std::string& message) { log(LogLevel::ERROR, message); }
  void critical(const std::string& message) { log(LogLevel::CRITICAL, message); }

  // Sets the level and, with `to_file`, (re)opens `file_path` for appending. A file that cannot
  // be opened leaves file output off and is reported as an ERROR line (so only when the new level
  // lets ERROR lines through).
  void configure(LogLevel level, bool to_file, const std::string& file_path);
  // The text form: "info", "warning", "error" or "critical"; anything else throws
  // std::invalid_argument "Invalid log level: <text>" and changes nothing. An absent path means
  // "ombrix_client.log" in the working directory.
  void configure(const std::string& level, bool to_file, const std::optional<std::string>& file_path);

  LogLevel level() const { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<int32_t> level_{static_cast<int32_t>(LogLevel::ERROR)};
  bool to_file_ = false;
  std::ofstream file_;
  std::mutex mutex_;
  internal::ForkRegistration fork_registration_{
      {[this] { mutex_.lock(); }, [this] { mutex_.unlock(); }, [this] { mutex_.unlock(); }}};
};

namespace internal {
struct GlobalContext {
  // The logger chosen by the last index creation or load; null until then.
  static inline std::atomic<Logger*> s_logger{nullptr};
};
// The index API's logger: GlobalContext::s_logger when set, else the singleton.
Logger& GetLogger();
}  // namespace internal

}  // namespace ombrix

namespace ombrix_encrypted_index::internal::encrypted_index {
struct GlobalContext {
  // The logger of the last constructed encrypted index core that is still alive (see
  // StorageLoggerUse); null when there is none.
  static inline std::atomic<ombrix::Logger*> s_logger{nullptr};
};
// The logger of the storage side (core, keystores, cryptography, tokens, item codec).
ombrix::Logger& GetLogger();

// Makes a caller's logger the storage side's logger for as long as this object lives, and no
// longer: when the last use of that logger ends, GlobalContext::s_logger falls back to the
// logger of the newest use still alive, or to null (the singleton), unless it was pointed
// elsewhere meanwhile. The logger is not owned and must outlive this object. Thread-safe.
class StorageLoggerUse {
 public:
  explicit StorageLoggerUse(ombrix::Logger* logger);
  ~StorageLoggerUse();
  StorageLoggerUse(const StorageLoggerUse&) = delete;
  StorageLoggerUse& operator=(const StorageLoggerUse&) = delete;

 private:
  ombrix::Logger* logger_;
};
}  // namespace ombrix_encrypted_index::internal::encrypted_index
