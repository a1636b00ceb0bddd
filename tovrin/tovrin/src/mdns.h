// Process-wide mDNS service: generated .local names for host candidates and
// resolution of a peer's .local names.
#pragma once

#include "internal.h"

int mdns_start();
int mdns_stop_service();
int mdns_stop_query();
void mdns_free();
