#pragma once
// Checking Opus output against the tone that was played: a 1 kHz test tone,
// raw Opus packets wrapped as an Ogg Opus file, that file decoded by
// libavcodec's own Opus decoder (ffmpeg's "opus", not libopus) and the
// frequency with the most energy in what came out.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace opus_tone_check {

// Whether a program is on the path.
inline bool HaveTool(const char *program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A command's standard output (its standard error goes to /dev/null unless
// the command redirects it).
inline std::string RunTool(const std::string &command) {
  std::string output;
  if (FILE *pipe = popen(command.c_str(), "r"); pipe != nullptr) {
    char buffer[65536];
    std::size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
  }
  return output;
}

// Writes bytes to a file of that name in the test's temporary folder; the
// process id in front keeps two test runs on one machine apart.
inline std::string WriteFile(const std::string &name, const std::vector<std::uint8_t> &bytes) {
  const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-" + name;
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A 1 kHz tone at half scale in the default endpoint's mix format (48 kHz
// 32-bit float stereo).
inline std::vector<std::uint8_t> Tone(double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<std::uint8_t> pcm(frames * 8);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000));
    std::memcpy(pcm.data() + i * 8, &v, 4);
    std::memcpy(pcm.data() + i * 8 + 4, &v, 4);
  }
  return pcm;
}

// Ogg's page checksum: CRC-32, polynomial 0x04C11DB7, not reflected.
inline std::uint32_t OggCrc(const std::vector<std::uint8_t> &page) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : page) {
    crc ^= static_cast<std::uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

inline void AppendLittle(std::vector<std::uint8_t> &out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One Ogg page holding one whole packet.
inline void AppendOggPage(std::vector<std::uint8_t> &out, const std::vector<std::uint8_t> &packet, std::uint8_t type,
                          std::uint64_t granule, std::uint32_t sequence) {
  std::vector<std::uint8_t> page{'O', 'g', 'g', 'S', 0, type};
  AppendLittle(page, granule, 8);
  AppendLittle(page, 0x5A50, 4);  // stream serial number
  AppendLittle(page, sequence, 4);
  AppendLittle(page, 0, 4);       // checksum, filled in below
  std::vector<std::uint8_t> lacing(packet.size() / 255, 255);
  lacing.push_back(static_cast<std::uint8_t>(packet.size() % 255));
  page.push_back(static_cast<std::uint8_t>(lacing.size()));
  page.insert(page.end(), lacing.begin(), lacing.end());
  page.insert(page.end(), packet.begin(), packet.end());
  const std::uint32_t crc = OggCrc(page);
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  out.insert(out.end(), page.begin(), page.end());
}

// Raw 10-ms stereo Opus packets as an Ogg Opus file, for a decoder that
// reads only containers.
inline std::vector<std::uint8_t> OggOpus(const std::vector<std::vector<std::uint8_t>> &packets) {
  std::vector<std::uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
  AppendLittle(head, 0, 2);      // pre-skip
  AppendLittle(head, 48000, 4);  // input rate
  AppendLittle(head, 0, 2);      // gain
  head.push_back(0);             // mapping family
  std::vector<std::uint8_t> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  AppendLittle(tags, 4, 4);
  tags.insert(tags.end(), {'t', 'e', 's', 't'});
  AppendLittle(tags, 0, 4);
  std::vector<std::uint8_t> out;
  std::uint32_t sequence = 0;
  AppendOggPage(out, head, 0x02, 0, sequence++);
  AppendOggPage(out, tags, 0x00, 0, sequence++);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    AppendOggPage(out, packets[i], i + 1 == packets.size() ? 0x04 : 0x00, 480 * (i + 1), sequence++);
  }
  return out;
}

// What libavcodec's own Opus decoder makes of a file, as 48 kHz mono; empty
// when ffmpeg could not read it.
inline std::vector<std::int16_t> DecodedByFfmpegOpus(const std::string &path) {
  const std::string raw = RunTool("ffmpeg -v error -c:a opus -i " + path + " -f s16le -ac 1 -ar 48000 - 2>/dev/null");
  std::vector<std::int16_t> samples(raw.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 2);
  return samples;
}

// The frequency (Hz) with the most energy in 48 kHz mono samples: a
// 10-Hz scan from 50 Hz to 8 kHz, refined to a quarter hertz around its peak.
inline double DominantFrequency(const std::vector<std::int16_t> &samples) {
  const auto power = [&](double frequency) {
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / 48000);
    double previous = 0, before = 0;
    for (std::int16_t sample : samples) {
      const double next = sample + coefficient * previous - before;
      before = previous;
      previous = next;
    }
    return previous * previous + before * before - coefficient * previous * before;
  };
  double best = 0, best_power = -1;
  const auto scan = [&](double from, double to, double step) {
    for (double f = from; f <= to; f += step) {
      if (const double p = power(f); p > best_power) {
        best_power = p;
        best = f;
      }
    }
  };
  scan(50, 8000, 10);
  scan(best - 10, best + 10, 0.25);
  return best;
}

}  // namespace opus_tone_check
