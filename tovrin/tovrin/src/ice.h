// Session descriptions and candidates: the text side of ICE.
#pragma once

#include <cstdint>

#include "address.h"

struct tovrin_connection_t;

enum tovrin_candidate_type : int32_t {
  TOVRIN_CANDIDATE_HOST = 0,
  TOVRIN_CANDIDATE_SRFLX = 1,
  TOVRIN_CANDIDATE_PRFLX = 2,
  TOVRIN_CANDIDATE_RELAY = 3,
};

enum tovrin_dtls_setup : uint32_t {
  TOVRIN_SETUP_ACTIVE = 0,
  TOVRIN_SETUP_PASSIVE = 1,
  TOVRIN_SETUP_ACTPASS = 2,
  TOVRIN_SETUP_HOLDCONN = 3,
};

enum tovrin_ice_role : int32_t {
  TOVRIN_ROLE_UNKNOWN = 0,
  TOVRIN_ROLE_CONTROLLED = 1,
  TOVRIN_ROLE_CONTROLLING = 2,
};

struct tovrin_ice_candidate_t {
  int32_t type;
  uint32_t priority;
  uint32_t component;
  char transport[8 + 1];
  char foundation[32 + 1];
  char hostname[256 + 1];
  char service[32 + 1];
  tovrin_address_t resolved;
  uint16_t network_id;
  uint16_t network_cost;
};

constexpr int TOVRIN_ICE_MAX_CANDIDATES = 16;

struct tovrin_ice_description_t {
  char ice_ufrag[256 + 1];
  char ice_pwd[256 + 1];
  tovrin_ice_candidate_t candidates[TOVRIN_ICE_MAX_CANDIDATES];
  uint64_t candidates_count;
  uint8_t finished;  // end-of-candidates
  uint32_t setup;
  uint16_t sctp_port;
  // a=max-message-size; 0 announced means no limit.
  uint8_t has_max_message_size;
  uint64_t max_message_size;
  char fingerprint[95 + 1];
};

struct tovrin_host_address_t {
  uint16_t network_id;
  uint16_t network_cost;
  tovrin_address_t address;
};

constexpr int TOVRIN_MAX_HOST_ADDRESSES = 15;

struct sockaddr;

int tovrin_sdp_write(tovrin_connection_t *connection, char *buffer, int size);
// Reads one description line into desc. With `unresolved` given, a candidate
// whose .local name the mDNS cache does not know is not added but copied
// there, and 2 returned: the caller resolves it without blocking here.
int tovrin_sdp_parse_line(const char *line, tovrin_ice_description_t *desc,
                          tovrin_ice_candidate_t *unresolved = nullptr);
int tovrin_sdp_write_candidate(const tovrin_ice_candidate_t *candidate, char *buffer);
int tovrin_sdp_parse_candidate(const char *text, tovrin_ice_candidate_t *candidate);
// As tovrin_sdp_parse_candidate, but a .local name is only looked up in the
// mDNS cache: 1 when it is not there (the candidate's fields are read, its
// address is not), 0 resolved, -1 malformed or unresolvable.
int tovrin_sdp_parse_candidate_async(const char *text, tovrin_ice_candidate_t *candidate);
int tovrin_ice_resolve_candidate(tovrin_ice_candidate_t *candidate);
int tovrin_ice_create_candidate(int32_t type, const tovrin_host_address_t *entry, tovrin_ice_candidate_t *candidate);
int tovrin_ice_create_numeric_candidate(int32_t type, const tovrin_host_address_t *entry,
                                        tovrin_ice_candidate_t *candidate);
void tovrin_ice_compute_priority(tovrin_ice_candidate_t *candidate);
int tovrin_ice_add_candidate(const tovrin_ice_candidate_t *candidate, tovrin_ice_description_t *desc);
void tovrin_ice_sort_candidates(tovrin_ice_description_t *desc);
void tovrin_ice_clear_description(tovrin_ice_description_t *desc);
int tovrin_gather_host_candidates(tovrin_connection_t *connection, tovrin_host_address_t *entries);
bool tovrin_is_local_only_address(const sockaddr *sa);
