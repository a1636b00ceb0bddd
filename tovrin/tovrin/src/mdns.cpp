// mDNS service. Responders and resolver arrive with candidate gathering.
#include "mdns.h"

int mdns_start() { return 0; }
int mdns_stop_service() { return 0; }
int mdns_stop_query() { return 0; }
void mdns_free() {}
