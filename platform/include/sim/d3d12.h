#pragma once
// Control face of the simulated Direct3D 12 runtime ("d3d12.dll"): queues a
// test can hold so that their work stays pending, the work the queues
// completed, and the live objects. What each adapter offers (cross-adapter
// row-major textures, the pitch alignment of its layouts) is a field of
// sim::Adapter. Included by sim/machine.h; reset() releases every hold and
// forgets the log.
//
// D3D12CreateDevice, D3D11On12CreateDevice and the ID3D12 calls listed in
// src/base/fault.cpp fail with sim::fail_call(name, hr): the call returns
// that HRESULT. sim::remove_module("d3d12") stands for a machine without
// Direct3D 12.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "win/types.h"

namespace sim {

// Which queues a hold applies to.
enum class D3d12QueueType { direct, copy };

// Every queue of that type on the adapter (those made later too) stops taking
// work: lists and signals executed on it stay pending, in order, until
// released. Holding twice is holding once.
void hold_d3d12_queues(LUID adapter, D3d12QueueType type);
// The held queues go on with their pending work on their workers.
void release_d3d12_queues(LUID adapter, D3d12QueueType type);

// Blocks until every queue not held has done all the work it was given (the
// watchdog's limit applies). For tests that look at results without a fence.
void wait_d3d12_queues_idle();

// Work items (an executed list or a signal) given to queues of the adapter
// that have not run yet.
std::size_t pending_d3d12_work(LUID adapter);

// A fence value a queue's worker set, in the order the workers set them.
struct D3d12Signal {
  LUID adapter;           // the queue's adapter
  D3d12QueueType queue;
  std::uint64_t value;
  bool shared_fence;      // the fence was made with D3D12_FENCE_FLAG_SHARED
};
std::vector<D3d12Signal> d3d12_signals();

// Direct3D 12 objects alive (devices, queues, allocators, lists, fences,
// heaps, resources; a shared heap or fence once per device that holds it).
std::size_t live_d3d12_object_count();

}  // namespace sim
