// Helpers shared by the sound-unit tests: reading frames out of the ring and
// channel set-ups whose output is known.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gba/audio/gba_audio.h"

namespace korvane::test {

struct DrainedFrame {
  std::uint32_t rate;
  std::int16_t left;
  std::int16_t right;
};

// Drains the ring block by block, as the host hand-off does.
inline std::vector<DrainedFrame> drain_all(gba::GbaAudio& audio) {
  std::vector<DrainedFrame> frames;
  std::int16_t block[2 * 2048];
  std::uint32_t rate = 0;
  while (const std::uint32_t n = audio.drain_stereo_sample_block(block, 2048, rate)) {
    for (std::uint32_t i = 0; i < n; ++i) frames.push_back({rate, block[2 * i], block[2 * i + 1]});
  }
  return frames;
}

inline std::int16_t left_of(gba::GbaAudio::StereoFrame frame) { return static_cast<std::int16_t>(frame); }
inline std::int16_t right_of(gba::GbaAudio::StereoFrame frame) {
  return static_cast<std::int16_t>(frame >> 16);
}

// A unit past its first event (which publishes two silent frames right after
// reset), so register writes mix nothing until time passes. The ring is
// emptied again.
inline std::unique_ptr<gba::GbaAudio> started_unit() {
  auto audio = std::make_unique<gba::GbaAudio>();
  audio->tick(1);
  drain_all(*audio);
  return audio;
}

// Fills the wave bank that will play (bank 0) with `byte` and starts the wave
// channel on it at full volume. Each sample is then 2 * nibble - 15.
inline void play_constant_wave(gba::GbaAudio& audio, std::uint8_t byte) {
  audio.write_io8(0x70, 0x40);  // bank 1 plays, so the writes land in bank 0
  for (std::uint32_t i = 0; i < 16; ++i) audio.write_io8(0x90 + i, byte);
  audio.write_io8(0x70, 0x80);  // DAC on, bank 0, one bank
  audio.write_io8(0x73, 0x20);  // full volume
  audio.write_io8(0x75, 0x80);  // frequency 0, trigger
}

}  // namespace korvane::test
