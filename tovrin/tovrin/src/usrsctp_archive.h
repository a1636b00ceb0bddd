#pragma once
// What usrsctp's archive is linked against. It is built for executables, so
// its libc names are renamed to these: its heap, so that what it allocates
// can be given back to the system, and the one libc datum it reads, which
// code in a shared library may not address directly.
#include <netinet/in.h>

#include <cstddef>

extern "C" {
extern const in6_addr tovrin_in6addr_any;
void *tovrin_usrsctp_malloc(std::size_t size);
void *tovrin_usrsctp_calloc(std::size_t count, std::size_t size);
// Also for what usrsctp hands over to be freed: a received message's data.
void tovrin_usrsctp_free(void *p);
}
