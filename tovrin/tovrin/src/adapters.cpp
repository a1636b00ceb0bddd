// Adapter listing over rtnetlink: every link with its type and state, every
// unicast address with its duplicate-address state.
#include "address.h"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "tovrin.h"

// The kernel's NLMSG_OK and RTA_OK compare signed with unsigned lengths.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace {

// Takes two rtnetlink dumps over one socket and joins them into a flat list of interface
// addresses. The link dump has to come first: it fills a temporary vector sorted by interface
// index, in which the address dump then looks up the type, state, name and position of each
// address's adapter. The interface type starts from the kernel's hardware type and is refined by
// looking under /sys/class/net. Finally the addresses are sorted by adapter position and the
// temporary vector is released.
struct Link {
  uint32_t index;
  uint32_t if_type;
  uint8_t up;
  char name[16];
};

bool sys_path_exists(const char *name, const char *leaf) {
  char path[96];
  std::snprintf(path, sizeof(path), "/sys/class/net/%s/%s", name, leaf);
  return access(path, F_OK) == 0;
}

// Looks for the DEVTYPE line in the interface's uevent file. If the file cannot be opened or has
// no such line, the interface counts as not mobile.
bool is_wwan(const char *name) {
  char path[96];
  std::snprintf(path, sizeof(path), "/sys/class/net/%s/uevent", name);
  FILE *f = std::fopen(path, "r");
  if (!f) return false;
  char line[128];
  bool wwan = false;
  while (std::fgets(line, sizeof(line), f))
    if (std::strncmp(line, "DEVTYPE=wwan", 12) == 0) wwan = true;
  std::fclose(f);
  return wwan;
}

uint32_t iana_type(unsigned short arphrd, const char *name) {
  switch (arphrd) {
    case ARPHRD_LOOPBACK:
      return TOVRIN_IFTYPE_LOOPBACK;
    case ARPHRD_ETHER:
      // Wi-Fi and some mobile interfaces also report ARPHRD_ETHER, so sysfs is asked first; plain
      // Ethernet is what remains when neither test matches.
      if (sys_path_exists(name, "wireless") || sys_path_exists(name, "phy80211")) return TOVRIN_IFTYPE_WIRELESS;
      if (is_wwan(name)) return TOVRIN_IFTYPE_MOBILE;
      return TOVRIN_IFTYPE_ETHERNET;
    case ARPHRD_IEEE80211:
      return TOVRIN_IFTYPE_WIRELESS;
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      // Mobile interfaces that carry bare IP packets can share these hardware types with tunnels,
      // so the uevent file decides.
      return is_wwan(name) ? TOVRIN_IFTYPE_MOBILE : TOVRIN_IFTYPE_TUNNEL;
    default:
      return TOVRIN_IFTYPE_OTHER;
  }
}

// Sends one dump request and hands every reply message to fn.
template <class Fn>
bool netlink_dump(int fd, uint16_t type, uint8_t family, Fn fn) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  // The 16-byte header and one-byte body pad to 20 bytes, and that is the length sent.
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = type;
  request.body.rtgen_family = family;
  if (send(fd, &request, sizeof(request), 0) < 0) return false;
  alignas(nlmsghdr) char buffer[32768];
  // A dump may span several reads with several messages in each, so only NLMSG_DONE ends it
  // successfully. Having read that far, the caller can use the same socket for its next dump.
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Nothing was read and NLMSG_DONE has not come, so the list would be incomplete.
    if (n == 0) return false;
    int left = static_cast<int>(n);
    for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      fn(h);
    }
  }
}

}  // namespace

int tovrin_list_adapter_addresses(tovrin_vector_t *out) {
  // Created before anything can fail, so the caller has a vector to delete after -1 as well; it
  // may then hold part of the list.
  vectorNew(out, tovrin_container_alloc, tovrin_container_free, sizeof(tovrin_adapter_address_t));
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  tovrin_vector_t links;
  vectorNew(&links, tovrin_container_alloc, tovrin_container_free, sizeof(Link));
  bool ok = netlink_dump(fd, RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto *info = static_cast<ifinfomsg *>(NLMSG_DATA(h));
    Link link{};
    link.index = static_cast<uint32_t>(info->ifi_index);
    // Both flags are required: an interface that is enabled but has no carrier is not RUNNING and
    // gets 0.
    link.up = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto *a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len))
      if (a->rta_type == IFLA_IFNAME) std::snprintf(link.name, sizeof(link.name), "%s", static_cast<char *>(RTA_DATA(a)));
    // Has to follow the attribute loop, because the sysfs lookups need the name found there.
    link.if_type = iana_type(info->ifi_type, link.name);
    // Keep the links ordered by interface index: their position is the network-id.
    uint64_t at = links.size;
    while (at > 0 && static_cast<Link *>(vectorGet(&links, at - 1))->index > link.index) at--;
    // The append only makes room; the link is then put in its place. With indexes 1 and 3 stored
    // and 2 arriving, at is 1, the size becomes 3, one element moves from slot 1 to slot 2, and
    // slot 1 takes the new link. The data pointer is read after the append in case growing moved
    // the storage.
    vectorAdd(&links, &link);
    auto *base = static_cast<Link *>(links.data);
    std::memmove(base + at + 1, base + at, (links.size - 1 - at) * sizeof(Link));
    base[at] = link;
  });
  if (ok) {
    ok = netlink_dump(fd, RTM_GETADDR, AF_UNSPEC, [&](nlmsghdr *h) {
      if (h->nlmsg_type != RTM_NEWADDR) return;
      auto *info = static_cast<ifaddrmsg *>(NLMSG_DATA(h));
      if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
      tovrin_adapter_address_t entry;
      std::memset(&entry, 0, sizeof(entry));
      // The header field has only 8 bits; the 32-bit IFA_FLAGS attribute replaces it when present.
      uint32_t flags = info->ifa_flags;
      const void *local = nullptr, *address = nullptr;
      int len = static_cast<int>(IFA_PAYLOAD(h));
      for (auto *a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
        if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
        if (a->rta_type == IFA_FLAGS) std::memcpy(&flags, RTA_DATA(a), sizeof(flags));
      }
      // On point-to-point links IFA_ADDRESS is the far end; IFA_LOCAL is ours.
      const void *ours = local ? local : address;
      if (!ours) return;
      entry.family = info->ifa_family == AF_INET ? TOVRIN_AF_IPV4 : TOVRIN_AF_IPV6;
      std::memcpy(entry.address, ours, info->ifa_family == AF_INET ? 4 : 16);
      entry.preferred = !(flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED));
      entry.if_index = info->ifa_index;
      for (uint64_t i = 0; i < links.size; i++) {
        auto *link = static_cast<Link *>(vectorGet(&links, i));
        if (link->index != info->ifa_index) continue;
        // The first link gets 1, which leaves the zero from the memset to mean that no link
        // matched.
        entry.position = static_cast<uint32_t>(i + 1);
        entry.if_type = link->if_type;
        entry.up = link->up;
        std::memcpy(entry.name, link->name, sizeof(entry.name));
      }
      // An address whose interface was not in the link dump, for instance one created between the
      // two dumps, is left out.
      if (entry.position) vectorAdd(out, &entry);
    });
  }
  // Group the addresses by adapter, as an adapter listing does (stable).
  auto *entries = static_cast<tovrin_adapter_address_t *>(out->data);
  // Insertion sort; the strict comparison keeps addresses of one adapter in the order the kernel
  // gave them. Positions 2, 1, 2 become 1, 2, 2, with the two entries of adapter 2 still in their
  // old order.
  for (uint64_t i = 1; i < out->size; i++) {
    tovrin_adapter_address_t moving = entries[i];
    uint64_t j = i;
    for (; j > 0 && entries[j - 1].position > moving.position; j--) entries[j] = entries[j - 1];
    entries[j] = moving;
  }
  // Read before the vector is deleted. It counts adapters, including those without an address, so
  // it can differ from out->size.
  int count = static_cast<int>(links.size);
  vectorDelete(&links);
  close(fd);
  if (!ok) {
    errno = errno ? errno : EIO;
    return -1;
  }
  return count;
}
