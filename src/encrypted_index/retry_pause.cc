/*
 * Sleeps a random pause before each retry, with a range that grows with the attempt number.
 */
#include "encrypted_index/retry_pause.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace ombrix_encrypted_index {

void PauseBeforeAttempt(int attempt) {
  if (attempt < 2) return;
  // One generator per thread, so no lock is needed.
  thread_local std::minstd_rand random(std::random_device{}());
  // Attempt 2 allows up to 2000 µs; each later attempt doubles that, capped at 64000 µs from
  // attempt 7 on.
  const unsigned longest_us = 1000u << std::min(attempt - 1, 6);
  std::this_thread::sleep_for(std::chrono::microseconds(random() % longest_us));
}

}  // namespace ombrix_encrypted_index
