// write_vectors <file.json>: the wire tables, every sample message and what
// the C++ readers make of them, as one JSON file for the implementations of
// the same messages in other languages (the browser peer's tests read it).
//
// Per table ("gateway", "media", "arbitrary", "input", "logic"):
// - cases: {name, hex, outcome} of the table tests, peer cases with the shared
//   datagram header in front (hex is exactly the bytes read);
// - samples: {hex, debug, prefixes}: the C++ encoding of each sample, its
//   diagnostic form, and the outcome of reading each shorter prefix of it
//   (prefixes[k] reads the first k bytes), so that every field's bounds check
//   is compared, not only the ones the tables name;
// - probes: {name, hex, outcome} for a few layouts the tables leave open,
//   with the outcome the C++ reader gives rather than one written down.
// Also "peer_hello": hellos with their encoding and handshake header, and
// "checked": checked decodes of peer datagrams with the diagnostic form of
// the refusal. Outcomes are "consumed N" or the error's display text.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/gateway_cases.hpp"
#include "support/peer_cases.hpp"
#include "zp/debug.hpp"

namespace {

using nlohmann::json;
namespace gw = models::gateway;
namespace zm = models::zephane;

// Copies the span through its iterators, so buffers and subspans can both be passed.
std::string to_hex_text(std::span<const std::uint8_t> bytes) { return to_hex({bytes.begin(), bytes.end()}); }

// Both views point at the string literals in main, which live as long as the program, so a Probe
// can be copied freely.
struct Probe {
  std::string_view name;
  std::string_view hex;  // after the shared header for peer tables
};

// Builds one table's object, with T as the reader that judges prefixes and probes. The cases,
// samples and T must belong to the same message kind, and peer decides whether case and probe text
// gets the shared header in front. Samples ignore peer because their encoding is already complete.
template <class T, class Cases, class Samples>
json table(const Cases& cases, const Samples& samples, std::initializer_list<Probe> probes, bool peer) {
  auto bytes_of = [peer](std::string_view text) { return peer ? cases::with_header(text) : hex(text); };
  json out{{"cases", json::array()}, {"samples", json::array()}, {"probes", json::array()}};
  for (const auto& c : cases) {
    // The outcome is copied from the table, not computed by running T here; the prefixes and
    // probes below do run the reader.
    out["cases"].push_back({{"name", c.name}, {"hex", to_hex_text(bytes_of(c.hex))}, {"outcome", c.outcome}});
  }
  for (const auto& s : samples) {
    const auto bytes = cases::encode(s);
    json prefixes = json::array();
    // Starts at the empty input and stops one byte short of the full encoding, so a 20-byte sample
    // gives 20 entries, for lengths 0 to 19. The index in the array is the prefix length, so no
    // entry may be skipped.
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      prefixes.push_back(cases::outcome<T>(std::span(bytes).first(k)));
    }
    out["samples"].push_back(
        {{"hex", to_hex_text(bytes)}, {"debug", zp::debug_string(s)}, {"prefixes", std::move(prefixes)}});
  }
  for (const auto& p : probes) {
    // The same bytes are printed and read, so the hex in the file is exactly what produced the
    // outcome.
    const auto bytes = bytes_of(p.hex);
    out["probes"].push_back({{"name", p.name}, {"hex", to_hex_text(bytes)}, {"outcome", cases::outcome<T>(bytes)}});
  }
  return out;
}

// Covers three hellos: all fields empty or zero, an id whose eight bytes all differ so that a
// wrong byte order shows, and non-ASCII text with the largest id. Ids are written as decimal
// strings because a JavaScript number is exact only up to 2^53, and ~0ull is 18446744073709551615.
json peer_hellos() {
  json out = json::array();
  for (const gw::PeerHello& h : {gw::PeerHello{"", 0, ""}, gw::PeerHello{"pk_test_1", 0x0102030405060708ull, "web"},
                                 gw::PeerHello{"ключ", ~0ull, "ext-ü?>"}}) {
    // A refused encoding is recorded as an empty protocol string instead of stopping the run. A
    // successful one is never empty, since it begins with "handshake, ".
    const auto protocol = gw::handshake_protocol(h);
    out.push_back({{"api_key", h.api_key},
                   {"peer_id", std::to_string(h.peer_id)},
                   {"external_id", h.external_id},
                   {"hex", to_hex_text(cases::encode(h))},
                   {"protocol", protocol.ok() ? protocol.value() : std::string()}});
  }
  return out;
}

// One well-formed datagram of each peer kind with its header varied, read
// with the checked decode expecting it from kPeer to kHost.
template <class T>
void checked(json& out, const char* kind, const T& sample) {
  const auto good = cases::encode(sample);
  // Hands change a fresh copy of good, so every variant differs from the valid datagram only by
  // its own edit and the order of the variants does not matter.
  auto with = [&](auto change) {
    auto bytes = good;
    change(bytes);
    return bytes;
  };
  // Stores v with its low byte first, whatever the byte order of the machine: 42 at offset 16 sets
  // b[16] to 0x2a and b[17] to b[23] to 0. The buffer must hold at least at + 8 bytes, so 24 for
  // the destination.
  auto put_u64 = [](jorvo::Buffer& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // The edits rely on the header layout: magic in bytes 0 to 3, source id at 8, destination id at
  // 16. If the header changes, these offsets must change with it. The last variant stops after 10
  // bytes, two bytes into the source id, so it tests a cut header.
  const std::vector<std::pair<std::string, jorvo::Buffer>> variants{
      {"from the expected peer", good},
      {"magic in the other byte order", with([](auto& b) { std::reverse(b.begin(), b.begin() + 4); })},
      {"another source", with([&](auto& b) { put_u64(b, 8, 0xFFFF'0000'0000'0001ull); })},
      {"another destination", with([&](auto& b) { put_u64(b, 16, 42); })},
      {"wrong in all three", with([&](auto& b) {
         // Breaks magic, source and destination together, so the recorded text shows what the
         // refusal says when several checks fail at once.
         b[0] = 'X';
         put_u64(b, 8, 1);
         put_u64(b, 16, 2);
       })},
      {"10 bytes", {good.begin(), good.begin() + 10}},
  };
  for (const auto& [name, bytes] : variants) {
    auto r = T::deserialize_checked(bytes, cases::kPeer, cases::kHost);
    // The source and destination written here are the ids the decode was told to expect, not those
    // in the bytes. The row "another source" therefore still lists kPeer, and a reader in another
    // language passes both values to its own checked decode.
    out.push_back({{"kind", kind},
                   {"name", name},
                   {"hex", to_hex_text(bytes)},
                   {"source", std::to_string(cases::kPeer)},
                   {"destination", std::to_string(cases::kHost)},
                   {"outcome", r.ok() ? std::string("ok") : zm::to_string(r.error())}});
  }
}

}  // namespace

// Builds the whole document in memory before opening the output file. Returns 2 for wrong usage
// and 1 when the file cannot be written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <file.json>\n";
    return 2;
  }
  json doc;
  // Gateway probes spell out the sync key, then the body's length and tag. A length counts the
  // bytes after its tag: in the first probe 0x10 is 16, made of 8 for the target id, 4 for the
  // inner length, 1 for the inner tag and 3 of data. The probes with a length off by one break
  // that sum on purpose, so recompute both lengths when editing one.
  doc["gateway"] = table<gw::GatewayDatagram>(
      cases::kGatewayCases, cases::gateway_samples(),
      {
          {"forwardable of unknown kind", "01 00 00 00 | 10 00 00 00 | 04 | 09 00 00 00 00 00 00 00 | 03 00 00 00 | 09 | aa bb cc"},
          {"forwardable of unknown kind past the data", "01 00 00 00 | 10 00 00 00 | 04 | 09 00 00 00 00 00 00 00 | 03 00 00 00 | 09"},
          {"request of unknown kind past the data", "01 00 00 00 | 08 00 00 00 | 01 | 03 00 00 00 | 02"},
          {"inner unknown past the data, outer length off", "01 00 00 00 | 09 00 00 00 | 01 | 03 00 00 00 | 02"},
          {"response of unknown kind past the data", "01 00 00 00 | 07 00 00 00 | 02 | 02 00 00 00 | 05"},
          {"alert level 0, description 0", "07 00 00 00 | 08 00 00 00 | 03 | 00 00 00 00 | 00 00 00 00"},
          {"accepted request with outer length one short",
           "01 00 00 00 | 28 00 00 00 | 04 | 09 00 00 00 00 00 00 00 | 1c 00 00 00 | 02 | 05 00 00 00 00 00 00 00 |"
           " 00 00 00 00 | 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
          {"rejected request whose inner length is one long",
           "01 00 00 00 | 2e 00 00 00 | 04 | 09 00 00 00 00 00 00 00 | 21 00 00 00 | 03 | 05 00 00 00 00 00 00 00 |"
           " 00 00 00 00 | 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f | 00 00 00 00 | 00"},
          {"connection request with an expiry's top bits set",
           "01 00 00 00 | 37 00 00 00 | 04 | 09 00 00 00 00 00 00 00 | 2a 00 00 00 | 01 | 05 00 00 00 00 00 00 00 |"
           " 02 00 00 00 | 61 62 | 01 00 00 00 | 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f |"
           " 00 00 00 00 00 00 00 c0"},
      },
      false);
  // Peer probes leave out the shared header, which table adds. Where a probe targets an inner
  // field, the outer length can still be right: the chunk part states 0x0b, which is 2 + 1 + 1 + 4
  // + 3 = 11, and only its inner data length of 9 exceeds the 3 bytes present.
  doc["media"] = table<zm::MediaDatagram>(
      cases::kMediaCases, cases::media_samples(),
      {
          {"tag 5 past the data", "09 00 00 00 | 05 | 01 02"},
          {"tag 0 with its bytes", "03 00 00 00 | 00 | 01 02 03"},
          {"video frame cut inside the content rectangle",
           "25 00 00 00 | 01 | 00 00 00 00 | 05 00 00 00 00 00 00 00 | 01 00 00 00 | 03 | 00 00 00 00 00 00"},
          {"chunk part whose data runs past", "0b 00 00 00 | 04 | 34 12 | 00 | 01 | 09 00 00 00 | 61 62 63"},
          {"pointer frame with visible 2",
           "26 00 00 00 | 02 | 00 00 00 00 | 0a 00 00 00 | 0b 00 00 00 | 01 00 00 00 02 00 00 00 |"
           " 03 00 00 00 04 00 00 00 | 02 | 05 00 00 00 06 00 00 00 | 07"},
          {"audio frame with length one long", "0a 00 00 00 | 03 | 00 00 00 00 | 01 00 00 00 | 04 | 00"},
      },
      true);
  // Arbitrary datagrams have no tag or body length, so the probes vary the fields themselves: a
  // context of 3, and a data length of 16 with 4 bytes following.
  doc["arbitrary"] = table<zm::ArbitraryDatagram>(cases::kArbitraryCases, cases::arbitrary_samples(),
                                                  {
                                                      {"context 3", "34 12 00 01 | 00 00 00 00 | 03 00 00 00"},
                                                      {"data longer than the datagram", "34 12 00 01 | 10 00 00 00 | 61 62 63 64"},
                                                  },
                                                  true);
  // The touch probe states 0x64, or 100 bytes: a 4-byte count of 2 and 96 bytes of elements, 48
  // for each, of which 95 are given. The text probes keep their lengths consistent so that only
  // the UTF-8 is wrong: c1 bf is a two-byte form of U+007F, ed a0 80 is U+D800, and f4 90 80 80 is
  // U+110000.
  doc["input"] = table<zm::InputDatagram>(
      cases::kInputCases, cases::input_samples(),
      {
          {"tag 13 past the data", "01 | 07 00 00 00 | 0d"},
          {"touches with 95 element bytes",
           "01 | 64 00 00 00 | 09 | 02 00 00 00 |"
           " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
           " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
          {"scroll axis 2", "01 | 08 00 00 00 | 06 | 02 00 00 00 | 78 00 00 00"},
          {"key action 2", "01 | 08 00 00 00 | 07 | 02 00 00 00 | 01 00 00 00"},
          {"game pad rumble cut inside a speed", "01 | 05 00 00 00 | 02 | 01 | e8 03 | ff"},
          {"pen cut inside its pointer info", "01 | 2c 00 00 00 | 0a | 01 00 00 00 | 02 00 00 00 | 03 00"},
          {"viewport with length 7", "01 | 07 00 00 00 | 0b | 00 05 00 00 | d0 02 00 00"},
          {"logical input of an overlong encoding", "01 | 06 00 00 00 | 08 | 02 00 00 00 | c1 bf"},
          {"clipboard text with a surrogate", "01 | 07 00 00 00 | 0c | 03 00 00 00 | ed a0 80"},
          {"clipboard text cut in a four-byte character", "01 | 08 00 00 00 | 0c | 04 00 00 00 | 61 f0 9f 98"},
          {"clipboard text above U+10FFFF", "01 | 08 00 00 00 | 0c | 04 00 00 00 | f4 90 80 80"},
          {"clipboard text with a bad third byte", "01 | 08 00 00 00 | 0c | 04 00 00 00 | f0 9f 41 80"},
      },
      true);
  // Some probes carry complete bodies with one unlisted value, such as device type 6, and others
  // stop inside a field. The announcement with the overlong codec name keeps its outer length of
  // 0x31, or 49, correct; the name claims 0x40, or 64 bytes, where 24 remain.
  doc["logic"] = table<zm::LogicDatagram>(
      cases::kLogicCases, cases::logic_samples(),
      {
          {"tag 7 past the data", "05 00 00 00 | 07 | 01"},
          {"tag 0 with its bytes", "02 00 00 00 | 00 | 01 02"},
          {"device type 6",
           "1d 00 00 00 | 01 | 06 00 00 00 | 00 00 00 00 | 03 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 01"},
          {"platform 8",
           "1d 00 00 00 | 01 | 01 00 00 00 | 00 00 00 00 | 08 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 01"},
          {"stream request cut in its height", "10 00 00 00 | 06 | 3f 00 00 00 | 80 07 00 00 | 38 04"},
          {"stream offer with a codec cut in its data",
           "24 00 00 00 | 15 | 01 00 00 00 | 00 00 00 00 | 80 07 00 00 | 38 04 00 00 | 3c 00 00 00 | 08 00 00 00 | 67 42"},
          {"ping response with length 1", "01 00 00 00 | 14 | 00"},
          {"bitrate change cut in its value", "05 00 00 00 | 0b | 01 | 00 12"},
          {"stream kind 4 in an announcement",
           "31 00 00 00 | 11 | 01 | 04 00 00 00 | 30 00 00 00 | 00 00 80 3f | 00 00 00 00 00 00 00 00 |"
           " 00 00 00 00 | 80 07 00 00 | 38 04 00 00 | 3c 00 00 00 | 00 00 00 00 | 07 00 00 00 | 00 00 00 00"},
          {"announcement whose video codec name runs past",
           "31 00 00 00 | 11 | 01 | 01 00 00 00 | 30 00 00 00 | 00 00 80 3f | 00 00 00 00 00 00 00 00 |"
           " 40 00 00 00 | 80 07 00 00 | 38 04 00 00 | 3c 00 00 00 | 00 00 00 00 | 07 00 00 00 | 00 00 00 00"},
          {"capabilities with an audio config array cut inside an element",
           "2f 00 00 00 | 04 | 01 00 00 00 | 02 00 00 00 | 01 00 00 00 | 00 00 00 00 01 00 00 00 | 00 00 00 00 |"
           " 01 00 00 00 | 00 00 00 00"},
      },
      true);
  doc["peer_hello"] = peer_hellos();
  json checks = json::array();
  // Samples are picked by position, so reordering or shortening a sample list changes what is
  // recorded here or indexes past its end. Each call adds six rows, 24 in total.
  checked(checks, "media", cases::media_samples()[2]);
  checked(checks, "arbitrary", cases::arbitrary_samples()[0]);
  checked(checks, "input", cases::input_samples()[2]);
  checked(checks, "logic", cases::logic_samples()[17]);
  doc["checked"] = std::move(checks);

  std::ofstream file(argv[1]);
  // dump throws on strings that are not valid UTF-8, so names and debug text must be UTF-8. The
  // default json object sorts its keys, so the file's order does not follow the assignments above.
  file << doc.dump(1) << '\n';
  // A failed open leaves the stream in a failed state through the write, so this one test covers
  // both.
  if (!file) {
    std::cerr << "cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}
