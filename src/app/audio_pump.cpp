#include "app/audio_pump.h"

#include "gba/gba_audio.h"

namespace korvane {

std::uint64_t pump_audio_blocks(gba::GbaAudio& audio, bool fast_forward, std::int16_t* buffer,
                                AudioBlockSink sink, void* ctx) {
  std::uint64_t total = 0;
  for (;;) {
    std::uint32_t rate = 0;
    const std::uint32_t count = audio.drain_stereo_sample_block(buffer, kAudioPumpFrames, rate);
    if (count == 0) break;
    total += count;
    // Mod-audio mixing joins here once mod audio exists; until then the
    // block passes unchanged, as with nothing registered.
    if (!fast_forward) sink(ctx, buffer, count, rate);
  }
  return total;
}

}  // namespace korvane
