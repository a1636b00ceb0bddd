#pragma once
// A fresh simulated machine per test (watchdog on), and the check that every
// engine object a test made is gone again: the module's count of live
// objects ends where it started.
#include <gtest/gtest.h>

#include "DesktopCapture/Module.h"
#include "fixture.h"

class Engine : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    start_count_ = DesktopCapture::GetModule().GetLockCount();
  }
  void TearDown() override {
    EXPECT_EQ(DesktopCapture::GetModule().GetLockCount(), start_count_) << "an engine object outlived its test";
    Machine::TearDown();
  }

 private:
  LONG start_count_ = 0;
};
