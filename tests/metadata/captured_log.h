// Routes the index API's logger (ombrix::internal::GetLogger) to a temporary file at INFO level
// for the lifetime of one object, so that a test can read what was logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "core/logger.h"

namespace ombrix::testing {

class CapturedLog {
 public:
  CapturedLog()
      : path_(std::filesystem::temp_directory_path() /
              ("ombrix_metadata_log_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log")),
        previous_(internal::GlobalContext::s_logger.load()) {
    logger_.configure(LogLevel::INFO, true, path_.string());
    internal::GlobalContext::s_logger = &logger_;
  }
  ~CapturedLog() {
    internal::GlobalContext::s_logger = previous_;
    logger_.configure(LogLevel::ERROR, false, "");
    std::filesystem::remove(path_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  Logger& logger() { return logger_; }

  // Everything logged so far, one line per message.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path path_;
  Logger* previous_;
  Logger logger_;
};

}  // namespace ombrix::testing
