// gba_audio_bench: how fast the sound unit mixes, at each of its four output
// rates, with all four PSG channels sounding and both Direct Sound FIFOs
// playing. The bench stands in for the machine around the unit: it ticks the
// unit up to each timer overflow, overflows timer 0 (FIFO A) and timer 1
// (FIFO B) at sample rates a game would use, refills a FIFO with four words
// when it runs low, and drains the output ring in 2,048-frame blocks. Two
// more scenes stand for the cartridges the machine benches run: one square
// channel with FIFO A on timer 0 every 1,064 cycles at 32,768 Hz (the demo;
// FIFO B, left on timer 0, steps empty), and the master switch off.
// `--once [NAME]` runs every scene (or the one named) for one guest second
// without the warm-up, for instruction counts under callgrind.
//
// `gba_audio_bench --checksum` times nothing: it prints one checksum of
// everything the unit put out (drained frames and rates, capture records,
// the AUD0 body) for the bench scene at each rate and for seeded scripts of
// random register writes, timer overflows, FIFO words and drains, so two
// builds of the mixer can be compared sample for sample.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/snapshot_stream.h"
#include "gba/audio/gba_audio.h"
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

void start_square_and_fifo(gba::GbaAudio& audio) {
  audio.write_io8(0x84, 0x80);
  audio.write_io16(0x80, 0x1177);  // channel 1 on both sides, volume 7
  audio.write_io16(0x82, 0x0B06);  // PSG full, FIFO A full on both sides, timer 0
  audio.write_io16(0x62, 0xA080);  // volume 10, no envelope
  audio.write_io16(0x64, 0x8000 | 1797);
}

// Runs `seconds` of guest time with the timers overflowing every
// `period[t]` cycles (0: never); returns the frames drained.
std::uint64_t run(gba::GbaAudio& audio, std::uint32_t seconds,
                  const std::uint32_t (&period)[2] = kTimerPeriod) {
  std::int16_t block[2 * 2048];
  std::uint64_t frames = 0;
  constexpr std::uint32_t kNever = 0xFFFFFFFFu;
  std::uint32_t until_overflow[2] = {period[0] != 0 ? period[0] : kNever,
                                     period[1] != 0 ? period[1] : kNever};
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
      until_overflow[t] = period[t];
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

// FNV-1a over bytes.
struct Hash {
  std::uint64_t value = 0xCBF29CE484222325u;
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) value = (value ^ p[i]) * 0x100000001B3u;
  }
  void u64(std::uint64_t v) { bytes(&v, sizeof v); }
};

// Drains the ring in blocks of `block` frames and hashes each frame with its
// rate, then the capture records of the frames published since `seen`.
void hash_output(gba::GbaAudio& audio, Hash& h, std::uint32_t block, std::uint64_t& seen) {
  std::int16_t frames[2 * 2048];
  std::uint32_t rate = 0;
  while (const std::uint32_t n = audio.drain_stereo_sample_block(frames, block, rate)) {
    h.u64(rate);
    h.bytes(frames, 4u * n);
  }
  std::vector<gba::GbaAudio::CapSample> records(4096);
  while (seen < audio.samples_generated) {
    std::uint64_t first = 0;
    const std::uint64_t n = audio.query_capture(seen, records.size(), records.data(), first);
    if (n == 0) break;
    h.u64(first);
    h.bytes(records.data(), n * sizeof records[0]);
    seen = first + n;
  }
}

void hash_state(const gba::GbaAudio& audio, Hash& h) {
  korvane::base::SnapshotWriter w;
  audio.serialize(w);
  h.bytes(w.data.data(), w.data.size());
}

std::uint64_t bench_scene_checksum(std::uint8_t resolution) {
  gba::GbaAudio audio;
  start_all_channels(audio, resolution);
  run(audio, 1);
  Hash h;
  std::uint64_t seen = 0;
  hash_state(audio, h);
  hash_output(audio, h, 2048, seen);
  return h.value;
}

// A seeded script: random bytes, halfwords and words written anywhere in
// the unit's registers (triggers, envelopes, lengths, sweeps, wave RAM,
// SOUNDBIAS, the master switch), FIFO words, timer overflows, ticks of odd
// lengths and drains, with the state hashed along the way.
std::uint64_t script_checksum(std::uint32_t seed, std::uint32_t steps) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<std::uint32_t>(x >> 16);
  };
  gba::GbaAudio audio;
  audio.write_io8(0x84, 0x80);
  Hash h;
  std::uint64_t seen = 0;
  for (std::uint32_t i = 0; i < steps; ++i) {
    const std::uint32_t op = next() % 100;
    if (op < 30) {
      audio.tick(1 + next() % (seed % 3 == 0 ? 300 : 3000));
    } else if (op < 55) {
      const std::uint32_t offset = 0x60 + next() % 0x40;
      std::uint8_t value = static_cast<std::uint8_t>(next());
      // The master switch mostly stays on, or little would sound.
      if (offset == 0x84 && next() % 4 != 0) value |= 0x80;
      audio.write_io8(offset, value);
    } else if (op < 62) {
      audio.write_io16((0x60 + next() % 0x40) & ~1u, static_cast<std::uint16_t>(next()));
    } else if (op < 64) {
      audio.write_io32((0x60 + next() % 0x40) & ~3u, next() << 16 | next());
    } else if (op < 78) {
      audio.timer_overflow(static_cast<int>(next() & 1));
    } else if (op < 90) {
      audio.write_io32((next() & 1) != 0 ? 0xA4 : 0xA0, next() << 16 | next());
    } else if (op < 93) {
      audio.update_soundbias(static_cast<std::uint16_t>(next()));
    } else if (op < 98) {
      hash_output(audio, h, 1 + next() % 2048, seen);
    } else {
      audio.sample_until_current_time();
      hash_state(audio, h);
    }
  }
  hash_output(audio, h, 2048, seen);
  hash_state(audio, h);
  return h.value;
}

int checksums() {
  Hash all;
  for (std::uint8_t resolution = 0; resolution < 4; ++resolution) {
    const std::uint64_t c = bench_scene_checksum(resolution);
    std::printf("scene rate=%u checksum=%016llx\n", 32768u << resolution, static_cast<unsigned long long>(c));
    all.u64(c);
  }
  for (std::uint32_t seed = 1; seed <= 64; ++seed) all.u64(script_checksum(seed, 20000));
  std::printf("scripts seeds=64 checksum=%016llx\n", static_cast<unsigned long long>(all.value));
  return 0;
}

}  // namespace

const char* g_only = nullptr;

void print_timed(const char* name, gba::GbaAudio& audio, const std::uint32_t (&period)[2], bool once) {
  if (g_only != nullptr && std::strcmp(g_only, name) != 0) return;
  if (!once) run(audio, 1, period);  // warm-up
  const std::uint32_t seconds = once ? 1 : 8;
  const std::uint64_t start = korvane::platform::monotonic_ns();
  const std::uint64_t frames = run(audio, seconds, period);
  const std::uint64_t elapsed = korvane::platform::monotonic_ns() - start;
  const double host_seconds = static_cast<double>(elapsed) / 1e9;
  const double frames_per_sec = host_seconds > 0 ? static_cast<double>(frames) / host_seconds : 0.0;
  const double guest_per_host = host_seconds > 0 ? seconds / host_seconds : 0.0;
  std::printf("%s frames_per_sec=%.0f guest_seconds_per_sec=%.1f\n", name, frames_per_sec, guest_per_host);
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--checksum") == 0) return checksums();
  const bool once = argc > 1 && std::strcmp(argv[1], "--once") == 0;
  if (once && argc > 2) g_only = argv[2];
  char name[32];
  for (std::uint8_t resolution = 0; resolution < 4; ++resolution) {
    gba::GbaAudio audio;
    start_all_channels(audio, resolution);
    std::snprintf(name, sizeof name, "rate=%u", 32768u << resolution);
    print_timed(name, audio, kTimerPeriod, once);
  }
  {
    gba::GbaAudio audio;
    start_square_and_fifo(audio);
    print_timed("scene=square_fifo", audio, {1064, 0}, once);
  }
  {
    gba::GbaAudio audio;
    print_timed("scene=silent", audio, {0, 0}, once);
  }
  return 0;
}
