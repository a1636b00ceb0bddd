#pragma once
// PNG bytes checked by programs independent of the encoder's libpng:
// pngcheck judges the file and ffmpeg's own PNG decoder turns it into BGRA.
// A test whose program is missing skips, naming it (MissingPngTool).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

namespace png_tools {

inline bool OnPath(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= rest.size()) {
    const std::size_t end = rest.find(':', at);
    const std::string dir = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// The first of the programs the checks need that is not installed; empty
// when both are.
inline std::string MissingPngTool() {
  for (const char *program : {"pngcheck", "ffmpeg"}) {
    if (!OnPath(program)) return program;
  }
  return {};
}

struct Checked {
  bool pngcheck_passed = false;
  std::string pngcheck_output;
  std::uint32_t width = 0, height = 0;  // from IHDR
  std::vector<std::uint8_t> bgra;       // ffmpeg's decoding; empty when it failed
  std::string complaint;                // why something could not be run
};

inline std::string RunCapturing(const std::string &command, int &status) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  status = pclose(pipe);
  return out;
}

inline Checked Check(const std::vector<std::uint8_t> &png) {
  Checked result;
  char name[] = "/tmp/zp-png-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    result.complaint = "no temporary file";
    return result;
  }
  const bool written = write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
  close(fd);
  const std::string path = name;
  if (!written) {
    unlink(name);
    result.complaint = "the temporary file was not written";
    return result;
  }
  if (png.size() >= 24) {
    auto be32 = [&](std::size_t at) {
      return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
             png[at + 3];
    };
    result.width = be32(16);
    result.height = be32(20);
  }
  int status = 0;
  result.pngcheck_output = RunCapturing("pngcheck -v '" + path + "' 2>&1", status);
  result.pngcheck_passed = status == 0;
  // The decoder named before the input: ffmpeg's, whatever the file says.
  const std::string decoded =
      RunCapturing("ffmpeg -nostdin -v error -c:v png -i '" + path + "' -f rawvideo -pix_fmt bgra - 2>/dev/null", status);
  if (status == 0) result.bgra.assign(decoded.begin(), decoded.end());
  unlink(name);
  return result;
}

}  // namespace png_tools
