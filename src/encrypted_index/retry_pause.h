// The pause before acting again on stored values that other processes keep changing (records,
// the counter map): random, so that attempts cannot keep meeting another process's writes in step,
// however the processes are scheduled.
//
// Thread-safe.
#pragma once

namespace ombrix_encrypted_index {

// Waits nothing before the first attempt, and a random pause before each next one: up to 2 ms
// before the second, twice as long before each next one, up to 64 ms.
void PauseBeforeAttempt(int attempt);

}  // namespace ombrix_encrypted_index
