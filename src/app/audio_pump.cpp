#include "app/audio_pump.h"

#include "gba/audio/gba_audio.h"
#include "gba/enhance/mod_audio.h"

namespace korvane {

std::uint64_t pump_audio_blocks(gba::GbaAudio& audio, bool fast_forward, std::int16_t* buffer,
                                AudioBlockSink sink, void* ctx) {
  std::uint64_t total = 0;
  for (;;) {
    std::uint32_t rate = 0;
    const std::uint32_t count = audio.drain_stereo_sample_block(buffer, kAudioPumpFrames, rate);
    if (count == 0) break;
    total += count;
    if (fast_forward) continue;
    // The mod-audio overlay rides on every block the host hears; with
    // nothing registered the block passes unchanged.
    gba_mod_audio_mix_stereo_at_rate(buffer, count, rate);
    sink(ctx, buffer, count, rate);
  }
  return total;
}

}  // namespace korvane
