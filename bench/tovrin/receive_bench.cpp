// Receive path of a WebRTC connection over loopback: one 16 KiB datagram from
// the socket thread's recvfrom to its delivery to the ICE agent (the agent's
// condition signalled with has_datagrams set, and the datagram popped from
// the receive queue, as the agent does). Each iteration sends one datagram
// and waits for its delivery, so the time is the latency of the whole path,
// the sendto on loopback and two thread wake-ups included.
//
// The library is not initialised: nothing here needs tovrinInit, and so no
// mDNS responder starts and nothing is sent but to 127.0.0.1.
//
// Allocations are counted through the library's allocator pair
// (tovrinDebugMemory), which every allocation of the path goes through.
// Copies of the payload, read off the code (src/socket.cpp):
//   1. recvfrom: kernel buffer -> the socket thread's 64 KiB stack buffer;
//   2. socket thread: stack buffer -> a packet record sized to the datagram;
//   3. tovrin_socket_queue_pop: packet record -> the reader's buffer.
// The queue itself stores only the packet pointer.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "connection.h"
#include "socket.h"
#include "threading.h"
#include "tovrin.h"

namespace {

constexpr size_t kDatagram = 16384;
constexpr double kPayloadCopies = 3;  // see the list above

std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_alloc_bytes{0};

void *counting_alloc(size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_alloc_bytes.fetch_add(size, std::memory_order_relaxed);
  return std::malloc(size);
}

void BM_ReceiveDatagram16K(benchmark::State &state) {
  tovrinDebugMemory(counting_alloc, std::free);
  tovrin_connection_t *c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
  if (!c) {
    tovrinDebugMemory(nullptr, nullptr);
    state.SkipWithError("no connection");
    return;
  }
  tovrin_socket_thread_t &st = c->socket_thread;
  tovrin_agent_t &agent = c->agent;
  int started;
  {
    std::lock_guard hold(c->state_lock);
    started = tovrin_socket_thread_start(&st);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(agent.socket.local.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (started != 0 || fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
    if (fd >= 0) close(fd);
    tovrinCloseConnection(c);
    tovrinDebugMemory(nullptr, nullptr);
    state.SkipWithError("socket thread or sender not ready");
    return;
  }
  std::vector<uint8_t> payload(kDatagram);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 131);
  std::vector<uint8_t> received(65536);

  const uint64_t allocs_before = g_allocs.load();
  const uint64_t bytes_before = g_alloc_bytes.load();
  for (auto _ : state) {
    if (send(fd, payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size())) {
      state.SkipWithError("send failed");
      break;
    }
    bool delivered;
    {
      std::lock_guard hold(agent.lock);
      delivered = tovrin::cnd_wait_for(&agent.cond, &agent.lock, 10000, [&] { return agent.has_datagrams != 0; });
      agent.has_datagrams = 0;
      // As the agent does before it reads the queue: the next datagram signals again.
      agent.datagrams_signalled.store(0);
    }
    uint64_t n;
    {
      std::lock_guard hold(*st.queue_lock);
      n = tovrin_socket_queue_pop(&st.queue, received.data(), nullptr);
    }
    if (!delivered || n != kDatagram) {
      state.SkipWithError("datagram not delivered");
      break;
    }
  }
  const double allocs = static_cast<double>(g_allocs.load() - allocs_before);
  const double bytes = static_cast<double>(g_alloc_bytes.load() - bytes_before);
  if (std::memcmp(received.data(), payload.data(), kDatagram) != 0) state.SkipWithError("payload changed");

  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
  state.counters["allocs_per_datagram"] = benchmark::Counter(allocs, benchmark::Counter::kAvgIterations);
  state.counters["alloc_bytes_per_datagram"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
  state.counters["copies_per_datagram"] = kPayloadCopies;
  close(fd);
  tovrinCloseConnection(c);
  tovrinDebugMemory(nullptr, nullptr);
}
BENCHMARK(BM_ReceiveDatagram16K)->UseRealTime();

}  // namespace
