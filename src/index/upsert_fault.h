// A test seam of upserts: when set, called with "writing" once an upsert's items are counted, the
// stored versions of their ids read and their contents written, just before the first of their
// token entries and records is written (each attempt of an upsert that runs again), with
// "checked" once it then found that no re-layout began or ended since it read the index, and with
// "refused" once an attempt's writes are done and found met by another process's re-layout (the
// upsert waits for it and runs again); whatever it throws fails the upsert there. Null in production.
//
// Thread-safety: set it only while no upsert runs.
#pragma once

#include <functional>
#include <string>

namespace ombrix::internal {

extern std::function<void(const std::string& step)> upsert_fault_for_testing;

}  // namespace ombrix::internal
