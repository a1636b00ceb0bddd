#pragma once
// The COM class table and the count of live stand-in COM objects.
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "sim/machine.h"
#include "win/com/unknown.h"

namespace zp::platform {

struct ComClass {
  CLSID clsid;
  sim::ComFactory factory;
  bool aggregatable;
};

// The system's own classes (the Media Foundation transforms), made by the
// families that implement them.
std::vector<ComClass> system_com_classes();
// Core Audio's MMDevice enumerator (the mmdevice family).
std::vector<ComClass> audio_com_classes();
// The imaging factory (the wic family).
std::vector<ComClass> imaging_com_classes();

struct ComState {
  std::mutex mutex;
  std::vector<ComClass> classes;  // sim::register_com_class; these win
  std::vector<ComClass> system;
  void restore_defaults() {
    classes.clear();
    system = system_com_classes();
    for (auto &c : audio_com_classes()) system.push_back(std::move(c));
    for (auto &c : imaging_com_classes()) system.push_back(std::move(c));
  }
};

ComState &com_state();

// Objects the stand-in itself makes (error info): counted while alive.
inline std::atomic<long> g_live_com_objects{0};

}  // namespace zp::platform
