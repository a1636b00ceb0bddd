// Loss for the transport benchmarks run under tests/netns/netns-run:
// nftables drops a share of the UDP datagrams arriving in each namespace while
// an UdpLoss lives (on input: a drop on output would fail the sender's sendto).
// While it lives the veth also segments batched sends (UDP GSO) in software,
// as a device without segmentation offload does, at 0% too: the loss rules
// then see every datagram, never a run of them as one packet.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "netns_support.h"

struct UdpLoss {
  bool ok = true;
  bool made = false;
  explicit UdpLoss(int percent) {
    segments(1);
    if (percent <= 0) return;
    std::string rules = "nft add table inet zpbench && "
                        "nft add chain inet zpbench in '{ type filter hook input priority 0; }' && "
                        "nft add rule inet zpbench in meta l4proto udp numgen random mod 100 '<' " +
                        std::to_string(percent) + " drop";
    made = std::system(("sh -c \"" + rules + "\" && " + netns::in_b("sh -c \"" + rules + "\"")).c_str()) == 0;
    ok = made;
  }
  ~UdpLoss() {
    if (made && std::system(("nft delete table inet zpbench; " + netns::in_b("nft delete table inet zpbench")).c_str()) != 0)
      std::abort();
    segments(65535);
  }
  UdpLoss(const UdpLoss &) = delete;
  UdpLoss &operator=(const UdpLoss &) = delete;

 private:
  static void segments(int most) {
    const char *a = std::getenv("NETNS_IF_A"), *b = std::getenv("NETNS_IF_B");
    if (!a || !b) return;
    std::string n = std::to_string(most);
    if (std::system(("ip link set dev " + std::string(a) + " gso_max_segs " + n + " && " +
                     netns::in_b("ip link set dev " + std::string(b) + " gso_max_segs " + n))
                        .c_str()) != 0)
      std::fprintf(stderr, "udp_loss: could not set gso_max_segs %s on the veth\n", n.c_str());
  }
};

