// Fixture of the gpu-emulated tests: a freshly reset emulated device for every test, and the
// check that the test left no device allocation behind.
#pragma once

#include <gtest/gtest.h>

#include "host_runtime_control.h"

namespace ombrix::testing {

class EmulatedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    emulation::ResetDevice();
    live_before_ = emulation::LiveAllocations();
  }
  void TearDown() override {
    EXPECT_EQ(emulation::LiveAllocations(), live_before_) << "device buffers left behind";
    emulation::ResetDevice();
  }

 private:
  size_t live_before_ = 0;
};

}  // namespace ombrix::testing
