// The input composer over a real machine: which source owns the keys, and
// how the host and game masks join into KEYINPUT.
#include "app/input_composer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "app/run_state.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"

namespace {

std::uint16_t keyinput(const gba::GbaIo& io) { return io.reg16(0x130); }

TEST(InputComposer, TheWindowsKeysReachTheConsoleOnlyWhileNoOtherSourceOwnsThem) {
  struct Case {
    const char* name;
    bool input_replay;
    bool playing;
    bool recording;
    bool repeated;
    bool taken;
  };
  const Case cases[] = {
      {"nothing else", false, false, false, false, true},
      {"an input replay", true, false, false, false, false},
      {"a diagnostic replay", false, true, false, false, false},
      {"a repeated boundary of a recorded frame", false, false, true, true, false},
      {"a repeated boundary without a recording", false, false, false, true, true},
      {"a new frame of a recording", false, false, true, false, true},
  };
  for (const Case& c : cases) {
    auto machine = std::make_unique<gba::Machine>();
    machine->bus.gyro.active = true;
    korvane::RunState state;
    state.input_replay_active = c.input_replay;
    state.repeated_boundary = c.repeated;
    korvane::InputComposer input(machine->bus, state);
    EXPECT_EQ(input.window_input(0x3F0, 77, c.playing, c.recording), c.taken) << c.name;
    EXPECT_EQ(keyinput(machine->bus.io), c.taken ? 0x3F0 : 0x3FF) << c.name;
    EXPECT_EQ(machine->bus.gyro.sample_offset, c.taken ? 77 : 0) << c.name << ": the tilt goes with the keys";
  }
}

TEST(InputComposer, EachSourceSetsItsMaskAndKeyinputIsTheirJoin) {
  auto machine = std::make_unique<gba::Machine>();
  gba::GbaIo& io = machine->bus.io;
  korvane::RunState state;
  korvane::InputComposer input(machine->bus, state);

  input.window_input(0x3FD, 0, false, false);  // B on the host
  input.game_keys(0x3FE);                      // A from the game
  EXPECT_EQ(keyinput(io), 0x3FC) << "either source presses a key";
  EXPECT_EQ(input.keyinput(), 0x3FC);

  // Replay, demo and debug keys replace the host mask and keep the game's.
  input.replay_keys(0x3FB);
  EXPECT_EQ(keyinput(io), 0x3FA);
  input.demo_keys(0x3F7);
  EXPECT_EQ(keyinput(io), 0x3F6);
  input.debug_keys(0x3EF);
  EXPECT_EQ(keyinput(io), 0x3EE);
  EXPECT_EQ(input.record().host_keys, 0x3EF);
  EXPECT_EQ(input.record().synthesized_keys, 0x3FE);

  // A replayed diagnostic frame holds the recorded (already joined) keys and
  // releases the game's.
  input.recorded_input(0x3DF, 0);
  EXPECT_EQ(keyinput(io), 0x3DF);
  EXPECT_EQ(input.record().synthesized_keys, 0x3FF);

  // The game menu blocks the host mask in the I/O unit; the composer leaves
  // that to it.
  io.set_host_keys_blocked(true);
  input.game_keys(0x3BF);
  EXPECT_EQ(keyinput(io), 0x3BF);
  io.set_host_keys_blocked(false);

  // A load overwrites the register; composing again shows the held keys.
  io.store16(0x130, 0x000);
  korvane::recompose_keyinput(io);
  EXPECT_EQ(keyinput(io), 0x39F);
}

TEST(InputComposer, TheGamesKeysAreWantedUnlessTheMenuIsOpenOrAReplayOwnsTheInput) {
  auto machine = std::make_unique<gba::Machine>();
  korvane::RunState state;
  korvane::InputComposer input(machine->bus, state);
  EXPECT_TRUE(input.game_keys_wanted(false));
  EXPECT_FALSE(input.game_keys_wanted(true));
  state.input_replay_active = true;
  EXPECT_FALSE(input.game_keys_wanted(false));
}

}  // namespace
