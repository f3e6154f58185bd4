// The per-frame hand-off of the sound unit's output to the audio device.
#pragma once

#include <cstdint>

namespace gba {
class GbaAudio;
}

namespace korvane {

// Where drained blocks go: `frames` interleaved left/right pairs at `rate`.
using AudioBlockSink = void (*)(void* ctx, const std::int16_t* lr, std::uint32_t frames, std::uint32_t rate);

constexpr std::uint32_t kAudioPumpFrames = 2048;

// Drains the sound unit block after block until it is empty, each block all
// of one rate, mixes the mod-audio overlay into each and pushes it to the
// sink; at the higher rates a frame publishes more than one block, and
// taking only one would let the ring overflow. With fast-forward on
// everything is drained and dropped, so fast-forward is silent. `buffer` holds kAudioPumpFrames stereo
// frames. Returns the frames drained.
std::uint64_t pump_audio_blocks(gba::GbaAudio& audio, bool fast_forward, std::int16_t* buffer,
                                AudioBlockSink sink, void* ctx);

}  // namespace korvane
