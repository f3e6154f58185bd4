// mod_audio_bench: how many stereo frames per second the mod-audio overlay
// mixes into game audio, at each rate the sound unit produces, with nothing
// registered (the program's normal case) and with eight voices and a stream
// playing. It also counts heap allocations made while mixing, which must
// stay at zero.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "gba/enhance/mod_audio.h"
#include "platform/platform.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

constexpr std::size_t kBlockFrames = 2048;
constexpr std::uint64_t kFramesPerRun = 64ull << 20;

int pull_ramp(void* user, std::int16_t* samples, std::uint32_t count) {
  auto* phase = static_cast<std::uint32_t*>(user);
  for (std::uint32_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>((*phase)++ & 0x0FFF);
  return static_cast<int>(count);
}

std::uint32_t g_phase = 0;

// Eight looping clips of different lengths and a stream, all playing.
void start_everything() {
  static int slots[8] = {};
  if (slots[0] == 0) {
    for (int i = 0; i < 8; ++i) {
      std::vector<std::int16_t> clip(1000 + 777 * i);
      for (std::size_t j = 0; j < clip.size(); ++j)
        clip[j] = static_cast<std::int16_t>((j * (i + 3)) & 0x7FF);
      slots[i] =
          gba_mod_audio_register_pcm_s16_mono(clip.data(), static_cast<std::uint32_t>(clip.size()), 65536);
    }
  }
  for (int slot : slots) {
    gba_mod_audio_set_enabled(slot, 1);
    gba_mod_audio_play(slot, 60, 1);
  }
  korvane::mod_audio_engine_private::begin_stream_activation();
  const std::uint64_t token = gba_mod_audio_stream_register_s16_mono(pull_ramp, &g_phase);
  korvane::mod_audio_engine_private::end_stream_activation();
  gba_mod_audio_stream_set_enabled(token, 1);
  gba_mod_audio_stream_play(token, 80);
  gba_mod_audio_stream_set_native_gain_percent(token, 90);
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
  std::vector<std::int16_t> block(2 * kBlockFrames);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i * 37);
  const std::uint32_t rates[] = {32768, 65536, 131072, 262144};
  for (const bool busy : {false, true}) {
    for (const std::uint32_t rate : rates) {
      gba_mod_audio_reset();
      gba_mod_audio_stop_all();
      if (busy) start_everything();
      const std::uint64_t allocations_before = g_allocations.load();
      const std::uint64_t start = korvane::platform::monotonic_ns();
      for (std::uint64_t done = 0; done < kFramesPerRun; done += kBlockFrames)
        gba_mod_audio_mix_stereo_at_rate(block.data(), kBlockFrames, rate);
      const std::uint64_t elapsed = korvane::platform::monotonic_ns() - start;
      const std::uint64_t allocations = g_allocations.load() - allocations_before;
      std::printf("mod_audio_bench case=%s rate=%u frames_per_second=%.0f allocations=%llu\n",
                  busy ? "eight_voices_and_stream" : "nothing_registered", rate,
                  static_cast<double>(kFramesPerRun) * 1e9 / static_cast<double>(elapsed ? elapsed : 1),
                  static_cast<unsigned long long>(allocations));
      std::fflush(stdout);
    }
  }
  gba_mod_audio_reset();
  return 0;
}
