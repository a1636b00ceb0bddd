#pragma once
// Shared by the stand-in's tests: a fresh simulated machine per test, and
// scoped changes of the real environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "sim/machine.h"

class Machine : public ::testing::Test {
 protected:
  // The watchdog turns a wait that never ends into a failure naming it.
  void SetUp() override {
    sim::reset();
    sim::set_watchdog(std::chrono::seconds(60));
  }
  void TearDown() override { sim::reset(); }
};

// Sets (or, with nullopt, unsets) a real environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char *old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  void apply(const std::optional<std::string> &value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};
