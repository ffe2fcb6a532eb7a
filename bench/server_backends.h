// The test servers a benchmark runs against: PostgreSQL from OMBRIX_TEST_POSTGRES and Redis from
// OMBRIX_TEST_REDIS (build/services.env of `make services-start`); an unset variable leaves its
// server out.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "core/types.h"

namespace ombrix_bench {

struct Backend {
  std::string name;
  ombrix::Location location;
  std::string connection;
};

inline std::vector<Backend> ServerBackends() {
  std::vector<Backend> backends;
  if (const char* pg = std::getenv("OMBRIX_TEST_POSTGRES")) backends.push_back({"Postgres", ombrix::Location::POSTGRES, pg});
  if (const char* redis = std::getenv("OMBRIX_TEST_REDIS")) backends.push_back({"Redis", ombrix::Location::REDIS, redis});
  return backends;
}

}  // namespace ombrix_bench
