// The library's one address type and its conversions.
#pragma once

#include <cstddef>
#include <cstdint>

// Compared and hashed byte for byte: always zero the whole record first.
struct tovrin_address_t {
  uint32_t family;  // 0 none, 2 IPv4, 3 IPv6
  uint8_t address[16];
  uint16_t port;  // host order
};
static_assert(sizeof(tovrin_address_t) == 24, "address record is 24 bytes");

enum { TOVRIN_AF_NONE = 0, TOVRIN_AF_IPV4 = 2, TOVRIN_AF_IPV6 = 3 };

struct sockaddr;
struct sockaddr_storage;

tovrin_address_t *tovrin_address_parse(tovrin_address_t *out, int family, const char *text);
char *tovrin_address_to_string(const tovrin_address_t *addr, char *buffer, size_t size, int resolve);
int tovrin_address_to_sockaddr(int socket_family, const tovrin_address_t *addr, sockaddr_storage *out,
                               unsigned *length);
int tovrin_address_from_sockaddr(const sockaddr *sa, tovrin_address_t *out);
uint64_t tovrin_address_hash(const void *key, uint64_t length);


// One unicast address of a network adapter, as the adapter listing gives it.
struct tovrin_adapter_address_t {
  uint32_t position;   // 1-based position of its adapter in the adapter list
  uint32_t if_index;
  uint32_t if_type;    // IANA interface type: 6 Ethernet, 24 loopback, 71 wireless, 131 tunnel, 243 mobile
  uint8_t up;          // administratively up and running
  uint8_t preferred;   // not tentative, deprecated or failed duplicate-address detection
  char name[16];
  uint8_t family;      // 2 or 3 (the library's codes)
  uint8_t address[16];
};

enum : uint32_t {
  TOVRIN_IFTYPE_OTHER = 1,
  TOVRIN_IFTYPE_ETHERNET = 6,
  TOVRIN_IFTYPE_LOOPBACK = 24,
  TOVRIN_IFTYPE_WIRELESS = 71,
  TOVRIN_IFTYPE_TUNNEL = 131,
  TOVRIN_IFTYPE_MOBILE = 243,
};

struct tovrin_vector_t;
// Lists every unicast address of every adapter (adapters ordered by interface
// index) into a vector of tovrin_adapter_address_t that it creates; the caller
// deletes it. Returns the number of adapters, or -1 with errno set.
int tovrin_list_adapter_addresses(tovrin_vector_t *out);
