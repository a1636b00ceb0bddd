// Path-MTU discovery of the own protocol: a per-peer search that climbs from
// a known-good size in steps of 100 by probes that must pass unfragmented.
// Sizes are IP packet sizes; a data packet's payload is what remains of the
// size after the family's overhead and the 19-byte data header, so a data
// datagram is never larger than a probe that passed.
#include <cstring>

#include "clock.h"
#include "connection.h"
#include "event.h"
#include "log.h"
#include "own.h"
#include "packet.h"
#include "wire.h"

// Runs the path-MTU search as a timed state machine and turns its result into payload sizes.
// tovrin_pmtud_update steps it: state 0 waits to probe, 1 has a probe outbound, 2 is success, 3
// failure, 4 timeout and 5 inconclusive. Each outcome moves low or high, or leaves both alone, and
// then leads back to state 0 while there is more to search. Changes of current go through
// tovrin_pmtud_report, which stores the size and raises an event under state_lock, the lock
// tovrin_get_fragment_size reads it under.
int tovrin_pmtud_overhead(tovrin_connection_t *c) { return c->family == TOVRIN_AF_IPV6 ? 59 : 31; }

int tovrin_pmtud_payload(tovrin_connection_t *c, int mtu) {
  // For size 1000 this leaves 1000 - 31 - 19 = 950 on IPv4 and 922 on IPv6. Tiny sizes give 0,
  // since a negative value would wrap when callers cast it to uint16_t.
  int payload = mtu - tovrin_pmtud_overhead(c) - static_cast<int>(TOVRIN_DATA_HEADER);
  return payload < 0 ? 0 : payload;
}

void tovrin_pmtud_report(tovrin_connection_t *c, tovrin_pmtud_t *s, int size) {
  std::lock_guard state(c->state_lock);
  size = tovrin_pmtud_clamp(s, size);
  // An unchanged size raises no event, so callers may report freely, even passing current itself
  // to have it clamped again after a bound moved.
  if (size == s->current) return;
  s->current = static_cast<uint16_t>(size);
  uint16_t payload = static_cast<uint16_t>(tovrin_pmtud_payload(c, size));
  c->stats.usable_mtu = payload;
  tovrin_event_t event;
  std::memset(&event, 0, sizeof(event));
  event.type = TOVRIN_EVENT_MTU_CHANGE;
  std::memcpy(event.payload, &payload, sizeof(payload));
  tovrin_dispatch_connection_event(c, &event);
}

int tovrin_pmtud_probe(tovrin_connection_t *c, tovrin_pmtud_t *s, int size) {
  // Stamped before the checks, so a denied probe also restarts the one-second wait of state 0
  // instead of being retried on the next update.
  s->state_time = tovrin_now_ms();
  if (s->state == 1) {
    TLOG(WARN, "pmtud probe denied: probe already outbound");
    return 1;
  }
  if (tovrin_reliables_in_transit_locked(c) != 0) {
    TLOG(DEBUG, "pmtud probe denied: unacknowledged packets remain");
    return 1;
  }
  if (size < 64) {
    TLOG(DEBUG, "pmtud probe auto-succeed: probe size < 64");
    s->state = 2;
    return 1;
  }
  if (size < s->low || size > s->high) {
    TLOG(DEBUG, "pmtud probe outside of range: (%d - %d - %d)", s->low, size, s->high);
    return 1;
  }
  // Before trying anything larger than current, data falls back to low.
  if (size > s->current) tovrin_pmtud_report(c, s, s->low);
  s->probe_size = static_cast<uint16_t>(size);
  s->state = 1;
  s->resends = 0;
  s->probe_number++;
  size_t length = static_cast<size_t>(size - tovrin_pmtud_overhead(c));
  uint8_t probe[65536];
  std::memset(probe, 0, length);
  probe[0] = TOVRIN_PACKET_MTU_PROBE;
  tovrin_wr64(probe + 1, s->probe_number);
  tovrin_wr16(probe + 9, static_cast<uint16_t>(length - TOVRIN_PROBE_HEADER));
  TLOG(DEBUG, "submit pmtud probe (size = %d)", size);
  if (tovrin_own_send_raw(c, probe, length, &c->socket.remote) != 0) {
    TLOG(DEBUG, "failed to submit probe");
    // A refused send counts as a failed size: state 3 later lowers high below it.
    s->state = 3;
    return 1;
  }
  return 0;
}

namespace {
void finish(tovrin_connection_t *c, tovrin_pmtud_t *s) {
  tovrin_pmtud_report(c, s, s->current);
  s->next = s->current;
  s->state = 0;
}
}  // namespace

void tovrin_pmtud_update(tovrin_connection_t *c, tovrin_pmtud_t *s, int resent) {
  if (s->disabled) return;
  double d = tovrin_now_ms() - s->state_time;
  switch (s->state) {
    case 0:
      if (d >= 1000) tovrin_pmtud_probe(c, s, s->next);
      break;
    case 1:
      s->resends += static_cast<uint32_t>(resent);
      // state_time is not restamped here, so the limits of states 4 and 5 also count from the
      // probe's submission. Resends during the wait point to general loss, so the size is not
      // blamed.
      if (d >= 5000) s->state = s->resends ? 5 : 4;
      break;
    case 2:
      if (d >= 100 && s->low < s->probe_size && s->low < s->high) {
        TLOG(DEBUG, "pmtud probe success (size = %d)", s->probe_size);
        s->low = s->probe_size < s->high ? s->probe_size : s->high;
        tovrin_pmtud_report(c, s, s->current);
        if (s->low < s->high) {
          TLOG(DEBUG, "pmtud probe success");
          s->state = 0;
          int next = s->current + 100;
          s->next = static_cast<uint16_t>(next < s->high ? next : s->high);
        }
      } else if (d >= 600000 && s->low >= s->high) {
        // Only a settled search is reopened; once high is back above low the
        // branch below resumes the climb.
        TLOG(DEBUG, "pmtud probe convergence timer triggered");
        s->high = 1000;
        tovrin_pmtud_report(c, s, s->current);
      } else if (d >= 100 && s->low < s->high) {
        // Answered probe no larger than what is known: search on.
        s->state = 0;
        int next = s->current + 100;
        s->next = static_cast<uint16_t>(next < s->high ? next : s->high);
      }
      break;
    case 3:
      if (d >= 10000) {
        TLOG(DEBUG, "pmtud probe failure (size = %d)", s->probe_size);
        // If 900 fails with low at 800, high becomes 899. finish then probes current again, and
        // once that is answered the next step of 100 is cut to 899.
        int high = s->probe_size - 1;
        s->high = static_cast<uint16_t>(high > s->low ? high : s->low);
        finish(c, s);
      }
      break;
    case 4:
      if (d >= 25000) {
        TLOG(DEBUG, "pmtud probe timeout (size = %d)", s->probe_size);
        // Silence without resends lowers the ceiling by only 10 per timeout, and low is pulled
        // down with it so the range never inverts.
        s->high = static_cast<uint16_t>(s->high >= 10 ? s->high - 10 : 0);
        if (s->low > s->high) s->low = s->high;
        finish(c, s);
      }
      break;
    case 5:
      if (d >= 5000) {
        TLOG(DEBUG, "pmtud probe inconclusive (size = %d)", s->probe_size);
        // Neither bound moves, as the probe proved nothing.
        finish(c, s);
      }
      break;
    default:
      s->state = 0;
      break;
  }
}

uint16_t tovrin_get_fragment_size(tovrin_connection_t *c) {
  std::lock_guard state(c->state_lock);
  // Returns 0 when no size can be given; otherwise the result is payload bytes, not the packet
  // size held in current.
  if ((c->state != TOVRIN_CONNECTION_CONNECTING && c->state != TOVRIN_CONNECTION_CONNECTED) || c->stop.load())
    return 0;
  tovrin_peer_t *peer = tovrin_get_or_create_peer(c, &c->socket.remote);
  if (!peer) return 0;
  return static_cast<uint16_t>(tovrin_pmtud_payload(c, peer->pmtud.current));
}
