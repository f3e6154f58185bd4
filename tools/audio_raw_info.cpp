// audio_raw_info FILE RATE: looks at raw stereo S16 little-endian audio (as
// SDL's disk audio driver writes it) and prints the frame count, when the
// first sound comes, the pitch of the left channel by its zero crossings over
// the sounding part, and the largest magnitude.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "number_arg.h"
#include "whole_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: audio_raw_info FILE RATE\n");
    return 2;
  }
  const auto rate = parse_number_arg(argv[2]);
  if (!rate || *rate == 0) {
    std::fprintf(stderr, "audio_raw_info: bad rate %s\n", argv[2]);
    return 2;
  }
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!korvane::tools::read_whole_file(argv[1], bytes, error)) {
    std::fprintf(stderr, "audio_raw_info: %s\n", error.c_str());
    return 1;
  }
  // A trailing partial frame is not audio.
  const std::size_t frames = bytes.size() / 4;
  auto sample = [&](std::size_t frame, int channel) {
    const std::size_t at = frame * 4 + static_cast<std::size_t>(channel) * 2;
    return static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8);
  };

  std::size_t first = frames;
  std::size_t last = 0;
  int peak = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    for (int ch = 0; ch < 2; ++ch) {
      const int s = sample(f, ch);
      if (s == 0) continue;
      if (first == frames) first = f;
      last = f;
      if (std::abs(s) > peak) peak = std::abs(s);
    }
  }

  // Sign changes between non-zero left samples; two per cycle.
  double zero_cross_hz = 0.0;
  if (first < frames && last > first) {
    std::uint64_t crossings = 0;
    int sign = 0;
    for (std::size_t f = first; f <= last; ++f) {
      const int s = sample(f, 0);
      const int now = (s > 0) - (s < 0);
      if (now != 0 && sign != 0 && now != sign) ++crossings;
      if (now != 0) sign = now;
    }
    const double seconds = static_cast<double>(last - first + 1) / *rate;
    zero_cross_hz = static_cast<double>(crossings) / 2.0 / seconds;
  }

  std::printf("frames=%zu\n", frames);
  if (first < frames)
    std::printf("first_sound_ms=%.1f\n", static_cast<double>(first) * 1000.0 / *rate);
  else
    std::printf("first_sound_ms=none\n");
  std::printf("zero_cross_hz=%.1f\n", zero_cross_hz);
  std::printf("peak=%d\n", peak);
  return 0;
}
