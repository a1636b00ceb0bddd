// libFuzzer target: DNS messages as the mDNS responder and query threads
// receive them: the message reader with every record-data reader, then the
// mDNS handlers built on it.
#include <cstdint>

#include "dns.h"
#include "mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dns_parse_records(
      data, size,
      [](void *, const char *, const dns_record_t &r) {
        char name[256];
        dns_read_ptr(r, name, sizeof(name));
        dns_srv_t srv;
        dns_read_srv(r, &srv);
        size_t pos = 0;
        const char *text;
        size_t length;
        while (dns_next_txt(r, &pos, &text, &length)) {
        }
      },
      nullptr);
  dns_header_t header;
  if (dns_read_header(data, size, &header)) {
    size_t pos = DNS_HEADER;
    char name[1024];
    uint16_t type, qclass;
    for (int i = 0; i < header.questions && dns_read_question(data, size, &pos, name, sizeof(name), &type, &qclass); i++) {
    }
  }
  char name[256];
  size_t offset = size > DNS_HEADER ? DNS_HEADER : 0;
  dns_read_name(data, size, &offset, name, sizeof(name));
  mdns_receive_message(data, size, "peer.local");
  uint8_t answer[1024];
  bool unicast = false;
  mdns_answer_query(data, size, answer, sizeof(answer), &unicast);
  return 0;
}
