// Test helper: runs an action that must fail, and checks that the failure text was both logged at
// ERROR (the default logger writes to stderr) and thrown.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace ombrix_test {

// Runs `action`, expects it to throw `Exception` whose what() is `thrown`, and that stderr received
// an "[ERROR] " line with `logged`. Returns the captured stderr for further checks.
template <typename Exception, typename Action>
std::string ExpectLoggedFailure(Action&& action, const std::string& thrown,
                                const std::string& logged) {
  testing::internal::CaptureStderr();
  std::string what = "(nothing thrown)";
  try {
    action();
  } catch (const Exception& failure) {
    what = failure.what();
  } catch (...) {
    what = "(another exception type)";
  }
  const std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_EQ(what, thrown);
  EXPECT_NE(captured.find("[ERROR] " + logged + "\n"), std::string::npos) << captured;
  return captured;
}

template <typename Exception, typename Action>
std::string ExpectLoggedFailure(Action&& action, const std::string& text) {
  return ExpectLoggedFailure<Exception>(action, text, text);
}

}  // namespace ombrix_test
