// A test seam of training: when set, called with the name of each step that training reaches
// ("computing" as the quantizers are being built, with the lease renewed in the background,
// "trained" after they were built, "relaying" once the re-layout phase began, "batch written"
// after the first batch of the new layout was written, "relaid" after the items were laid out
// anew, before the trained configuration is stored); whatever it throws fails the training there.
// Null in production.
//
// Thread-safety: set it only while no training runs.
#pragma once

#include <functional>
#include <string>

namespace ombrix::internal {

extern std::function<void(const std::string& step)> training_fault_for_testing;

}  // namespace ombrix::internal
