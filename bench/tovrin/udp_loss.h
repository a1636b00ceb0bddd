// Loss for the transport benchmarks run under tests/netns/netns-run:
// nftables drops a share of the UDP datagrams arriving in each namespace while
// an UdpLoss lives (on input: a drop on output would fail the sender's sendto).
#pragma once

#include <cstdlib>
#include <string>

#include "netns_support.h"

struct UdpLoss {
  bool ok = true;
  bool made = false;
  explicit UdpLoss(int percent) {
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
  }
};

