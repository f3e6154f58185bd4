// A text script of timed sound-register writes and timer overflows, played
// straight onto a sound unit: a way to hear and test the unit without a
// guest program.
//
// One step per line; '#' starts a comment and blank lines are skipped:
//   CYCLE w8 OFFSET VALUE    byte write to I/O offset OFFSET (0x60-0xAF)
//   CYCLE w16 OFFSET VALUE   halfword write
//   CYCLE w32 OFFSET VALUE   word write; at 0xA0 and 0xA4 it queues a FIFO word
//   CYCLE overflow TIMER     timer 0 or 1 overflows once
// CYCLE is the guest cycle of the step counted from the start of the run
// (16,777,216 per second); steps must come in time order. Numbers are
// decimal, or hexadecimal after "0x".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gba/audio/gba_audio.h"

namespace gba {

struct AudioScriptStep {
  enum class Kind : std::uint8_t { kWrite8, kWrite16, kWrite32, kOverflow };
  std::uint64_t cycle = 0;
  Kind kind = Kind::kWrite8;
  // I/O offset of a write, or the timer of an overflow.
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

// Parses a whole script. On failure `error` names the line and what was
// wrong, and `steps` is left empty.
bool parse_audio_script(const std::string& text, std::vector<AudioScriptStep>& steps, std::string& error);

// Receives one drained block: `count` stereo frames (left, right pairs) of
// one rate in frames per second.
using AudioBlockSink =
    std::function<void(std::uint32_t rate, const std::int16_t* frames, std::uint32_t count)>;

// Runs `audio` for `cycles` guest cycles, applying each step at its cycle
// (steps at or past the end are not applied) and draining every block the
// unit publishes into `sink`, in order.
void play_audio_script(GbaAudio& audio, const std::vector<AudioScriptStep>& steps, std::uint64_t cycles,
                       const AudioBlockSink& sink);

}  // namespace gba
