// gba_audio_bench: how fast the sound unit mixes, at each of its four output
// rates, with all four PSG channels sounding and both Direct Sound FIFOs
// playing. The bench stands in for the machine around the unit: it ticks the
// unit up to each timer overflow, overflows timer 0 (FIFO A) and timer 1
// (FIFO B) at sample rates a game would use, refills a FIFO with four words
// when it runs low, and drains the output ring in 2,048-frame blocks.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "gba/gba_audio.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kCyclesPerSecond = 16777216;
// 32,768 Hz on FIFO A and 21,845 Hz on FIFO B.
constexpr std::uint32_t kTimerPeriod[2] = {512, 768};

void start_all_channels(gba::GbaAudio& audio, std::uint8_t resolution) {
  audio.write_io8(0x84, 0x80);  // master on
  audio.write_io8(0x89, static_cast<std::uint8_t>(resolution << 6 | 0x02));
  audio.write_io16(0x80, 0xFF77);  // volume 7, every channel on both sides
  audio.write_io16(0x82, 0xDA0E);  // PSG full, FIFO A left/timer 0, B right/timer 1
  audio.write_io8(0x60, 0x7F);     // channel 1 sweep: slow, small, falling
  audio.write_io16(0x62, 0x0F80);  // duty 2, envelope rising from 0 to 15
  audio.write_io16(0x64, 0x8700);  // frequency 1,792, trigger
  audio.write_io16(0x68, 0xA040);  // channel 2 duty 1, envelope 10
  audio.write_io16(0x6C, 0x8600);
  for (std::uint32_t i = 0; i < 16; ++i)
    audio.write_io8(0x90 + i, static_cast<std::uint8_t>(i * 0x11 + 0x07));
  audio.write_io8(0x70, 0x40);  // write bank 0 while bank 1 is selected ...
  for (std::uint32_t i = 0; i < 16; ++i)
    audio.write_io8(0x90 + i, static_cast<std::uint8_t>(0xF0 - i * 0x0F));
  audio.write_io8(0x70, 0xA0);     // ... then play both banks
  audio.write_io16(0x72, 0x2000);  // full volume
  audio.write_io16(0x74, 0x8500);
  audio.write_io16(0x78, 0xC000);  // channel 4 envelope 12
  audio.write_io16(0x7C, 0x8021);  // divisor 1, shift 2
}

// Runs `seconds` of guest time; returns the frames drained.
std::uint64_t run(gba::GbaAudio& audio, std::uint32_t seconds) {
  std::int16_t block[2 * 2048];
  std::uint64_t frames = 0;
  std::uint32_t until_overflow[2] = {kTimerPeriod[0], kTimerPeriod[1]};
  std::uint32_t word = 0x01020304;
  const std::uint64_t total = static_cast<std::uint64_t>(seconds) * kCyclesPerSecond;
  for (std::uint64_t now = 0; now < total;) {
    const std::uint32_t step =
        std::min({audio.cycles_until_next_shared_event(), until_overflow[0], until_overflow[1]});
    audio.tick(step);
    now += step;
    for (int t = 0; t < 2; ++t) {
      until_overflow[t] -= step;
      if (until_overflow[t] != 0) continue;
      until_overflow[t] = kTimerPeriod[t];
      const bool refill = audio.fifo_needs_dma(t);
      audio.timer_overflow(t);
      if (!refill) continue;
      for (int w = 0; w < 4; ++w) {
        word = word * 1664525u + 1013904223u;
        audio.write_io32(t == 0 ? 0xA0 : 0xA4, word);
      }
    }
    std::uint32_t rate = 0;
    while (const std::uint32_t n = audio.drain_stereo_sample_block(block, 2048, rate)) frames += n;
  }
  return frames;
}

}  // namespace

int main() {
  for (std::uint8_t resolution = 0; resolution < 4; ++resolution) {
    gba::GbaAudio audio;
    start_all_channels(audio, resolution);
    run(audio, 1);  // warm-up
    constexpr std::uint32_t kSeconds = 8;
    const std::uint64_t start = korvane::platform::monotonic_ns();
    const std::uint64_t frames = run(audio, kSeconds);
    const std::uint64_t elapsed = korvane::platform::monotonic_ns() - start;
    const double host_seconds = static_cast<double>(elapsed) / 1e9;
    const double frames_per_sec = host_seconds > 0 ? static_cast<double>(frames) / host_seconds : 0.0;
    const double guest_per_host = host_seconds > 0 ? kSeconds / host_seconds : 0.0;
    std::printf("rate=%u frames_per_sec=%.0f guest_seconds_per_sec=%.1f\n", 32768u << resolution,
                frames_per_sec, guest_per_host);
  }
  return 0;
}
