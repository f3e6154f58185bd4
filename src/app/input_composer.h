// The input composer: the one place where a seat's keys reach its console.
//
// KEYINPUT is the host mask AND the game's synthesized mask (the I/O unit
// drops the host mask while the game menu blocks host keys). Several
// sources want to set them, and which one wins follows one order, kept
// here:
//   1. the diagnostic replayer, while it plays a session, sets the host mask
//      to the recorded keys and releases the synthesized ones at each frame
//      it opens, and the window's keys and tilt do not reach the console;
//   2. an input replay owns the host mask: the window's keys do not reach
//      the console and the game's input-frame hook is not asked, so its keys
//      stay released;
//   3. at a repeated boundary of a recorded frame the window's keys wait, so
//      the keys the recorder took for the frame stay;
//   4. a demo program presses the keys of a headless run (never beside an
//      input replay, which start-up rules out);
//   5. otherwise the window's keys and the game's keys, while the settings
//      menu is closed; the menu releases the game's keys;
//   6. a debug client's keys, whenever it sets them (the stepping mode has
//      no window; in a windowed run the next frame's window keys follow).
// Each source hands its part of the seat's record to the composer at its
// own moment in guest time (the window's at the frame's host work, the
// game's at V-blank, a replay's between guest steps), since moving any of
// them would change what the guest reads; the composer then writes the
// whole record with one write of KEYINPUT.
#pragma once

#include <cstdint>

#include "app/run_state.h"

namespace gba {
class GbaBus;
class GbaIo;
}  // namespace gba

namespace korvane {

// One seat's input as the console sees it.
struct SeatInput {
  std::uint16_t host_keys = 0x3FF;
  std::uint16_t synthesized_keys = 0x3FF;
};

class InputComposer {
 public:
  // `state` is the run's: its input-replay and repeated-boundary flags
  // decide, with the recorder's state, who owns the keys.
  InputComposer(gba::GbaBus& bus, const RunState& state);

  // The seat's record as it stands (the I/O unit's two masks).
  SeatInput record() const;
  // KEYINPUT as the guest reads it.
  std::uint16_t keyinput() const;

  // The window's keys and the gyro's tilt of one host-action step; false
  // when another source owns the keys now and neither was taken.
  bool window_input(std::uint16_t keys, std::int32_t tilt, bool diagnostic_playing,
                    bool diagnostic_recording);
  // Whether the game's input-frame hook may set the synthesized keys now.
  bool game_keys_wanted(bool menu_open) const;
  // The game's synthesized keys of a V-blank (0x3FF when it was not asked).
  void game_keys(std::uint16_t keys);
  // The keys of an input replay's newest reached event.
  void replay_keys(std::uint16_t keys);
  // A demo program's keys for a new frame.
  void demo_keys(std::uint16_t keys);
  // The diagnostic replayer's recorded keys and tilt for the frame it opens.
  void recorded_input(std::uint16_t keys, std::int32_t gyro_offset);
  // A debug client's keys.
  void debug_keys(std::uint16_t keys);

 private:
  void apply(const SeatInput& input);

  gba::GbaBus& bus_;
  const RunState& state_;
};

// A state load overwrote KEYINPUT with the saved frame's keys; the register
// must show the keys held now again, composed from the I/O unit's masks.
void recompose_keyinput(gba::GbaIo& io);

}  // namespace korvane
