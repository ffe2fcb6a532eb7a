// What every fuzz target shares (each target is one source file that includes this once): quiet
// logging, set up by libFuzzer's initialisation hook (the library logs each refusal at ERROR,
// which would drown the fuzzer's output and slow it down; only CRITICAL lines are written), and
// a check that names the failed condition before it stops the target.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "core/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ombrix::Logger::instance().configure(ombrix::LogLevel::CRITICAL, false, "");
  return 0;
}

#define FUZZ_REQUIRE(condition)                                                         \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (false)
