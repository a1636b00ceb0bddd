#pragma once

#include <cstddef>

// Records the largest single operator new request made while a watch is open,
// to show that hostile counts reserve no memory.
class AllocWatch {
 public:
  AllocWatch();
  ~AllocWatch();
  std::size_t largest() const;
};
