// STUN messages (binding requests, indications and responses) as the ICE agent
// sends and reads them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "address.h"

constexpr uint32_t STUN_MAGIC = 0x2112A442;
constexpr uint32_t STUN_FINGERPRINT_XOR = 0x5354554E;
constexpr size_t STUN_MAX_MESSAGE = 1024;
constexpr size_t STUN_HEADER = 20;

enum : uint32_t {
  STUN_CLASS_REQUEST = 0x000,
  STUN_CLASS_INDICATION = 0x010,
  STUN_CLASS_SUCCESS = 0x100,
  STUN_CLASS_ERROR = 0x110,
  STUN_METHOD_BINDING = 0x001,
};

enum : uint16_t {
  STUN_ATTR_MAPPED_ADDRESS = 0x0001,
  STUN_ATTR_USERNAME = 0x0006,
  STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
  STUN_ATTR_ERROR_CODE = 0x0009,
  STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
  STUN_ATTR_PRIORITY = 0x0024,
  STUN_ATTR_USE_CANDIDATE = 0x0025,
  STUN_ATTR_FINGERPRINT = 0x8028,
  STUN_ATTR_ICE_CONTROLLED = 0x8029,
  STUN_ATTR_ICE_CONTROLLING = 0x802A,
  STUN_ATTR_NETWORK_INFO = 0xC057,
};

constexpr size_t STUN_MAX_USERNAME = 513;
constexpr size_t STUN_MAX_PASSWORD = 256;

struct tovrin_stun_message_t {
  uint32_t msg_class;
  uint32_t msg_method;
  uint8_t transaction_id[12];
  uint32_t error_code;
  uint32_t priority;
  uint64_t ice_controlling;
  uint64_t ice_controlled;
  // High 16 bits the network-cost, low 16 bits the network-id.
  uint32_t network_info;
  uint8_t use_candidate;
  tovrin_address_t mapped;
  uint8_t has_integrity;
  uint8_t has_fingerprint;
  char username[STUN_MAX_USERNAME + 1];
  // MESSAGE-INTEGRITY key on output; empty: no MESSAGE-INTEGRITY.
  char password[STUN_MAX_PASSWORD + 1];
};

int stun_write(uint8_t *buffer, const tovrin_stun_message_t *msg);
int stun_read(const uint8_t *data, size_t size, tovrin_stun_message_t *msg);
int stun_read_attribute(const uint8_t *attr, size_t left, tovrin_stun_message_t *msg, const uint8_t *message,
                        const uint8_t *attributes);
int stun_write_attribute(uint8_t *pos, size_t left, uint16_t type, const void *value, size_t length);
int stun_read_address(const uint8_t *value, size_t length, tovrin_stun_message_t *msg, const uint8_t *mask);
uint16_t stun_update_header_length(uint8_t *message, uint16_t length);
// Verifies the MESSAGE-INTEGRITY of a read message with the key. The message is
// modified during the check and restored.
bool stun_check_integrity(uint8_t *message, size_t size, const tovrin_stun_message_t *msg, const char *key);
