#pragma once
// A fresh simulated machine per test (watchdog on), and the check that every
// engine object a test made is gone again: the module's count of live
// objects ends where it started. Thrown() reads what a call raised.
#include <gtest/gtest.h>

#include <functional>

#include "DesktopCapture/Module.h"
#include "fixture.h"
#include "win/atl/atlbase.h"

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

// The HRESULT a call raised as CAtlException, S_OK when it returned.
inline HRESULT Thrown(const std::function<void()> &call) {
  try {
    call();
  } catch (const CAtlException &e) {
    return e.m_hr;
  }
  return S_OK;
}
