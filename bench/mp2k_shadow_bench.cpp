// mp2k_shadow_bench: how fast the sound-driver re-mix renders, with twelve
// voices sounding, first from plain 8-bit waves and then from compressed
// ones. Two figures per form: re-mix slots per second of `render` alone, and
// guest seconds per host second of the whole sound unit at 65,536 output
// frames per second with the re-mix live, fed one driver frame per 280,896
// cycles as the dispatch observer would. It also counts the heap
// allocations made while rendering, which must be none.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "gba/audio/gba_audio.h"
#include "gba/enhance/mp2k_shadow.h"
#include "platform/platform.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

constexpr std::uint32_t kInfo = 0x03001000;
constexpr std::uint32_t kDriver = 0x03000401;
constexpr std::uint32_t kWaveBase = 0x08000100;
constexpr std::uint32_t kWaveSamples = 4096;
constexpr std::uint32_t kWaveStride = 0x2000;
constexpr std::uint32_t kCyclesPerFrame = 280896;

struct Guest {
  std::vector<std::uint8_t> rom = std::vector<std::uint8_t>(0x20000);
  std::vector<std::uint8_t> ewram = std::vector<std::uint8_t>(0x40000);
  std::vector<std::uint8_t> iwram = std::vector<std::uint8_t>(0x8000);

  std::uint8_t* at(std::uint32_t address) {
    if (address >> 24 == 0x03) return &iwram[address & 0x7FFF];
    if (address >> 24 == 0x02) return &ewram[address & 0x3FFFF];
    return &rom[address & 0x1FFFFFF];
  }
  void put32(std::uint32_t address, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at(address + i)[0] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  // A running driver with twelve sustained voices on looping waves, each at
  // its own pitch.
  explicit Guest(bool compressed) {
    put32(0x03007FF0, kInfo);
    put32(kInfo, gba::Mp2kShadow::kSoundInfoIdentRunning);
    at(kInfo + 6)[0] = 12;
    at(kInfo + 7)[0] = 15;
    put32(kInfo + 16, 224);
    put32(kInfo + 20, 13379);
    std::uint32_t seed = 12345;
    for (std::uint32_t v = 0; v < 12; ++v) {
      const std::uint32_t wave = kWaveBase + v * kWaveStride;
      put32(wave, 0x40000000);  // status 0x4000 in bytes 2-3: loops
      put32(wave + 8, 0);
      put32(wave + 12, kWaveSamples);
      for (std::uint32_t i = 0; i < kWaveSamples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        at(wave + 16 + i)[0] = static_cast<std::uint8_t>(seed >> 24);
      }
      const std::uint32_t r = kInfo + 80 + 64 * v;
      at(r)[0] = 0x80;  // note start, then sustain
      at(r + 1)[0] = compressed ? 0x20 : 0x00;
      at(r + 2)[0] = 100;
      at(r + 3)[0] = 100;
      at(r + 4)[0] = 255;
      at(r + 5)[0] = 255;
      at(r + 6)[0] = 200;
      put32(r + 32, 0x8000 + v * 0x1800);
      put32(r + 36, wave);
    }
  }
  void sustain() {
    for (std::uint32_t v = 0; v < 12; ++v) {
      at(kInfo + 80 + 64 * v)[0] = 0x01;
      at(kInfo + 80 + 64 * v + 9)[0] = 200;
    }
  }
  gba::MemView view() const {
    return {rom.data(), rom.size(), ewram.data(), ewram.size(), iwram.data(), iwram.size()};
  }
};

double seconds_since(std::uint64_t start) {
  return static_cast<double>(korvane::platform::monotonic_ns() - start) / 1e9;
}

void bench_render(bool compressed) {
  Guest g(compressed);
  gba::Mp2kShadow shadow;
  shadow.init({{0, kDriver}});
  shadow.frame_hook(g.view(), 1097, kDriver);
  g.sustain();
  std::string message;
  message.reserve(256);
  float left = 0;
  float right = 0;
  float sink = 0;
  constexpr std::uint64_t kSlots = 65536ull * 20;
  const std::uint64_t allocations = g_allocations.load();
  const std::uint64_t start = korvane::platform::monotonic_ns();
  for (std::uint64_t i = 0; i < kSlots; ++i) {
    if (i % 1097 == 0) shadow.frame_hook(g.view(), 1097 + i, kDriver);
    shadow.render(g.view(), static_cast<std::int8_t>(i), static_cast<std::int8_t>(i >> 3), left, right,
                  message);
    sink += left + right;
  }
  const double host = seconds_since(start);
  std::printf("render form=%s voices=12 slots_per_sec=%.0f allocations=%llu (sink %.1f)\n",
              compressed ? "compressed" : "plain", static_cast<double>(kSlots) / host,
              static_cast<unsigned long long>(g_allocations.load() - allocations), static_cast<double>(sink));
}

void bench_unit(bool compressed) {
  Guest g(compressed);
  gba::GbaAudio audio;
  audio.configure_shadow({{0, kDriver}}, g.rom.data(), g.rom.size(), g.ewram.data(), g.ewram.size(),
                         g.iwram.data(), g.iwram.size(), true);
  audio.write_io8(0x84, 0x80);
  audio.write_io16(0x88, 0x4200);
  audio.write_io16(0x82, 0x330E);
  audio.shadow_driver_tick(kDriver & ~1u, true);
  g.sustain();
  audio.shadow.verifier.live = true;
  std::int16_t block[2 * 2048];
  constexpr std::uint32_t kSeconds = 5;
  constexpr std::uint64_t kCycles = 16777216ull * kSeconds;
  std::uint64_t next_frame = kCyclesPerFrame;
  const std::uint64_t start = korvane::platform::monotonic_ns();
  for (std::uint64_t cycle = 0; cycle < kCycles; cycle += 1024) {
    audio.tick(1024);
    if (cycle >= next_frame) {
      next_frame += kCyclesPerFrame;
      audio.shadow_driver_tick(kDriver & ~1u, true);
      audio.shadow.verifier.live = true;
      std::uint32_t rate = 0;
      while (audio.drain_stereo_sample_block(block, 2048, rate) != 0) {
      }
    }
  }
  const double host = seconds_since(start);
  std::printf("unit form=%s voices=12 guest_seconds_per_sec=%.1f live_slots=%llu\n",
              compressed ? "compressed" : "plain", kSeconds / host,
              static_cast<unsigned long long>(audio.live_slots));
}

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main() {
  for (bool compressed : {false, true}) bench_render(compressed);
  for (bool compressed : {false, true}) bench_unit(compressed);
  return 0;
}
