// Process-wide state of the transport library, made by tovrinInit.
#pragma once

#include <atomic>

#include "log.h"
#include "threading.h"
#include "tovrin.h"

struct tovrin_packet_t;

struct tovrin_global_t {
  int initialised = 0;
  tovrin::Mutex *lock = nullptr;  // plain
  std::atomic<int> log_level{TOVRIN_LOG_DEBUG};
  std::atomic<tovrin_log_handler_t> log_handler{nullptr};
  tovrin_packet_t *receive_packet = nullptr;
  // Zeroed here, with no buckets at all; hashmapNew has to run before a lookup, since the index
  // mask is taken from the bucket count.
  tovrin_hashmap_t packet_handlers{};
  bool packet_handlers_made = false;
  int ssl_ex_index = -1;
  std::atomic<int> drop_percent{0};
};

tovrin_global_t &tovrin_global();
