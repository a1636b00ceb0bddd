// write_seeds <dir>: <dir>/<fuzzer>/<n> for every table case and sample message.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "support/gateway_cases.hpp"
#include "support/peer_cases.hpp"

namespace {

// Takes n by reference, so successive calls for one directory name their files 0, 1, 2 and so on.
// The directory must already exist, because opening an ofstream does not create it.
void write_file(const std::filesystem::path& dir, int& n, std::span<const std::uint8_t> bytes) {
  std::ofstream(dir / std::to_string(n++), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Peer cases are written after the shared datagram header.
template <class Cases, class Samples>
void write_corpus(const std::filesystem::path& root, const char* fuzzer, const Cases& table, const Samples& samples,
                  bool peer) {
  const auto dir = root / fuzzer;
  std::filesystem::create_directories(dir);
  int n = 0;
  // Table cases hold hex text that may lack the shared header, while samples are encoded whole, so
  // only this loop looks at peer. The counter runs on into the next loop; restarting it there
  // would overwrite the cases with samples.
  for (const auto& c : table) write_file(dir, n, peer ? cases::with_header(c.hex) : hex(c.hex));
  for (const auto& s : samples) write_file(dir, n, cases::encode(s));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <dir>\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // Gateway cases already spell out the whole datagram, hence false here and true for the four
  // peer kinds.
  write_corpus(root, "gateway_datagram_fuzzer", cases::kGatewayCases, cases::gateway_samples(), false);
  write_corpus(root, "media_datagram_fuzzer", cases::kMediaCases, cases::media_samples(), true);
  write_corpus(root, "arbitrary_datagram_fuzzer", cases::kArbitraryCases, cases::arbitrary_samples(), true);
  write_corpus(root, "input_datagram_fuzzer", cases::kInputCases, cases::input_samples(), true);
  write_corpus(root, "logic_datagram_fuzzer", cases::kLogicCases, cases::logic_samples(), true);
  return 0;
}
