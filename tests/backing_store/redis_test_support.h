// Test support for the Redis backend: the servers started by scripts/services.sh (read from the
// environment), a raw hiredis client for looking at what a keystore stored, fresh store ids so
// that tests sharing a server never meet, and a capture of the storage-side log.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backing_store/redis_connection.h"
#include "core/logger.h"
#include "core/types.h"

namespace ombrix_test {

// The value of a server variable. Under CI=true a missing one fails the test; elsewhere the test
// is skipped. Use as: auto value = ServerVariable("..."); if (!value) return;
inline std::optional<std::string> ServerVariable(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << name
                  << " is not set (run scripts/services.sh start and source build/services.env)";
  }
  return std::nullopt;
}

// Declares `const std::string variable` holding the server variable `name`, or leaves the test.
#define OMBRIX_REQUIRE_SERVER(variable, name)                   \
  auto variable##_value = ::ombrix_test::ServerVariable(name);  \
  if (!variable##_value) GTEST_SKIP() << name << " is not set"; \
  const std::string variable = *variable##_value

// A store id no other test uses.
inline uint64_t FreshHashedIndexName() {
  static std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

inline std::string FreshName(const std::string& prefix) {
  return prefix + "_" + std::to_string(FreshHashedIndexName());
}

inline std::string JoinParams(
    const ombrix_encrypted_index::internal::backing_store::RedisParams& params) {
  std::string result;
  for (const auto& [key, value] : params) result += (result.empty() ? "" : ",") + key + ":" + value;
  return result;
}

// `connection_string` with the value of `key` replaced (or added).
inline std::string WithParam(const std::string& connection_string, const std::string& key,
                             const std::string& value) {
  auto params =
      ombrix_encrypted_index::internal::backing_store::ParseConnectionString(connection_string);
  params[key] = value;
  return JoinParams(params);
}

// `connection_string` without `key`.
inline std::string WithoutParam(const std::string& connection_string, const std::string& key) {
  auto params =
      ombrix_encrypted_index::internal::backing_store::ParseConnectionString(connection_string);
  params.erase(key);
  return JoinParams(params);
}

// A plain hiredis connection to a server named by a plain (non-TLS) connection string, on db 0.
class RawRedis {
 public:
  explicit RawRedis(const std::string& connection_string) {
    auto params =
        ombrix_encrypted_index::internal::backing_store::ParseConnectionString(connection_string);
    context_.reset(redisConnect(params.at("host").c_str(), std::stoi(params.at("port"))));
    if (!context_ || context_->err) throw std::runtime_error("test cannot reach Redis");
  }

  // Runs one command given as its arguments (binary-safe); the reply is owned by the result.
  ombrix_encrypted_index::internal::backing_store::RedisReplyPtr Run(
      const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    return ombrix_encrypted_index::internal::backing_store::RedisReplyPtr(
        static_cast<redisReply*>(redisCommandArgv(context_.get(), static_cast<int>(argv.size()),
                                                  argv.data(), lengths.data())));
  }

  // The string reply of a command, or nullopt for nil.
  std::optional<std::string> String(const std::vector<std::string>& args) {
    auto reply = Run(args);
    if (reply->type == REDIS_REPLY_NIL) return std::nullopt;
    return std::string(reply->str, reply->len);
  }

  long long Integer(const std::vector<std::string>& args) { return Run(args)->integer; }

  std::vector<std::string> Strings(const std::vector<std::string>& args) {
    auto reply = Run(args);
    std::vector<std::string> result;
    for (size_t i = 0; i < reply->elements; ++i) {
      result.emplace_back(reply->element[i]->str, reply->element[i]->len);
    }
    return result;
  }

  redisContext* context() { return context_.get(); }

 private:
  ombrix_encrypted_index::internal::backing_store::RedisContextPtr context_;
};

// Routes the storage-side logger to a temporary file at INFO for the object's lifetime.
class CapturedStorageLog {
 public:
  CapturedStorageLog()
      : path_(std::filesystem::temp_directory_path() /
              ("ombrix_redis_log_" + std::to_string(::getpid()) + "_" +
               std::to_string(FreshHashedIndexName()) + ".log")),
        previous_(Context::s_logger.load()) {
    logger_.configure(ombrix::LogLevel::INFO, true, path_.string());
    Context::s_logger = &logger_;
  }
  ~CapturedStorageLog() {
    Context::s_logger = previous_;
    logger_.configure(ombrix::LogLevel::ERROR, false, "");
    std::filesystem::remove(path_);
  }
  CapturedStorageLog(const CapturedStorageLog&) = delete;
  CapturedStorageLog& operator=(const CapturedStorageLog&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Whether a line "[<TAG>] <message>" was logged.
  bool Has(const std::string& tag, const std::string& message) const {
    return Text().find("[" + tag + "] " + message + "\n") != std::string::npos;
  }

 private:
  using Context = ombrix_encrypted_index::internal::encrypted_index::GlobalContext;
  std::filesystem::path path_;
  ombrix::Logger* previous_;
  ombrix::Logger logger_;
};

}  // namespace ombrix_test
