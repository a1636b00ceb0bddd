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

