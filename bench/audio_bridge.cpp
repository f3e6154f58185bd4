// audio_bridge: output frames per second of rab_pull with the window's
// configuration, 65,536 Hz in and 48,000 Hz out, in 1,024-frame device
// periods. Normal play keeps the ring near its 60 ms target the way the
// frame loop does; the stretch run stops the input so every frame is made by
// the repeat loop (crossfades included).
#include "host/audio_bridge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

constexpr double kInRate = 65536.0;
constexpr double kOutRate = 48000.0;
constexpr int kPeriod = 1024;

rab_config window_config() {
  rab_config c;
  rab_config_defaults(&c);
  c.in_rate = kInRate;
  c.out_rate = kOutRate;
  c.target_ms = 60.0;
  c.prime_ms = 250.0;
  return c;
}

std::vector<int16_t> tone(int frames) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const double t = i / kInRate;
    out[2 * i] = static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * t));
    out[2 * i + 1] = static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * 660 * t));
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double normal_play(int periods) {
  rab_bridge bridge{};
  const rab_config c = window_config();
  rab_init(&bridge, &c);
  const std::vector<int16_t> input = tone(static_cast<int>(kInRate));
  std::vector<int16_t> out(kPeriod * 2);
  size_t cursor = 0;
  auto feed = [&](int frames) {
    while (frames > 0) {
      const int n = std::min<int>(frames, static_cast<int>(input.size() / 2 - cursor));
      rab_push(&bridge, input.data() + cursor * 2, n);
      cursor = (cursor + n) % (input.size() / 2);
      frames -= n;
    }
  };
  feed(static_cast<int>(0.3 * kInRate));  // past the 250 ms priming
  double pulling = 0.0;
  for (int i = 0; i < periods; ++i) {
    // Refill to the target before each period, as a steady game would.
    const double want = bridge.read_pos + 0.06 * kInRate;
    if (want > static_cast<double>(bridge.write_pos))
      feed(static_cast<int>(std::ceil(want - static_cast<double>(bridge.write_pos))));
    const auto start = std::chrono::steady_clock::now();
    rab_pull(&bridge, out.data(), kPeriod);
    pulling += seconds_since(start);
  }
  rab_stats s{};
  rab_get_stats(&bridge, &s);
  if (s.underruns != 0 || s.stretch_frames != 0)
    std::printf("warning: normal play met %llu underruns and %llu stretched frames\n",
                static_cast<unsigned long long>(s.underruns),
                static_cast<unsigned long long>(s.stretch_frames));
  rab_free(&bridge);
  return static_cast<double>(periods) * kPeriod / pulling;
}

double stretching(int periods) {
  rab_bridge bridge{};
  rab_config c = window_config();
  c.stretch_max_ms = 0.0;  // unlimited, so every frame after the input is stretched
  rab_init(&bridge, &c);
  const std::vector<int16_t> input = tone(static_cast<int>(0.3 * kInRate));
  rab_push(&bridge, input.data(), static_cast<int>(input.size() / 2));
  std::vector<int16_t> out(kPeriod * 2);
  // Play out the buffered input first.
  rab_stats s{};
  while (s.stretch_frames == 0) {
    rab_pull(&bridge, out.data(), kPeriod);
    rab_get_stats(&bridge, &s);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < periods; ++i) rab_pull(&bridge, out.data(), kPeriod);
  const double elapsed = seconds_since(start);
  rab_free(&bridge);
  return static_cast<double>(periods) * kPeriod / elapsed;
}

}  // namespace

int main() {
  constexpr int kPeriods = 20000;
  std::printf("audio_bridge: 65536 Hz -> 48000 Hz stereo, %d pulls of %d frames\n", kPeriods, kPeriod);
  const double normal = normal_play(kPeriods);
  std::printf("normal play: %.0f output frames/s (%.1fx real time)\n", normal, normal / kOutRate);
  const double stretch = stretching(kPeriods);
  std::printf("stretching:  %.0f output frames/s (%.1fx real time)\n", stretch, stretch / kOutRate);
  return 0;
}
